"""The page in a real browser: headless Chromium, driven through
chromedriver, opens the page served from the loopback address and from
file://, opens files through the file picker as a person would, and holds
what it shows and saves to what rlecheck and rleconv of the same build say
and write. Every request the page makes is recorded; any that is not one of
the page's own files fails the test."""

import functools
import gzip
import http.server
import io
import json
import lzma
import os
import pathlib
import re
import resource
import shutil
import subprocess
import threading
import time
import zlib

import pytest
from PIL import Image

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.webdriver.chrome.options import Options  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

PAGE = pathlib.Path(os.environ.get("RLECONV_PAGE_DIR", "build/web-page/page"))
RLECONV = os.environ.get("RLECONV_BINARY", "rleconv")
RLECHECK = os.environ.get("RLECHECK_BINARY", "rlecheck")
WRITE_FIXTURES = os.environ.get("RLECONV_WRITE_PAGE_FIXTURES")
SOURCE_DIR = os.environ.get("RLECONV_SOURCE_DIR", str(pathlib.Path(__file__).parents[2]))
OUTPUT = pathlib.Path(os.environ.get("RLECONV_TEST_OUTPUT", "build/test-output"))
PAGE_FILES = {"index.html", "rleview.js", "rleview.css"}
# rleconv's memory guard reads this address-space limit, so that a header of
# the largest size is refused here as on any machine, whatever its memory.
ADDRESS_SPACE = 4 << 30


# ---- the files ------------------------------------------------------------------


@pytest.fixture(scope="session")
def fixtures(tmp_path_factory):
    """Every file the page is tried on, in one directory, by name."""
    directory = tmp_path_factory.mktemp("page-fixtures")
    subprocess.run([WRITE_FIXTURES, SOURCE_DIR, str(directory)], check=True)
    example = (pathlib.Path(SOURCE_DIR) / "examples" / "rgb-alpha.rle").read_bytes()
    (directory / "cut.rle").write_bytes(example[:3000])
    (directory / "packed.rle.gz").write_bytes(gzip.compress(example))
    (directory / "packed.rle.xz").write_bytes(lzma.compress(example))
    (directory / "notes.txt").write_bytes(b"notes\n")
    return directory


def run(program, args, cwd):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))

    return subprocess.run([program, *args], cwd=cwd, capture_output=True, preexec_fn=limit)


def without_program(stderr):
    return [line.removeprefix("rleconv: ") for line in stderr.decode().splitlines()]


def sizes_masked(text):
    """A memory refusal with its figures, which are the machine's, masked."""
    return re.sub(r"\d+(\.\d+)?", "N", re.sub(r"\d+(\.\d+)? [KMGTPE]?i?B\b", "SIZE", text))


# ---- the browser ----------------------------------------------------------------


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def server():
    handler = functools.partial(QuietHandler, directory=str(PAGE))
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}/"
    httpd.shutdown()


@pytest.fixture()
def browser(tmp_path):
    if not (PAGE / "index.html").exists():
        pytest.fail(f"the page is not built in {PAGE}")
    options = Options()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1280,1500",
                     "--no-first-run", "--disable-background-networking", "--disable-component-update",
                     "--disable-default-apps", "--disable-sync"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                              options=options)
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    driver.downloads = downloads
    try:
        yield driver
    finally:
        driver.quit()


def requests_made(driver):
    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            urls.append(message["params"]["request"]["url"])
    return urls


