"""What the Python tests share: the fixtures of the C++ tests written out as
files, and rleconv itself, whose output every decoded image is held to."""

import os
import pathlib
import subprocess

import numpy
import pytest

RLECONV = os.environ.get("RLECONV_BINARY", "rleconv")
WRITE_FIXTURES = os.environ.get("RLECONV_WRITE_FIXTURES")
SOURCE_DIR = os.environ.get("RLECONV_SOURCE_DIR", str(pathlib.Path(__file__).parents[2]))
# Set in a sanitizer build, whose run-time library the interpreter was
# started with (LD_PRELOAD) for the module.
SANITIZER_RUNTIME = os.environ.get("RLECONV_SANITIZER_RUNTIME")


def program_environment():
    """The environment of a program the tests start: the programs of a
    sanitizer build carry their run-time library, and are not given it again."""
    environment = dict(os.environ)
    if SANITIZER_RUNTIME:
        environment.pop("LD_PRELOAD", None)
    return environment


@pytest.fixture(scope="session")
def fixture_dir(tmp_path_factory):
    directory = tmp_path_factory.mktemp("fixtures")
    if WRITE_FIXTURES is None:
        pytest.skip("RLECONV_WRITE_FIXTURES names no fixture writer")
    subprocess.run([WRITE_FIXTURES, SOURCE_DIR, str(directory)], check=True, env=program_environment())
    return directory


def run_rleconv(args, data=None):
    return subprocess.run([RLECONV, *args], input=data, capture_output=True, env=program_environment())


def parse_pam(data):
    """The samples of a raw PAM with maxval 255 as (height, width, depth)."""
    header_end = data.index(b"ENDHDR\n") + len(b"ENDHDR\n")
    fields = {}
    for line in data[:header_end].decode("ascii").splitlines()[1:-1]:
        key, _, value = line.partition(" ")
        fields[key] = value
    assert fields["MAXVAL"] == "255"
    height, width, depth = int(fields["HEIGHT"]), int(fields["WIDTH"]), int(fields["DEPTH"])
    samples = numpy.frombuffer(data[header_end:], dtype=numpy.uint8)
    return samples[: height * width * depth].reshape(height, width, depth)


def reference_pixels(args, has_alpha, data=None):
    """rleconv -withalpha's PAM of the input, alpha dropped for an image
    without it, and rleconv's exit status."""
    done = run_rleconv(["-withalpha", *args], data)
    pam = parse_pam(done.stdout)
    return (pam if has_alpha else pam[:, :, :-1]), done.returncode


COMPRESSIONS = ["gz", "Z", "bz2", "xz", "zst"]


def compress_file(path):
    """`path` compressed in each format rleconv reads, by libarchive: a dict
    of the suffixes of COMPRESSIONS to the compressed files, beside it."""
    if WRITE_FIXTURES is None:
        pytest.skip("RLECONV_WRITE_FIXTURES names no fixture writer")
    subprocess.run([WRITE_FIXTURES, "--compress", str(path), str(path)], check=True, env=program_environment())
    return {suffix: pathlib.Path(f"{path}.{suffix}") for suffix in COMPRESSIONS}
