"""Utah RLE images in Pillow.

    import rleconv.pillow            # registers the format "RLE"
    from PIL import Image
    Image.open("picture.rle").save("picture.png")

Images open in mode L, LA, RGB or RGBA; seek() and tell() go over the images
of the input; info["comments"] holds the comments and info["position"] the
image's (xpos, ypos). A damaged image raises OSError when loaded unless
PIL.ImageFile.LOAD_TRUNCATED_IMAGES is true; then it loads as rleconv writes it.
Files compressed with gzip, compress, bzip2, xz or zstd open as rleconv reads
them. A file of this format that rleconv refuses raises
PIL.UnidentifiedImageError with rleconv's reason as its __cause__. A frame
refused by Pillow's decompression bomb check stays refused (seek() to it
raises again) and the frames after it keep their numbers.
"""

from PIL import Image, ImageFile, UnidentifiedImageError

import rleconv

FORMAT = "RLE"
MAGIC = b"\x52\xcc"
# The first bytes of the compressions rleconv reads.
_COMPRESSED = (b"\x1f\x8b", b"\x1f\x9d", b"BZh", b"\xfd7zXZ\x00", b"\x28\xb5\x2f\xfd")

_MODES = {(1, False): "L", (1, True): "LA", (3, False): "RGB", (3, True): "RGBA"}


def _accept(prefix):
    return prefix[:2] == MAGIC or prefix.startswith(_COMPRESSED)


class _Refused:
    """A frame that Pillow's decompression bomb check refused: its pixels
    were passed over, never decoded."""

    def __init__(self, error):
        self.error = error

    def raise_again(self):
        raise type(self.error)(*self.error.args)


class RleImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "Utah RLE"

    def _open(self):
        # Frames are read as they are asked for: opening a file of many
        # images decodes the first alone.
        self._reader = rleconv.open(self.fp)
        self._images = []
        self._ended = False
        try:
            if not self._read_to(1):
                raise SyntaxError("no image in the input")
        except rleconv.NotRLEError as error:
            # Compressed data that holds no RLE image may be another
            # format's: "not mine", with SyntaxError.
            raise SyntaxError(str(error)) from error
        except rleconv.Error as error:
            # Pillow's own words, but a file of this format refused: with
            # SyntaxError Pillow would drop the reason.
            name = self.filename if self.filename else self.fp
            raise UnidentifiedImageError(f"cannot identify image file {name!r}") from error
        if isinstance(self._images[0], _Refused):
            self._images[0].raise_again()
        self._frame = 0
        self._loaded = None
        self._select(0)

    def _read_to(self, count):
        """Reads images until `count` are held or the input ends; whether
        `count` are held."""
        while len(self._images) < count and not self._ended:
            try:
                with self._reader._lock:
                    self._images.append(self._reader._next(self._bomb_check))
            except StopIteration:
                self._ended = True
            except Image.DecompressionBombError as error:
                # The reader has passed the frame's header and will go on
                # past its pixels: the frame keeps its place, refused.
                self._images.append(_Refused(error))
            except rleconv.Error:
                # An image after the first that cannot be read ends the frames.
                self._ended = True
                if not self._images:
                    raise
        return len(self._images) >= count

    @staticmethod
    def _bomb_check(width, height):
        # Pillow refuses an image over Image.MAX_IMAGE_PIXELS only once it is
        # open; a frame is decoded when it is read, so each is checked before.
        if width > 0 and height > 0:
            Image._decompression_bomb_check((width, height))

    def _select(self, frame):
        image = self._images[frame]
        colours = 1 if image.kind == "gray" else 3
        self.mode = _MODES[(colours, image.has_alpha)]
        self._size = (image.width, image.height)
        self.info["comments"] = list(image.comments)
        self.info["position"] = (image.xpos, image.ypos)
        self.tile = []

    @property
    def n_frames(self):
        while self._read_to(len(self._images) + 1):
            pass
        return len(self._images)

    @property
    def is_animated(self):
        return self._read_to(2)

    def seek(self, frame):
        if frame == self._frame:
            return
        if frame < 0 or not self._read_to(frame + 1):
            raise EOFError("attempt to seek outside sequence")
        if isinstance(self._images[frame], _Refused):
            self._images[frame].raise_again()
        self._frame = frame
        self._select(frame)

    def tell(self):
        return self._frame

    def __setstate__(self, state):
        # Unpickled, the image holds the pixels of the frame it was pickled
        # at, and nothing to read more from.
        super().__setstate__(state)
        self._reader = None
        self._images = [None]
        self._ended = True
        self._frame = 0
        self._loaded = 0

    def load(self):
        if self._loaded != self._frame:
            image = self._images[self._frame]
            if image.damage is not None and not ImageFile.LOAD_TRUNCATED_IMAGES:
                raise OSError(f"image file is truncated ({image.damage.message})")
            pixels = image.pixels()
            if pixels.shape[2] == 1:
                pixels = pixels[:, :, 0]
            self.im = Image.fromarray(pixels, self.mode).im
            self._loaded = self._frame
        return Image.Image.load(self)


def register():
    """Registers the format with Pillow (done when the module is imported)."""
    Image.register_open(FORMAT, RleImageFile, _accept)
    Image.register_extension(FORMAT, ".rle")


register()
