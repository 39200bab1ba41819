"""rleconv, rlemigrate and the module refuse the same image in the same words:
an image of a kind the converter does not convert, and one larger than the
memory it may take."""

import os
import re
import resource
import subprocess
import sys

import pytest

import rleconv
from conftest import RLECONV, SANITIZER_RUNTIME, SOURCE_DIR, program_environment

RLEMIGRATE = os.environ.get("RLECONV_MIGRATE_BINARY", "rlemigrate")
EXAMPLES = os.path.join(SOURCE_DIR, "examples")
LIMIT = 1 << 30


def two_colormap_channels():
    with open(os.path.join(EXAMPLES, "mapped.rle"), "rb") as f:
        data = bytearray(f.read())
    data[13] = 2
    return bytes(data)


def huge():
    # 65535 x 65535 RGB pixels and no data: gigabytes of store.
    return bytes([0x52, 0xCC, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 3, 8, 0, 0, 0, 0x07, 0x00])


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))


def refusals(tmp_path, data, limited):
    """What rleconv, rlemigrate and the module say of the one image of `data`,
    each after its own prefix (program, input and image number)."""
    path = tmp_path / "in.rle"
    path.write_bytes(data)
    limit = limit_memory if limited else None
    env = program_environment()
    converted = subprocess.run([RLECONV, "-format=png", str(path)], capture_output=True, env=env,
                               preexec_fn=limit)
    migrated = subprocess.run([RLEMIGRATE, "-quiet", "-o", str(tmp_path / "out"), str(path)],
                              capture_output=True, env=env, preexec_fn=limit)
    script = ("import resource, sys, rleconv\n"
              f"if {limited}: resource.setrlimit(resource.RLIMIT_AS, ({LIMIT}, {LIMIT}))\n"
              "try:\n"
              f"    for image in rleconv.open({str(path)!r}): image.pixels\n"
              "except rleconv.Error as error:\n"
              "    print(error)\n")
    module = subprocess.run([sys.executable, "-c", script], capture_output=True, env=os.environ.copy())
    assert converted.returncode != 0 and migrated.returncode != 0, (converted, migrated)
    return {"rleconv": about_the_image(converted.stderr), "rlemigrate": about_the_image(migrated.stdout + migrated.stderr),
            "module": about_the_image(module.stdout)}


def about_the_image(output):
    """The line of the refusal, without the program's name, the input's and
    the image's number before it."""
    text = output.decode()
    line = next((l for l in text.splitlines() if "I don't know" in l or "of memory" in l), text)
    return re.sub(r"^.*in\.rle: (image 1: )?", "", line)


def test_an_unsupported_kind_is_refused_in_rleconvs_words(tmp_path):
    said = refusals(tmp_path, two_colormap_channels(), limited=False)
    words = "ncolors = 1, ncmap = 2, I don't know how to handle this!"
    assert said == {"rleconv": words, "rlemigrate": "not converted: " + words, "module": words}


@pytest.mark.skipif(SANITIZER_RUNTIME is not None,
                    reason="AddressSanitizer's shadow memory does not fit under the address-space limit")
def test_an_image_larger_than_the_memory_is_refused_in_the_same_words(tmp_path):
    said = refusals(tmp_path, huge(), limited=True)
    # The sizes differ with what each holds of the image (a store and rows,
    # a store and a PNG, an array); the rule and the words do not.
    shapes = {who: re.sub(r"[0-9][0-9,.]*( [KMGT]i?B| bytes)?", "N", text) for who, text in said.items()}
    assert len(set(shapes.values())) == 1, said
    assert "of memory, more than the" in said["rleconv"]
