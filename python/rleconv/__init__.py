"""Utah RLE images as numpy arrays, read by the library behind rleconv.

    import rleconv
    with rleconv.open("picture.rle") as images:
        for image in images:
            print(image.width, image.height, image.kind, image.pixels().shape)

pixels() holds the image top row first, with the values rleconv -withalpha
writes: one gray or three colour channels, and alpha last where the image
has it. ``import rleconv.pillow`` lets Pillow open the same files.
"""

import io
import operator
import os
import threading

from . import _rleconv

__all__ = [
    "open", "Reader", "Image", "Damage", "Error", "NotRLEError", "HeaderCutError",
    "UnsupportedKindError", "PixelSizeError", "ColormapLengthError", "MemoryLimitError",
    "CompressedDataError", "DamageError",
]


class Error(ValueError):
    """An input rleconv cannot convert; the message is the one rleconv prints."""


class NotRLEError(Error):
    """The input is empty or does not begin with the RLE magic number."""


class HeaderCutError(Error):
    """The input ends inside an image's header."""


class UnsupportedKindError(Error):
    """The image is none of the kinds rleconv converts."""


class PixelSizeError(Error):
    """The image's samples are not 8 bits."""


class ColormapLengthError(Error):
    """The header's colormap length is over the limit."""


class MemoryLimitError(Error, MemoryError):
    """The image needs more memory than could be had or than the limit allows."""


class CompressedDataError(Error):
    """The input's compressed data is corrupt, or cannot be decompressed here."""


class DamageError(Error):
    """open(..., strict=True) met an image whose data breaks off; the damaged
    image is in the ``image`` attribute."""

    def __init__(self, message, image=None):
        super().__init__(message)
        self.image = image


_ERRORS = {
    "not-rle": NotRLEError,
    "header-cut": HeaderCutError,
    "kind": UnsupportedKindError,
    "pixel-size": PixelSizeError,
    "colormap-length": ColormapLengthError,
    "memory-limit": MemoryLimitError,
    "compressed": CompressedDataError,
}


def _text(comment):
    # As rlecheck reads them: UTF-8 where the bytes are, Latin-1 otherwise.
    try:
        return comment.decode("utf-8")
    except UnicodeDecodeError:
        return comment.decode("latin-1")


class Damage:
    """Where an image's data broke off before its end mark.

    kind is "cut-instruction", "no-end-mark", "unknown-opcode", or
    "read-error" where a compressed input's data broke off; offset the input
    byte (of the decompressed data) of the instruction that broke off; row
    the row coordinate the data stood on; message rleconv's account of it.
    """

    __slots__ = ("kind", "offset", "row", "message")

    def __init__(self, kind, offset, row, message):
        self.kind = kind
        self.offset = offset
        self.row = row
        self.message = message

    def __repr__(self):
        return f"Damage(kind={self.kind!r}, offset={self.offset}, row={self.row})"


class Image:
    """One image of an input, decoded."""

    def __init__(self, fields, pixels, damage):
        self.width = fields["width"]
        self.height = fields["height"]
        self.xpos = fields["xpos"]
        self.ypos = fields["ypos"]
        self.kind = fields["kind"]
        self.has_alpha = fields["has_alpha"]
        self.comments = [_text(c) for c in fields["comments"]]
        self.background = fields["background"]
        self.colormap = fields["colormap"]
        self.damage = None if damage is None else Damage(**damage)
        self._pixels = pixels

    @property
    def channels(self):
        return self._pixels.shape[2]

    def pixels(self):
        """The image as a C-contiguous uint8 array (height, width, channels),
        top row first."""
        return self._pixels

    def __repr__(self):
        return (f"<rleconv.Image {self.kind} {self.width}x{self.height}"
                f"{' with alpha' if self.has_alpha else ''}{' damaged' if self.damage else ''}>")


def _pixel_limit(max_pixels):
    """max_pixels as the compiled reader takes it: 0 for none."""
    if max_pixels is None:
        return 0
    if isinstance(max_pixels, bool):
        raise TypeError("rleconv.open: max_pixels must be an int or None, not bool")
    try:
        limit = operator.index(max_pixels)
    except TypeError:
        raise TypeError("rleconv.open: max_pixels must be an int or None, not "
                        f"{type(max_pixels).__name__}") from None
    if limit < 1:
        raise ValueError(f"rleconv.open: max_pixels must be at least 1 (None for no limit), not {limit}")
    # No image has more pixels than 2**64 - 1.
    return min(limit, 2**64 - 1)


class Reader:
    """The images of one input, in order; see open()."""

    def __init__(self, source, *, strict=False, max_pixels=None):
        self._strict = strict
        self._owned = None
        # The compiled reader decodes without the interpreter's lock: one
        # thread at a time may use it.
        self._lock = threading.Lock()
        limit = _pixel_limit(max_pixels)
        if isinstance(source, (str, os.PathLike)):
            # The name as the system has it, bytes that need not be UTF-8,
            # names the file in messages as rleconv names it; OSError names
            # it as the caller did, as builtins.open does.
            path = os.fspath(source)
            name = os.fsencode(path)
            fd = os.open(path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
            self._owned = fd
            self._reader = _rleconv.Reader("descriptor", fd, name, limit)
        elif isinstance(source, io.TextIOBase):
            raise TypeError("rleconv.open: a file object must be opened in binary mode")
        elif hasattr(source, "readinto") or hasattr(source, "read"):
            self._reader = _rleconv.Reader("file", source, b"", limit)
        else:
            view = memoryview(source)
            if not view.c_contiguous:
                raise TypeError("rleconv.open: a bytes-like source must be contiguous")
            self._reader = _rleconv.Reader("memory", view.cast("B"), b"", limit)

    def __iter__(self):
        return self

    def __next__(self):
        with self._lock:
            return self._next()

    def _next(self, before_decoding=None):
        # before_decoding(width, height) may refuse an image by raising,
        # before its memory is taken (Pillow's decompression bomb check).
        try:
            fields = self._reader.next_image()
            if fields is None:
                raise StopIteration
            if before_decoding is not None:
                before_decoding(fields["width"], fields["height"])
            pixels, damage = self._reader.decode_image()
        except _rleconv.Failure as failure:
            code, message = failure.args
            raise _ERRORS.get(code, Error)(message) from None
        image = Image(fields, pixels, damage)
        if self._strict and image.damage is not None:
            self._reader.close()
            raise DamageError(image.damage.message, image)
        return image

    def close(self):
        """Ends the reading and closes the file that open() opened for a path."""
        with self._lock:
            if hasattr(self, "_reader"):
                self._reader.close()
            if self._owned is not None:
                os.close(self._owned)
                self._owned = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        if getattr(self, "_owned", None) is not None:
            self.close()


def open(source, *, strict=False, max_pixels=None):
    """A reader over the images of `source`: a path (str or os.PathLike, whose
    name may be bytes in any encoding), a bytes-like object holding the
    input's data, or a binary file object (read from its position, not
    closed). Each image is decoded as the reader comes to it. Data compressed
    with gzip, compress (.Z), bzip2, xz or zstd is told by its first bytes and
    read as rleconv reads it; its corrupt data raises CompressedDataError, or
    where an image's data breaks off, is that image's damage.

    A damaged image is returned with its ``damage`` set; with strict=True it
    raises DamageError instead. max_pixels, an int of at least 1, refuses an
    image of more pixels (width x height) with MemoryLimitError before its
    memory is taken.
    A path that cannot be opened or read raises OSError, as builtins.open does.
    """
    return Reader(source, strict=strict, max_pixels=max_pixels)

