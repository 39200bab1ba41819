"""rleconv.open and the Pillow plugin, held to rleconv's own output."""

import concurrent.futures
import errno
import gc
import io
import os
import pickle
import struct
import sys
import threading
import subprocess
import pathlib

import numpy
import pytest
from PIL import Image, ImageFile, UnidentifiedImageError

import rleconv
import rleconv.pillow  # noqa: F401 (registers the format)
from conftest import COMPRESSIONS, SANITIZER_RUNTIME, SOURCE_DIR, compress_file, reference_pixels, run_rleconv

EXAMPLES = pathlib.Path(SOURCE_DIR) / "examples"
UNSUPPORTED = {"gray-unused-map.rle", "unsupported-two-channels.rle"}
DAMAGED = {"no-end-mark.rle"}
MODES = {1: "L", 2: "LA", 3: "RGB", 4: "RGBA"}


def fixture_files(directory):
    return sorted(p for p in directory.iterdir() if p.name not in UNSUPPORTED)


def two_images():
    """An input of two images: the first's end mark followed by the second."""
    return (EXAMPLES / "rgb-alpha.rle").read_bytes() + (EXAMPLES / "gray.rle").read_bytes()


def test_every_fixture_decodes_as_rleconv_writes_it(fixture_dir):
    files = fixture_files(fixture_dir)
    assert len(files) > 10
    for path in files:
        with rleconv.open(path) as reader:
            image = next(reader)
        pixels = image.pixels()
        expected, status = reference_pixels([str(path)], image.has_alpha)
        assert status == (1 if path.name in DAMAGED else 0), path.name
        assert pixels.dtype == numpy.uint8 and pixels.flags.c_contiguous, path.name
        assert pixels.shape == (image.height, image.width, (1 if image.kind == "gray" else 3) + image.has_alpha)
        numpy.testing.assert_array_equal(pixels, expected, err_msg=path.name)


def test_every_fixture_opens_in_pillow_as_rleconv_writes_it(fixture_dir, monkeypatch):
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", True)
    for path in fixture_files(fixture_dir):
        image = next(rleconv.open(path))
        if image.width == 0 or image.height == 0:
            # Pillow holds no image without pixels.
            with pytest.raises(UnidentifiedImageError):
                Image.open(path)
            continue
        with Image.open(path) as picture:
            assert picture.format == "RLE"
            expected, _ = reference_pixels([str(path)], image.has_alpha)
            assert picture.mode == MODES[expected.shape[2]], path.name
            assert picture.size == (image.width, image.height)
            got = numpy.asarray(picture)
            numpy.testing.assert_array_equal(got.reshape(expected.shape), expected, err_msg=path.name)


def test_image_attributes():
    image = next(rleconv.open(EXAMPLES / "mapped.rle"))
    assert (image.kind, image.has_alpha, image.xpos, image.ypos) == ("mapped", False, 0, 0)
    assert image.colormap.dtype == numpy.uint16 and image.colormap.shape == (3, 256)
    image = next(rleconv.open(EXAMPLES / "rgb-alpha.rle"))
    assert (image.kind, image.has_alpha, image.background, image.colormap) == ("rgb", True, [32, 64, 96], None)
    assert image.damage is None


def test_comments_are_utf8_or_else_latin1(fixture_dir):
    data = (fixture_dir / "gray-partial-clear.rle").read_bytes()
    assert next(rleconv.open(data)).comments == ["origin=hardening", "note"]
    latin1 = data.replace(b"note\0", b"n\xf6te\0", 1)
    utf8 = data.replace(b"origin=hardening\0", "origin=härdening\0".encode(), 1)[:-1]
    assert next(rleconv.open(latin1)).comments == ["origin=hardening", "nöte"]
    assert next(rleconv.open(utf8)).comments[0] == "origin=härdening"


