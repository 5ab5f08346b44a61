"""What the printer application's tests in a real browser share: the
application as a server of the test's own, headless Chromium under
ChromeDriver, and the PNG pictures they print."""

import os
import shutil
import socket
import struct
import subprocess
import time
import zlib

SKIP = 77
SKIP_MESSAGE = "SKIP: needs chromium, chromedriver and python3-selenium"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def gray_png(path, width, height, black_rows=None):
    """A PNG of 1-byte gray pixels, white but for the black rows (a range;
    all of them when None)."""
    rows = b"".join(
        b"\x00" + (b"\x00" if black_rows is None or y in black_rows else b"\xff") * width
        for y in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows)))
        f.write(chunk(b"IEND", b""))


def _chromium():
    return shutil.which("chromium") or shutil.which("chromium-browser")


def browser_missing():
    """True when Chromium, ChromeDriver or Selenium is not installed."""
    try:
        import selenium.webdriver  # noqa: F401
    except ImportError:
        return True
    return not _chromium() or not shutil.which("chromedriver")


def open_chromium(folder):
    """Headless Chromium driven by ChromeDriver, its profile in folder."""
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    options = Options()
    options.binary_location = _chromium()
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=1280,1600",
                 "--user-data-dir=" + os.path.join(folder, "browser")):
        options.add_argument(flag)
    # The server upgrades the browser to TLS with a certificate of its own.
    options.add_argument("--ignore-certificate-errors")
    options.set_capability("acceptInsecureCerts", True)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to start as root otherwise
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    driver.set_page_load_timeout(30)
    return driver


class AppServer:
    """The printer application as a server of the test's own: its own name
    (PAPPL names its local socket after it), a free loopback port, its spool,
    log and state in folder; stopped by its pid."""

    def __init__(self, app, folder, prefix):
        self.app = app
        self.folder = folder
        self.name = "%s-%d" % (prefix, os.getpid())
        self.port = free_port()
        os.makedirs(os.path.join(folder, "spool"))
        self.process = subprocess.Popen(
            [self.name, "server", "-o", "server-port=%d" % self.port,
             "-o", "listen-hostname=127.0.0.1",
             "-o", "spool-directory=" + os.path.join(folder, "spool"),
             "-o", "log-file=" + os.path.join(folder, "log"),
             "-o", "state-file=" + os.path.join(folder, "state")],
            executable=app, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)

    def tool(self, *args):
        """The application's command-line client, talking to this server."""
        return subprocess.run([self.name, *args], executable=self.app, capture_output=True,
                              text=True, timeout=60)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        for run in ("/run", "/var/run", self.folder):
            try:
                os.remove(os.path.join(run, self.name + ".sock"))
            except OSError:
                pass
