"""A small client of Firefox's own remote protocol, Marionette, for the
page's tests: Debian has Firefox but no geckodriver, and nothing else may be
fetched. It drives a headless Firefox started on a profile of its own and
offers the few calls of Selenium's WebDriver that the tests make
(find_element(s), send_keys, click, get_attribute, execute_script, ...), so
that one test body runs in Chromium and in Firefox alike.

The protocol: after a greeting, each command is the JSON array
[0, id, name, parameters] and each answer [1, id, error, result], every
packet preceded by its length in bytes and a colon."""

import base64
import json
import os
import pathlib
import shutil
import socket
import subprocess
import tempfile
import time

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


# The browser's own errors written among the pages' (and no pref keeps them
# out): Nimbus's loader, which the experiments' switch (Firefox Labs, a
# policy's alone) keeps running, and which finds its server switched off.
BROWSERS_OWN_ERRORS = ("console.error: RSLoader:",)


class MarionetteError(Exception):
    pass


def _user_prefs(downloads):
    """A quiet profile: no updates, studies, telemetry or other traffic of
    the browser's own, and saved files put in `downloads` without asking."""
    return {
        "marionette.port": 0,  # any free port, written to MarionetteActivePort
        "browser.shell.checkDefaultBrowser": False,
        "browser.startup.page": 0,
        "browser.startup.homepage_override.mstone": "ignore",
        "startup.homepage_welcome_url": "about:blank",
        "browser.aboutwelcome.enabled": False,
        "browser.newtabpage.enabled": False,
        "app.update.disabledForTesting": True,
        "app.update.auto": False,
        "app.normandy.enabled": False,
        "app.shield.optoutstudies.enabled": False,
        "nimbus.rollouts.enabled": False,
        "browser.safebrowsing.malware.enabled": False,
        "browser.safebrowsing.phishing.enabled": False,
        "browser.safebrowsing.downloads.enabled": False,
        "browser.safebrowsing.blockedURIs.enabled": False,
        "browser.safebrowsing.update.enabled": False,
        "datareporting.policy.dataSubmissionEnabled": False,
        "datareporting.healthreport.uploadEnabled": False,
        "toolkit.telemetry.enabled": False,
        "toolkit.telemetry.server": "",
        "extensions.update.enabled": False,
        "extensions.getAddons.cache.enabled": False,
        "extensions.systemAddon.update.enabled": False,
        "services.settings.server": "data:,#remote-settings-off",
        "network.captive-portal-service.enabled": False,
        "network.connectivity-service.enabled": False,
        "network.dns.disablePrefetch": True,
        "network.prefetch-next": False,
        "browser.region.network.url": "",
        "browser.topsites.contile.enabled": False,
        "media.gmp-manager.url": "",
        "media.gmp-manager.updateEnabled": False,
        "media.gmp-gmpopenh264.enabled": False,
        "media.gmp-gmpopenh264.autoupdate": False,
        "media.gmp-widevinecdm.enabled": False,
        "media.gmp-widevinecdm.autoupdate": False,
        "media.eme.enabled": False,
        "dom.push.connection.enabled": False,
        "browser.download.folderList": 2,
        "browser.download.dir": str(downloads),
        "browser.download.useDownloadDir": True,
        "browser.download.always_ask_before_handling_new_types": False,
        "browser.download.start_downloads_in_tmp_dir": False,
        "browser.download.alwaysOpenPanel": False,
        "browser.download.manager.showWhenStarting": False,
        "browser.helperApps.neverAsk.saveToDisk": "image/png",
        # Pages' console errors and uncaught exceptions on standard output,
        # where console_errors() reads them; the browser's own stay out.
        "devtools.console.stdout.content": True,
        "devtools.console.stdout.chrome": False,
    }


class Element:
    def __init__(self, session, handle):
        self._session = session
        self.id = handle

    def find_element(self, by, value):
        return self._session._find("WebDriver:FindElement", by, value, self.id)

    def find_elements(self, by, value):
        return self._session._find("WebDriver:FindElements", by, value, self.id)

    def get_attribute(self, name):
        """The property of that name where the element has one, else the
        attribute, as Selenium's get_attribute gives it."""
        value = self._session._command("WebDriver:GetElementProperty", {"id": self.id, "name": name})
        if value is None:
            value = self._session._command("WebDriver:GetElementAttribute", {"id": self.id, "name": name})
        return value

    @property
    def text(self):
        return self._session._command("WebDriver:GetElementText", {"id": self.id})

    def send_keys(self, text):
        self._session._command("WebDriver:ElementSendKeys", {"id": self.id, "text": text})

    def click(self):
        self._session._command("WebDriver:ElementClick", {"id": self.id})


def _locator(by, value):
    # Marionette knows WebDriver's strategies; an id is a CSS selector there.
    if by == "id":
        return "css selector", f"[id='{value}']"
    return by, value