def test_every_kind_of_source_gives_the_same_image():
    path = EXAMPLES / "rgb-alpha.rle"
    data = path.read_bytes()

    class ReadOnly:
        """A file object with read() alone."""

        def __init__(self):
            self.file = io.BytesIO(data)

        def read(self, size):
            return self.file.read(size)

    expected = next(rleconv.open(str(path))).pixels()
    with open(path, "rb") as file:
        sources = [path, data, bytearray(data), memoryview(data), numpy.frombuffer(data, numpy.uint8),
                   io.BytesIO(data), file, ReadOnly()]
        for source in sources:
            numpy.testing.assert_array_equal(next(rleconv.open(source)).pixels(), expected,
                                             err_msg=type(source).__name__)


def test_file_objects_that_do_not_give_bytes_are_refused():
    with open(EXAMPLES / "gray.rle", encoding="latin-1") as text, pytest.raises(TypeError):
        rleconv.open(text)

    class GivesText:
        def read(self, size):
            return "R"

    with pytest.raises(TypeError, match="binary file"):
        next(rleconv.open(GivesText()))

    class Overstates(io.RawIOBase):
        def readinto(self, into):
            return len(into) + 1

    with pytest.raises(ValueError, match="out of range"):
        next(rleconv.open(Overstates()))


def header_cases():
    gray = (EXAMPLES / "gray.rle").read_bytes()
    mapped = bytearray((EXAMPLES / "mapped.rle").read_bytes())
    sixteen_bits = bytearray(gray)
    sixteen_bits[12] = 16
    long_map = bytearray(mapped)
    long_map[14] = 17
    two_maps = bytearray(mapped)
    two_maps[13] = 2
    return [
        ("empty", b"", rleconv.NotRLEError),
        ("not-rle", b"XY is no image", rleconv.NotRLEError),
        ("header-cut", gray[:9], rleconv.HeaderCutError),
        ("pixel-size", bytes(sixteen_bits), rleconv.PixelSizeError),
        ("colormap-length", bytes(long_map), rleconv.ColormapLengthError),
        ("kind", bytes(two_maps), rleconv.UnsupportedKindError),
    ]


@pytest.mark.parametrize("name,data,error", header_cases(), ids=[c[0] for c in header_cases()])
def test_refused_inputs_raise_with_rleconvs_message(name, data, error):
    with pytest.raises(error) as raised:
        list(rleconv.open(data))
    assert isinstance(raised.value, rleconv.Error) and isinstance(raised.value, ValueError)
    # rleconv names standard input nowhere, as open() names no bytes.
    assert str(raised.value) in run_rleconv([], data).stderr.decode()
    with pytest.raises(UnidentifiedImageError):
        Image.open(io.BytesIO(data))


def test_memory_limit():
    with pytest.raises(rleconv.MemoryLimitError, match="over the limit"):
        next(rleconv.open(EXAMPLES / "gray.rle", max_pixels=64 * 48 - 1))
    assert next(rleconv.open(EXAMPLES / "gray.rle", max_pixels=64 * 48)).width == 64


@pytest.mark.skipif(SANITIZER_RUNTIME is not None,
                    reason="AddressSanitizer's shadow memory does not fit under the address-space limit")
def test_an_image_larger_than_the_memory_is_refused_before_it_is_taken():
    # A header of 65535 x 65535 RGB pixels and no data: 12 GiB of array,
    # refused in a process limited to 1 GiB of address space, with the
    # words rleconv refuses it with, not a crash or a kill.
    huge = bytes([0x52, 0xCC, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 3, 8, 0, 0, 0, 0x07, 0x00])
    script = (
        "import resource, sys, rleconv\n"
        "resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))\n"
        "try:\n"
        "    next(rleconv.open(sys.stdin.buffer.read())).pixels()\n"
        "except rleconv.MemoryLimitError as error:\n"
        "    print(error)\n"
    )
    run = subprocess.run([sys.executable, "-c", script], input=huge, capture_output=True)
    assert run.returncode == 0, run.stderr
    assert "of memory, more than the" in run.stdout.decode()
    assert "this process may use" in run.stdout.decode()


def test_files_that_cannot_be_read_raise_oserror(tmp_path):
    with pytest.raises(FileNotFoundError) as raised:
        rleconv.open(tmp_path / "missing.rle")
    assert raised.value.errno == errno.ENOENT
    with pytest.raises(IsADirectoryError):
        next(rleconv.open(tmp_path))

    class Failing(io.RawIOBase):
        def readinto(self, into):
            raise OSError(errno.EIO, "the disk is gone")

    with pytest.raises(OSError, match="the disk is gone"):
        next(rleconv.open(Failing()))


