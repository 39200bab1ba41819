"""The page in real browsers: headless Chromium, driven through
chromedriver, and headless Firefox, driven through its own Marionette
(marionette.py), open the page served from the loopback address and from
file://, open files through the file picker as a person would, and hold
what it shows and saves to what rlecheck and rleconv of the same build say
and write. Every request the page makes is recorded (Chromium's
performance log; in Firefox, the loopback server is the browser's proxy for
every address, and records what passes through it); any that is not one of
the page's own files fails the test."""

import base64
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

import marionette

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
# Each browser is a test of its own for ctest, which runs them side by side;
# both in turn when none is named.
BROWSERS = [os.environ["RLECONV_PAGE_BROWSER"]] if os.environ.get("RLECONV_PAGE_BROWSER") else ["chromium", "firefox"]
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


class PageHandler(http.server.SimpleHTTPRequestHandler):
    """Serves the page's files, and is Firefox's proxy besides: every
    request that reaches it is recorded, and one for anywhere but this
    server is refused."""

    def log_message(self, *args):
        pass

    def _own(self):
        base = f"http://127.0.0.1:{self.server.server_address[1]}"
        url = self.path if "://" in self.path else base + self.path
        self.server.requests.append(url)
        if not url.startswith(base + "/"):
            return False
        self.path = url[len(base):]
        return True

    def do_GET(self):
        if self._own():
            super().do_GET()
        else:
            self.send_error(403)

    def do_HEAD(self):
        if self._own():
            super().do_HEAD()
        else:
            self.send_error(403)

    def do_CONNECT(self):
        self.server.requests.append("connect://" + self.path)
        self.send_error(403)

    def do_POST(self):
        self._own()
        self.send_error(403)


@pytest.fixture(scope="module")
def server():
    handler = functools.partial(PageHandler, directory=str(PAGE))
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    httpd.requests = []
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    httpd.base = f"http://127.0.0.1:{httpd.server_address[1]}/"
    yield httpd
    httpd.shutdown()


def start_chromium(downloads):
    options = Options()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1280,1500",
                     "--no-first-run", "--disable-background-networking", "--disable-component-update",
                     "--disable-default-apps", "--disable-sync"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                              options=options)
    driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    return driver


def start_firefox(downloads, proxy_port):
    proxy = {"network.proxy.type": 1, "network.proxy.http": "127.0.0.1", "network.proxy.http_port": proxy_port,
             "network.proxy.ssl": "127.0.0.1", "network.proxy.ssl_port": proxy_port,
             "network.proxy.no_proxies_on": "", "network.proxy.allow_hijacking_localhost": True}
    driver = marionette.Firefox(downloads, prefs=proxy)
    driver.set_window_size(1280, 1500)
    return driver


@pytest.fixture(scope="module", params=BROWSERS)
def session(request, server, tmp_path_factory):
    """One browser for the module's tests, each browser in turn."""
    if not (PAGE / "index.html").exists():
        pytest.fail(f"the page is not built in {PAGE}")
    downloads = tmp_path_factory.mktemp(f"downloads-{request.param}")
    if request.param == "chromium":
        driver = start_chromium(downloads)
    else:
        driver = start_firefox(downloads, server.server_address[1])
    driver.browser = request.param
    driver.downloads = downloads
    try:
        yield driver
    finally:
        driver.quit()


@pytest.fixture()
def browser(session, server):
    """The module's browser, with nothing recorded of earlier tests."""
    if session.browser == "chromium":
        session.get_log("performance")
        session.get_log("browser")
    else:
        session.console_errors()
    server.requests.clear()
    return session


def requests_made(driver, server):
    if driver.browser == "firefox":
        return list(server.requests)
    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            urls.append(message["params"]["request"]["url"])
    return urls