class Firefox:
    """A headless Firefox and its Marionette session."""

    name = "firefox"

    def __init__(self, downloads, prefs=None, binary=None, timeout=60):
        binary = binary or shutil.which("firefox-esr") or shutil.which("firefox")
        if not binary:
            raise MarionetteError("Firefox is not installed (Debian: apt-get install firefox-esr)")
        self.downloads = pathlib.Path(downloads)
        self._profile = tempfile.TemporaryDirectory(prefix="marionette-profile-")
        profile = pathlib.Path(self._profile.name)
        with open(profile / "user.js", "w") as user_js:
            for key, value in dict(_user_prefs(self.downloads), **(prefs or {})).items():
                user_js.write(f"user_pref({json.dumps(key)}, {json.dumps(value)});\n")
        # A release build takes services.settings.server (above) only with
        # MOZ_REMOTE_SETTINGS_DEVTOOLS set.
        env = dict(os.environ, MOZ_HEADLESS="1", MOZ_CRASHREPORTER_DISABLE="1", MOZ_REMOTE_SETTINGS_DEVTOOLS="1")
        self._log = open(profile / "firefox.log", "wb")
        self._process = subprocess.Popen(
            [binary, "--headless", "--marionette", "--no-remote", "--profile", str(profile), "about:blank"],
            stdout=self._log, stderr=subprocess.STDOUT, env=env)
        self._log_path = profile / "firefox.log"
        self._log_read = 0
        self._socket = None
        self._next_id = 0
        try:
            self._connect(profile / "MarionetteActivePort", timeout)
            self._command("WebDriver:NewSession", {"capabilities": {"alwaysMatch": {"acceptInsecureCerts": False}}})
        except BaseException:
            self.quit()
            raise

    def _connect(self, port_file, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self._process.poll() is not None:
                raise MarionetteError(f"Firefox ended at start with status {self._process.returncode}")
            try:
                port = int(port_file.read_text())
                self._socket = socket.create_connection(("127.0.0.1", port), timeout=timeout)
                self._buffer = b""
                self._read_packet()  # the greeting
                self._socket.settimeout(300)
                return
            except (FileNotFoundError, ValueError, ConnectionRefusedError):
                time.sleep(0.1)
        raise MarionetteError("Firefox's Marionette did not answer")

    def _read_packet(self):
        while b":" not in self._buffer:
            self._receive()
        size, _, rest = self._buffer.partition(b":")
        size = int(size)
        self._buffer = rest
        while len(self._buffer) < size:
            self._receive()
        packet, self._buffer = self._buffer[:size], self._buffer[size:]
        return json.loads(packet)

    def _receive(self):
        data = self._socket.recv(1 << 16)
        if not data:
            raise MarionetteError("Firefox closed the Marionette connection")
        self._buffer += data

    def _command(self, name, parameters=None):
        self._next_id += 1
        packet = json.dumps([0, self._next_id, name, parameters or {}]).encode()
        self._socket.sendall(str(len(packet)).encode() + b":" + packet)
        while True:
            answer = self._read_packet()
            if answer[0] == 1 and answer[1] == self._next_id:
                break
        _, _, error, result = answer
        if error:
            raise MarionetteError(f"{name}: {error.get('error')}: {error.get('message')}")
        if isinstance(result, dict) and set(result) == {"value"}:
            result = result["value"]
        return self._unwrap(result)

    def _unwrap(self, value):
        if isinstance(value, dict) and set(value) == {ELEMENT}:
            return Element(self, value[ELEMENT])
        if isinstance(value, list):
            return [self._unwrap(v) for v in value]
        return value

    def _find(self, command, by, value, within=None):
        using, value = _locator(by, value)
        parameters = {"using": using, "value": value}
        if within is not None:
            parameters["element"] = within
        return self._command(command, parameters)

    def console_errors(self):
        """What pages wrote with console.error, and their uncaught
        exceptions, since the last call. (A load refused by a page's
        Content-Security-Policy is not among them: Firefox does not write
        those out.)"""
        self._log.flush()
        with open(self._log_path, "rb") as log:
            log.seek(self._log_read)
            text = log.read()
        self._log_read += len(text)
        return [line for line in text.decode(errors="replace").splitlines()
                if (line.startswith("console.error:") and not line.startswith(BROWSERS_OWN_ERRORS)) or
                (line.startswith("JavaScript error:") and not line.startswith(
                    ("JavaScript error: resource:", "JavaScript error: chrome:")))]

    # ---- Selenium's calls ----

    def get(self, url):
        self._command("WebDriver:Navigate", {"url": url})

    @property
    def title(self):
        return self._command("WebDriver:GetTitle")

    def find_element(self, by, value):
        return self._find("WebDriver:FindElement", by, value)

    def find_elements(self, by, value):
        return self._find("WebDriver:FindElements", by, value)

    def execute_script(self, script, *args):
        wrapped = [{ELEMENT: a.id} if isinstance(a, Element) else a for a in args]
        return self._command("WebDriver:ExecuteScript", {"script": script, "args": wrapped})

    def set_window_size(self, width, height):
        self._command("WebDriver:SetWindowRect", {"width": width, "height": height})

    def get_screenshot_as_file(self, path):
        data = self._command("WebDriver:TakeScreenshot", {"full": True, "hash": False})
        pathlib.Path(path).write_bytes(base64.b64decode(data))
        return True

    def quit(self):
        if self._socket is not None:
            try:
                self._command("Marionette:Quit", {"flags": ["eForceQuit"]})
            except (MarionetteError, OSError):
                pass
            self._socket.close()
            self._socket = None
        try:
            self._process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        self._log.close()
        self._profile.cleanup()