def test_damage_is_reported_or_raised(fixture_dir, monkeypatch):
    path = fixture_dir / "no-end-mark.rle"
    image = next(rleconv.open(path))
    assert (image.damage.kind, image.damage.offset) == ("no-end-mark", 32)
    assert run_rleconv([str(path)]).stderr.decode() == "rleconv: " + image.damage.message + "\n"
    with pytest.raises(rleconv.DamageError) as raised:
        next(rleconv.open(path, strict=True))
    assert str(raised.value) == image.damage.message
    numpy.testing.assert_array_equal(raised.value.image.pixels(), image.pixels())

    with Image.open(path) as picture, pytest.raises(OSError, match="truncated"):
        picture.load()
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", True)
    with Image.open(path) as picture:
        numpy.testing.assert_array_equal(numpy.asarray(picture), image.pixels()[:, :, 0])


def test_frames_of_a_multi_image_input(tmp_path):
    path = tmp_path / "two.rle"
    path.write_bytes(two_images())
    images = list(rleconv.open(path))
    assert [i.kind for i in images] == ["rgb", "gray"]
    for number, image in enumerate(images, 1):
        expected, status = reference_pixels([f"-image={number}", str(path)], image.has_alpha)
        numpy.testing.assert_array_equal(image.pixels(), expected)

    with Image.open(path) as picture:
        assert (picture.n_frames, picture.is_animated, picture.tell(), picture.mode) == (2, True, 0, "RGBA")
        picture.seek(1)
        assert (picture.tell(), picture.mode, picture.size) == (1, "L", (64, 48))
        assert picture.info["comments"] == images[1].comments
        assert picture.info["position"] == (images[1].xpos, images[1].ypos)
        numpy.testing.assert_array_equal(numpy.asarray(picture), images[1].pixels()[:, :, 0])
        with pytest.raises(EOFError):
            picture.seek(2)


def test_pillow_reads_frames_when_asked(tmp_path, monkeypatch):
    # A second frame too large for Pillow's bomb check is not read at open,
    # only when the program goes to it.
    path = tmp_path / "two.rle"
    path.write_bytes((EXAMPLES / "gray.rle").read_bytes() + (EXAMPLES / "rgb-alpha.rle").read_bytes())
    # Pillow warns above the limit and refuses above twice it: 64x48 is
    # warned of, 96x64 refused.
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 3000)
    with pytest.warns(Image.DecompressionBombWarning), Image.open(path) as picture:
        assert picture.size == (64, 48)
        picture.load()
        with pytest.raises(Image.DecompressionBombError):
            picture.seek(1)


def test_pillow_saves_png_with_alpha(tmp_path):
    with Image.open(EXAMPLES / "rgb-alpha.rle") as picture:
        picture.save(tmp_path / "out.png")
    with Image.open(tmp_path / "out.png") as png:
        assert png.mode == "RGBA"
        numpy.testing.assert_array_equal(numpy.asarray(png), next(rleconv.open(EXAMPLES / "rgb-alpha.rle")).pixels())


def test_two_threads_decode_at_once():
    paths = [EXAMPLES / "rgb-alpha.rle", EXAMPLES / "mapped.rle"] * 8
    expected = [next(rleconv.open(p)).pixels() for p in paths]
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        got = list(pool.map(lambda p: next(rleconv.open(p)).pixels(), paths))
    for a, b in zip(got, expected):
        numpy.testing.assert_array_equal(a, b)


def large_gray(size):
    """A gray image of size x size pixels, each row one run."""
    data = bytearray([0x52, 0xCC, 0, 0, 0, 0]) + struct.pack("<HH", size, size) + bytes([0x02, 1, 8, 0, 0, 0])
    for y in range(size):
        data += bytes([0x02, 0x00, 0x46, 0x00]) + struct.pack("<H", size - 1) + bytes([y & 0xFF, 0])
        data += bytes([0x01, 0x01])
    return bytes(data + b"\x07\x00")