def assert_only_own_requests(driver, base):
    """Every request was for one of the page's files; blob: and data: are the
    page's own memory, not the network. Nothing the page tried was refused
    by its policy or failed on its console either (a connection the policy
    refused would not show as a request)."""
    for url in requests_made(driver):
        if url.startswith(("blob:", "data:")):
            continue
        assert url.startswith(base) and url[len(base):] in PAGE_FILES, f"the page requested {url}"
    errors = [entry["message"] for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
    assert not errors, errors


def open_files(driver, paths, timeout=120):
    driver.find_element(By.ID, "files").send_keys("\n".join(str(p) for p in paths))
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done = driver.find_elements(By.CSS_SELECTOR, "section.file[data-done='yes']")
        if len(done) == len(paths):
            return
        time.sleep(0.05)
    pytest.fail("the page did not finish the files: " + driver.find_element(By.ID, "results").text)


def section_of(driver, name):
    return driver.find_element(By.CSS_SELECTOR, f"section.file[data-file='{name}']")


def text_of(element):
    return element.get_attribute("textContent")


def texts(parent, selector):
    return [text_of(e) for e in parent.find_elements(By.CSS_SELECTOR, selector)]


# ---- what the page shows, held to the programs ------------------------------------------


def chunks(png):
    """The chunks of a PNG as (type, data), read without a decoder."""
    at, found = 8, []
    while at < len(png):
        size = int.from_bytes(png[at:at + 4], "big")
        found.append((png[at + 4:at + 8], png[at + 8:at + 8 + size]))
        at += 12 + size
    return found


def assert_same_png(saved, expected):
    """Pixels (decoded by Pillow, not by either writer) and texts equal."""
    with Image.open(io.BytesIO(saved)) as a, Image.open(io.BytesIO(expected)) as b:
        assert (a.mode, a.size) == (b.mode, b.size)
        assert a.tobytes() == b.tobytes()
        if a.mode == "P":
            assert a.getpalette() == b.getpalette()
    text_types = {b"tEXt", b"iTXt", b"zTXt"}
    assert [c for c in chunks(saved) if c[0] in text_types] == [c for c in chunks(expected) if c[0] in text_types]


def saved_png(driver, button, name):
    target = driver.downloads / name
    button.click()
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if target.exists() and not list(driver.downloads.glob("*.crdownload")):
            data = target.read_bytes()
            target.unlink()
            return data
        time.sleep(0.05)
    return None


def assert_file_shown(driver, fixtures, name, save=True):
    section = section_of(driver, name)
    expected = run(RLECHECK, [name], fixtures)
    assert text_of(section.find_element(By.CSS_SELECTOR, "pre.check")) == expected.stdout.decode()
    assert text_of(section.find_element(By.CSS_SELECTOR, ".verdict")) == expected.stdout.decode().split("\n")[0]

    images = json.loads(run(RLECHECK, ["-json", name], fixtures).stdout)["images"]
    articles = section.find_elements(By.CSS_SELECTOR, "article.image")
    assert len(articles) == len(images)
    for number, article in enumerate(articles, start=1):
        assert article.get_attribute("data-number") == str(number)
        header = run(RLECONV, ["-headerdump", f"-image={number}", name], fixtures)
        assert text_of(article.find_element(By.CSS_SELECTOR, "pre.header")) == header.stderr.decode()
        converted = run(RLECONV, ["-format=png", f"-image={number}", name], fixtures)
        messages = texts(article, "p.message")
        buttons = article.find_elements(By.CSS_SELECTOR, "button.save")
        if header.returncode == 255:  # a kind rleconv does not convert
            assert not buttons and not messages
            continue
        if converted.stdout[:8] != b"\x89PNG\r\n\x1a\n":  # refused: the same words
            assert [sizes_masked(m) for m in messages] == [sizes_masked(m) for m in without_program(converted.stderr)]
            assert not buttons
            continue
        assert messages == without_program(converted.stderr)
        if save:
            stem = re.sub(r"\.rle$", "", re.sub(r"\.gz$", "", name))
            saved = saved_png(driver, buttons[0], f"{stem}-{number}.png")
            assert saved is not None, f"{name}: image {number} was not saved"
            assert_same_png(saved, converted.stdout)
    # A header refused after the images: rleconv's words.
    refusals = texts(section, "p.refusal")
    if refusals and not name.endswith(".xz"):
        refused = run(RLECONV, ["-format=png", f"-image={len(articles) + 1}", name], fixtures)
        assert refusals == without_program(refused.stderr)


def all_names(fixtures):
    return sorted(p.name for p in fixtures.iterdir() if not p.name.endswith(".xz"))


def test_served_page_shows_and_saves_what_the_programs_do(browser, server, fixtures):
    browser.get(server + "index.html")
    names = all_names(fixtures)
    open_files(browser, [fixtures / n for n in names])
    assert browser.find_element(By.TAG_NAME, "body").get_attribute("data-decoding") == "worker"
    for name in names:
        assert_file_shown(browser, fixtures, name)
    assert_only_own_requests(browser, server)


def test_page_opened_from_a_folder_decodes_on_its_own_thread(browser, fixtures):
    base = PAGE.resolve().as_uri() + "/"
    browser.get(base + "index.html")
    names = ["cut.rle", "gray.rle", "mapped.rle", "packed.rle.gz", "three-images.rle", "largest-size.rle"]
    open_files(browser, [fixtures / n for n in names])
    assert browser.find_element(By.TAG_NAME, "body").get_attribute("data-decoding") == "page"
    for name in names:
        assert_file_shown(browser, fixtures, name)
    assert_only_own_requests(browser, base)


def test_hostile_and_foreign_files(browser, server, fixtures):
    browser.get(server + "index.html")
    open_files(browser, [fixtures / n for n in ("largest-size.rle", "markup-comment.rle", "packed.rle.xz",
                                                 "notes.txt")])
    # Refused before anything that size is had, in rleconv's words.
    refusal = texts(section_of(browser, "largest-size.rle"), "p.message")
    assert len(refusal) == 1 and "the image needs" in refusal[0] and "this process may use" in refusal[0]
    # A comment is text, never markup.
    marked = section_of(browser, "markup-comment.rle")
    assert "<img src=x onerror=" in text_of(marked.find_element(By.CSS_SELECTOR, "pre.header"))
    assert not browser.find_elements(By.CSS_SELECTOR, "#results img, #results b")
    assert browser.title == "RLE viewer"
    # Another compression: named, with the program that reads it.
    assert texts(section_of(browser, "packed.rle.xz"), "p.refusal") == [
        "packed.rle.xz: compressed with xz, which this page does not read; rleconv and rlecheck do "
        "(rleconv packed.rle.xz)"]
    # The page goes on with the next file.
    assert text_of(section_of(browser, "notes.txt").find_element(By.CSS_SELECTOR, ".verdict")) == "notes.txt: not-rle"
    assert_only_own_requests(browser, server)


def test_screenshot_for_a_person(browser, server, fixtures):
    browser.get(server + "index.html")
    open_files(browser, [fixtures / n for n in ("rgb-alpha.rle", "gray-alpha-no-clear.rle", "cut.rle")])
    zoom = browser.find_element(By.ID, "zoom")
    zoom.find_element(By.CSS_SELECTOR, "option[value='4']").click()
    OUTPUT.mkdir(parents=True, exist_ok=True)
    height = browser.execute_script("return document.documentElement.scrollHeight")
    browser.set_window_size(1280, min(max(height + 200, 900), 4000))
    assert browser.get_screenshot_as_file(str(OUTPUT / "web-page.png"))
    assert_only_own_requests(browser, server)