def assert_only_own_requests(driver, server, base):
    """Every request was for one of the page's files; blob: and data: are the
    page's own memory, not the network. Nothing failed on the page's console
    either; in Chromium that includes what its policy refused (a connection
    the policy refused would not show as a request), which Firefox does not
    write out."""
    for url in requests_made(driver, server):
        if url.startswith(("blob:", "data:")):
            continue
        assert url.startswith(base) and url[len(base):] in PAGE_FILES, f"the page requested {url}"
    if driver.browser == "chromium":
        errors = [entry["message"] for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
    else:
        errors = driver.console_errors()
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
        # Chromium writes NAME.crdownload, Firefox NAME.part, while saving.
        if target.exists() and not [p for p in driver.downloads.iterdir() if p.suffix in (".crdownload", ".part")]:
            data = target.read_bytes()
            target.unlink()
            return data
        time.sleep(0.05)
    return None


# What the page shows of one file, read in one call: a call to the browser
# costs more than the checks of a small file.
SHOWN = """
const section = document.querySelector(`section.file[data-file="${CSS.escape(arguments[0])}"]`);
const text = (element) => element === null ? null : element.textContent;
const texts = (parent, selector) => [...parent.querySelectorAll(selector)].map((e) => e.textContent);
return {
  check: text(section.querySelector("pre.check")),
  verdict: text(section.querySelector(".verdict")),
  refusals: texts(section, "p.refusal"),
  images: [...section.querySelectorAll("article.image")].map((article) => ({
    number: article.getAttribute("data-number"),
    header: text(article.querySelector("pre.header")),
    messages: texts(article, "p.message"),
    saves: article.querySelectorAll("button.save").length,
  })),
};
"""


def assert_file_shown(driver, fixtures, name, save=True):
    shown = driver.execute_script(SHOWN, name)
    expected = run(RLECHECK, [name], fixtures)
    assert shown["check"] == expected.stdout.decode()
    assert shown["verdict"] == expected.stdout.decode().split("\n")[0]

    images = json.loads(run(RLECHECK, ["-json", name], fixtures).stdout)["images"]
    articles = shown["images"]
    assert len(articles) == len(images)
    for number, article in enumerate(articles, start=1):
        assert article["number"] == str(number)
        header = run(RLECONV, ["-headerdump", f"-image={number}", name], fixtures)
        assert article["header"] == header.stderr.decode()
        converted = run(RLECONV, ["-format=png", f"-image={number}", name], fixtures)
        messages = article["messages"]
        if header.returncode == 255:  # a kind rleconv does not convert
            assert not article["saves"] and not messages
            continue
        if converted.stdout[:8] != b"\x89PNG\r\n\x1a\n":  # refused: the same words
            assert [sizes_masked(m) for m in messages] == [sizes_masked(m) for m in without_program(converted.stderr)]
            assert not article["saves"]
            continue
        assert messages == without_program(converted.stderr)
        if save:
            button = driver.find_element(
                By.CSS_SELECTOR, f"section.file[data-file='{name}'] article.image[data-number='{number}'] button.save")
            stem = re.sub(r"\.rle$", "", re.sub(r"\.gz$", "", name))
            saved = saved_png(driver, button, f"{stem}-{number}.png")
            assert saved is not None, f"{name}: image {number} was not saved"
            assert_same_png(saved, converted.stdout)
    # A header refused after the images: rleconv's words.
    refusals = shown["refusals"]
    if refusals and not name.endswith(".xz"):
        refused = run(RLECONV, ["-format=png", f"-image={len(articles) + 1}", name], fixtures)
        assert refusals == without_program(refused.stderr)


def all_names(fixtures):
    return sorted(p.name for p in fixtures.iterdir() if not p.name.endswith(".xz"))


def test_served_page_shows_and_saves_what_the_programs_do(browser, server, fixtures):
    browser.get(server.base + "index.html")
    names = all_names(fixtures)
    open_files(browser, [fixtures / n for n in names])
    assert browser.find_element(By.TAG_NAME, "body").get_attribute("data-decoding") == "worker"
    for name in names:
        assert_file_shown(browser, fixtures, name)
    assert_only_own_requests(browser, server, server.base)


def test_page_opened_from_a_folder_decodes_on_its_own_thread(browser, server, fixtures):
    base = PAGE.resolve().as_uri() + "/"
    browser.get(base + "index.html")
    names = ["cut.rle", "gray.rle", "mapped.rle", "packed.rle.gz", "three-images.rle", "largest-size.rle"]
    open_files(browser, [fixtures / n for n in names])
    assert browser.find_element(By.TAG_NAME, "body").get_attribute("data-decoding") == "page"
    for name in names:
        assert_file_shown(browser, fixtures, name)
    assert_only_own_requests(browser, server, base)


def test_hostile_and_foreign_files(browser, server, fixtures):
    browser.get(server.base + "index.html")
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
    assert_only_own_requests(browser, server, server.base)


READ_CANVAS = """
const shown = arguments[0];
const copy = document.createElement('canvas');
copy.width = shown.width;
copy.height = shown.height;
const context = copy.getContext('2d');
context.drawImage(shown, 0, 0);
const data = context.getImageData(0, 0, copy.width, copy.height).data;
let text = '';
for (let i = 0; i < data.length; i += 8192) text += String.fromCharCode.apply(null, data.subarray(i, i + 8192));
return btoa(text);
"""


@pytest.mark.parametrize("served", [True, False], ids=["served", "from-a-folder"])
def test_pictures_show_the_pixels_rleconv_writes(browser, server, fixtures, served):
    """What is drawn, in the worker or on the page's thread, is rleconv's
    image: each opaque pixel exact, and every pixel's alpha (a canvas may
    premultiply, which changes the colour of a translucent pixel only)."""
    base = server.base if served else PAGE.resolve().as_uri() + "/"
    browser.get(base + "index.html")
    names = ["gray.rle", "mapped.rle", "rgb-alpha.rle", "cut.rle", "three-images.rle"]
    open_files(browser, [fixtures / n for n in names])
    for name in names:
        for article in section_of(browser, name).find_elements(By.CSS_SELECTOR, "article.image"):
            number = article.get_attribute("data-number")
            converted = run(RLECONV, ["-format=png", f"-image={number}", name], fixtures).stdout
            with Image.open(io.BytesIO(converted)) as image:
                expected = image.convert("RGBA").tobytes()
            canvas = article.find_element(By.CSS_SELECTOR, "canvas")
            shown = base64.b64decode(browser.execute_script(READ_CANVAS, canvas))
            assert len(shown) == len(expected), f"{name}: image {number}"
            for at in range(0, len(expected), 4):
                alpha = expected[at + 3]
                assert shown[at + 3] == alpha and (alpha != 255 or shown[at:at + 3] == expected[at:at + 3]), \
                    f"{name}: image {number}: pixel {at // 4} is {shown[at:at + 4]}, rleconv's {expected[at:at + 4]}"
    assert_only_own_requests(browser, server, base)


def test_screenshot_for_a_person(browser, server, fixtures):
    browser.get(server.base + "index.html")
    open_files(browser, [fixtures / n for n in ("rgb-alpha.rle", "gray-alpha-no-clear.rle", "cut.rle")])
    zoom = browser.find_element(By.ID, "zoom")
    zoom.find_element(By.CSS_SELECTOR, "option[value='4']").click()
    OUTPUT.mkdir(parents=True, exist_ok=True)
    height = browser.execute_script("return document.documentElement.scrollHeight")
    browser.set_window_size(1280, min(max(height + 200, 900), 4000))
    name = "web-page.png" if browser.browser == "chromium" else f"web-page-{browser.browser}.png"
    assert browser.get_screenshot_as_file(str(OUTPUT / name))
    assert_only_own_requests(browser, server, server.base)