def test_another_thread_runs_while_an_image_decodes():
    # With the interpreter switching threads only when one lets go of it,
    # the other thread can run before the decoding thread's next Python
    # statement only if decoding released the lock.
    data = large_gray(2048)
    order = []
    start = threading.Event()
    other = threading.Thread(target=lambda: (start.wait(), order.append("other")))
    other.start()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        start.set()
        image = next(rleconv.open(data))
        order.append("decoded")
    finally:
        sys.setswitchinterval(interval)
    other.join()
    assert order == ["other", "decoded"]
    assert image.pixels()[0, 0, 0] == 2047 & 0xFF


def test_pillow_refuses_a_decompression_bomb_before_decoding(monkeypatch):
    decoded = []
    image_init = rleconv.Image.__init__
    monkeypatch.setattr(rleconv.Image, "__init__", lambda self, *a: decoded.append(1) or image_init(self, *a))
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 64 * 48 // 2 - 1)
    with pytest.raises(Image.DecompressionBombError):
        Image.open(EXAMPLES / "gray.rle")
    assert decoded == []


# ---- inputs as the programs read them ------------------------------------------------------


def first_complaint(source):
    """What rleconv.open says of `source` first: the message of the error it
    raises or of the first damaged image."""
    try:
        for image in rleconv.open(source):
            if image.damage is not None:
                return image.damage.message
    except rleconv.Error as error:
        return str(error)
    return None


def rleconv_says(args, data=None):
    """rleconv's one line on standard error, without its name."""
    line = run_rleconv(args, data).stderr
    assert line.count(b"\n") == 1, line
    return line.removeprefix(b"rleconv: ")[:-1].decode()


def test_every_name_the_programs_open_opens(tmp_path, fixture_dir):
    # A name that is not UTF-8 (and holds a newline), given as os.fsdecode
    # gives it, as a Path, and as os.scandir of a bytes directory gives it:
    # an os.PathLike of bytes. The damage names it as rleconv names it.
    name = os.fsencode(tmp_path) + b"/b\xffd\n.rle"
    with open(name, "wb") as file:
        file.write((fixture_dir / "no-end-mark.rle").read_bytes())
    expected = rleconv_says([name])
    entry = next(os.scandir(os.fsencode(tmp_path)))
    for source in [os.fsdecode(name), pathlib.Path(os.fsdecode(name)), entry]:
        assert next(rleconv.open(source)).damage.message == expected, repr(source)

    missing = os.fsdecode(name + b"x")
    with pytest.raises(FileNotFoundError) as raised:
        rleconv.open(missing)
    assert raised.value.filename == missing
    directory = os.fsencode(tmp_path) + b"/d\xffr"
    os.mkdir(directory)
    with pytest.raises(IsADirectoryError) as raised:
        next(rleconv.open(os.fsdecode(directory)))
    assert raised.value.filename == os.fsdecode(directory)


@pytest.fixture(scope="module")
def compressed_inputs(tmp_path_factory):
    """An input of two images and a damaged one, each compressed in every
    format: (plain path, {suffix: compressed path}) by name."""
    directory = tmp_path_factory.mktemp("compressed")
    two = directory / "two.rle"
    two.write_bytes(two_images())
    # The gray example, its end mark taken off: the data ends before it.
    damaged = directory / "damaged.rle"
    damaged.write_bytes((EXAMPLES / "gray.rle").read_bytes()[:-2])
    return {"two": (two, compress_file(two)), "damaged": (damaged, compress_file(damaged))}


