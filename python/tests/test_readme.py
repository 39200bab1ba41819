"""The Python examples of the README's "From Python" run as they stand."""

import pathlib
import re
import shutil

import pytest

from conftest import SOURCE_DIR


def readme_examples():
    text = (pathlib.Path(SOURCE_DIR) / "README.md").read_text(encoding="utf-8")
    section = text.split("\n## From Python\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def test_there_are_two_examples():
    assert len(readme_examples()) == 2


@pytest.mark.parametrize("index", [0, 1])
def test_example_runs(index, tmp_path, monkeypatch):
    sample = pathlib.Path(SOURCE_DIR) / "examples" / "rgb-alpha.rle"
    shutil.copy(sample, tmp_path / "picture.rle")
    archive = tmp_path / "archive"
    archive.mkdir()
    shutil.copy(sample, archive / "a.rle")
    shutil.copy(sample, archive / "b.rle")
    (archive / "b.rle.png").write_bytes(b"not to be overwritten")
    monkeypatch.chdir(tmp_path)
    exec(compile(readme_examples()[index], f"README example {index + 1}", "exec"), {})
    if index == 1:
        from PIL import Image

        with Image.open("picture.png") as png:
            assert png.mode == "RGBA"
            assert png.size == (96, 64)
        assert (archive / "a.rle.png").read_bytes().startswith(b"\x89PNG")
        assert (archive / "b.rle.png").read_bytes() == b"not to be overwritten"