@pytest.mark.parametrize("suffix", COMPRESSIONS)
def test_compressed_inputs_read_as_rleconv_reads_them(suffix, compressed_inputs):
    plain, packed = compressed_inputs["two"]
    path = packed[suffix]
    data = path.read_bytes()
    expected = [reference_pixels([f"-image={n}", str(path)], alpha)
                for n, alpha in [(1, True), (2, False)]]
    assert [status for _, status in expected] == [0, 0]
    with open(path, "rb") as file:
        for source in [path, str(path), data, io.BytesIO(data), file]:
            images = list(rleconv.open(source))
            assert [i.kind for i in images] == ["rgb", "gray"], type(source).__name__
            for image, (pixels, _) in zip(images, expected):
                numpy.testing.assert_array_equal(image.pixels(), pixels, err_msg=type(source).__name__)
                assert image.damage is None

    for source in [path, io.BytesIO(data)]:
        with Image.open(source) as picture:
            assert (picture.format, picture.n_frames) == ("RLE", 2)
            numpy.testing.assert_array_equal(numpy.asarray(picture), expected[0][0])
            picture.seek(1)
            numpy.testing.assert_array_equal(numpy.asarray(picture), expected[1][0][:, :, 0])

    plain, packed = compressed_inputs["damaged"]
    path = packed[suffix]
    image = next(rleconv.open(path))
    assert image.damage.kind == "no-end-mark"
    assert image.damage.message == rleconv_says([str(path)])
    assert next(rleconv.open(io.BytesIO(path.read_bytes()))).damage.message == rleconv_says([], path.read_bytes())


def corrupt_streams():
    gray = (EXAMPLES / "gray.rle").read_bytes()
    import gzip

    packed = gzip.compress(gray, mtime=0)
    bad_check = packed[:-8] + bytes([packed[-8] ^ 1]) + packed[-7:]
    # An 8 x 8 image of 120 KB of data (the same channel chosen over and
    # over), cut short: the first piece of it is decoded before the cut.
    header = bytes([0x52, 0xCC, 0, 0, 0, 0, 8, 0, 8, 0, 0x02, 1, 8, 0, 0, 0])
    long = gzip.compress(header + bytes([0x02, 0x00]) * 60000 + b"\x07\x00", mtime=0)
    return [
        ("check", bad_check, None),
        ("header", b"\x1f\x8b\x08\x00garbage that inflate refuses", None),
        ("cut", long[: len(long) * 3 // 4], "read-error"),
    ]


@pytest.mark.parametrize("name,data,damage", corrupt_streams(), ids=[c[0] for c in corrupt_streams()])
def test_a_corrupt_stream_says_what_rleconv_says(name, data, damage, tmp_path):
    path = tmp_path / "corrupt.rle.gz"
    path.write_bytes(data)
    for source, args, stdin in [(path, [str(path)], None), (io.BytesIO(data), [], data)]:
        assert first_complaint(source) == rleconv_says(args, stdin)
    if damage is None:
        with pytest.raises(rleconv.CompressedDataError, match="corrupt gzip data"):
            list(rleconv.open(path))
    else:
        assert next(rleconv.open(path)).damage.kind == damage


def test_pillow_keeps_rleconvs_reason_for_a_file_it_refuses(tmp_path):
    gray = (EXAMPLES / "gray.rle").read_bytes()
    cases = [(data, error) for _, data, error in header_cases() if data[:2] == b"\x52\xcc"]
    cases.append((corrupt_streams()[0][1], rleconv.CompressedDataError))
    for data, error in cases:
        path = tmp_path / "refused"
        path.write_bytes(data)
        for source in [path, io.BytesIO(data)]:
            with pytest.raises(UnidentifiedImageError) as raised:
                Image.open(source)
            assert isinstance(raised.value.__cause__, error)
            assert str(raised.value.__cause__) == rleconv_says([], data)
    # Compressed data that is no RLE image is another format's to read.
    import gzip

    with pytest.raises(UnidentifiedImageError) as raised:
        Image.open(io.BytesIO(gzip.compress(b"no image here" + gray)))
    assert raised.value.__cause__ is None


def test_a_kept_readinto_view_cannot_reach_the_readers_memory():
    # A file object that keeps the views it is given, and slices of them,
    # and writes through them once the reader is gone: the views are
    # released (ValueError), and the slices reach memory of their own.
    # Under AddressSanitizer a write into the reader's freed buffer fails.
    data = two_images()

    class Keeper(io.RawIOBase):
        def __init__(self):
            self.file = io.BytesIO(data)
            self.views = []
            self.slices = []

        def readable(self):
            return True

        def readinto(self, into):
            self.views.append(into)
            self.slices.append(into[:4])
            return self.file.readinto(into)

    keeper = Keeper()
    reader = rleconv.open(keeper)
    images = list(reader)
    reader.close()
    del reader
    gc.collect()
    assert [i.kind for i in images] == ["rgb", "gray"]
    assert keeper.views
    for view in keeper.views:
        with pytest.raises(ValueError):
            view[:4] = b"kept"
    for part in keeper.slices:
        part[:4] = b"kept"


@pytest.mark.parametrize("max_pixels,error", [(0, ValueError), (-1, ValueError), (1200.9, TypeError),
                                              ("1200", TypeError), (True, TypeError)],
                         ids=["0", "-1", "float", "str", "bool"])
def test_max_pixels_is_a_positive_int(max_pixels, error):
    with pytest.raises(error, match="^rleconv.open: max_pixels must be"):
        rleconv.open(EXAMPLES / "gray.rle", max_pixels=max_pixels)


def test_max_pixels_takes_any_int():
    for limit in [numpy.int64(64 * 48), 2**70]:
        assert next(rleconv.open(EXAMPLES / "gray.rle", max_pixels=limit)).width == 64
    with pytest.raises(rleconv.MemoryLimitError):
        next(rleconv.open(EXAMPLES / "gray.rle", max_pixels=numpy.uint16(64 * 48 - 1)))


class Counts(io.RawIOBase):
    """A file whose readinto() fills what it is given and returns `count`."""

    def __init__(self, count):
        self.count = count

    def readable(self):
        return True

    def readinto(self, into):
        into[:] = b"\x52\xcc" + bytes(len(into) - 2)
        return self.count


class Surplus:
    """A file whose read() returns a byte more than asked for."""

    def __init__(self):
        self.file = io.BytesIO(two_images())

    def read(self, size):
        return self.file.read(size + 1)


@pytest.mark.parametrize("source,error,words", [
    (Counts(1.5), TypeError, "readinto() must return an int or None, not float"),
    (Counts("6"), TypeError, "readinto() must return an int or None, not str"),
    (Counts(2**70), ValueError, "out of range"),
    (Counts(-1), ValueError, "out of range"),
    (Surplus(), ValueError, "more than asked for"),
], ids=["float", "str", "2**70", "-1", "read-surplus"])
def test_file_objects_are_held_to_their_types(source, error, words):
    with pytest.raises(error) as raised:
        next(rleconv.open(source))
    assert str(raised.value).startswith("rleconv.open: the file's ")
    assert words in str(raised.value)


def test_frames_keep_their_numbers_after_a_refused_frame():
    huge = bytes([0x52, 0xCC, 0, 0, 0, 0]) + struct.pack("<HH", 20000, 20000) + bytes(
        [0x02, 1, 8, 0, 0, 0, 0x07, 0x00])
    data = (EXAMPLES / "gray.rle").read_bytes() + huge + (EXAMPLES / "rgb-alpha.rle").read_bytes()
    with Image.open(io.BytesIO(data)) as picture:
        for _ in range(2):
            with pytest.raises(Image.DecompressionBombError):
                picture.seek(1)
            assert (picture.tell(), picture.size) == (0, (64, 48))
        assert picture.n_frames == 3
        picture.seek(2)
        assert (picture.tell(), picture.size, picture.mode) == (2, (96, 64), "RGBA")
        with pytest.raises(Image.DecompressionBombError):
            picture.seek(1)
    # Counting the frames first passes over the refused one as well.
    with Image.open(io.BytesIO(data)) as picture:
        assert picture.n_frames == 3
        with pytest.raises(Image.DecompressionBombError):
            picture.seek(1)
        picture.seek(2)
        assert picture.size == (96, 64)


def test_a_pickled_image_holds_its_pixels(tmp_path):
    path = tmp_path / "two.rle"
    path.write_bytes(two_images())
    images = list(rleconv.open(path))
    with Image.open(path) as picture:
        for frame, image in enumerate(images):
            picture.seek(frame)
            copy = pickle.loads(pickle.dumps(picture))
            assert (copy.mode, copy.size, copy.info) == (picture.mode, picture.size, picture.info)
            numpy.testing.assert_array_equal(numpy.asarray(copy).reshape(image.pixels().shape), image.pixels())
            assert (copy.tell(), copy.n_frames) == (0, 1)
