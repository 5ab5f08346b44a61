#!/usr/bin/env python3
"""The printer application's web page in a real browser: change a printer's
default (the cash drawer pulse) on its defaults page, save, and see the
change in the bytes of the next job. Keeps a screenshot of the saved page.

usage: web_defaults_test.py APP ARTIFACT_DIR
Exits 77 (skipped) when Chromium, ChromeDriver or Selenium is missing."""

import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

SKIP = 77
DRAWER_PULSE = b"\x1bp\x00\x40\x50"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def png(path, width, height):
    """A black bar across a white image, as a PNG of 1-byte gray pixels."""
    rows = b"".join(b"\x00" + (b"\x00" if 20 <= y < 40 else b"\xff") * width
                    for y in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows)))
        f.write(chunk(b"IEND", b""))


def wait_for_job(path, timeout=30):
    """The job's bytes once it has ended with the printer reset."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if os.path.exists(path):
            data = open(path, "rb").read()
            if data.endswith(b"\x1b@") and len(data) > 2:
                return data
        time.sleep(0.1)
    return b""


def main():
    app, artifacts = sys.argv[1], sys.argv[2]
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    chromedriver = shutil.which("chromedriver")
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.options import Options
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import Select, WebDriverWait
    except ImportError:
        chromium = None
    if not chromium or not chromedriver:
        print("SKIP: needs chromium, chromedriver and python3-selenium")
        return SKIP

    folder = tempfile.mkdtemp(prefix="halvorn-web-")
    # A server of the test's own: its own name (PAPPL names its local socket
    # after it), a free loopback port, private folders.
    name = "halvorn-app-web-%d" % os.getpid()
    port = free_port()
    out = os.path.join(folder, "out")
    os.makedirs(out)
    os.makedirs(os.path.join(folder, "spool"))
    server = subprocess.Popen(
        [name, "server", "-o", "server-port=%d" % port, "-o", "listen-hostname=127.0.0.1",
         "-o", "spool-directory=" + os.path.join(folder, "spool"),
         "-o", "log-file=" + os.path.join(folder, "log"),
         "-o", "state-file=" + os.path.join(folder, "state")],
        executable=app, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    driver = None
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)

        def tool(*args):
            return subprocess.run([name, *args], executable=app, capture_output=True, text=True,
                                  timeout=60)

        added = tool("add", "-d", "receipt", "-m", "halvorn_80", "-v", "file://" + out)
        if added.returncode != 0:
            print("FAIL: add:", added.stdout, added.stderr)
            return 1

        png(os.path.join(folder, "before.png"), 400, 60)
        png(os.path.join(folder, "after.png"), 400, 60)
        tool("submit", "-d", "receipt", os.path.join(folder, "before.png"))
        before = wait_for_job(os.path.join(out, "before.png.prn"))

        options = Options()
        options.binary_location = chromium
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
        driver = webdriver.Chrome(service=Service(chromedriver), options=options)
        driver.set_page_load_timeout(30)
        driver.get("http://127.0.0.1:%d/receipt/printing" % port)
        if "Cash Drawer" not in driver.page_source:
            print("FAIL: no labelled cash drawer option on the defaults page")
            return 1
        Select(driver.find_element(By.NAME, "halvorn-drawer-pulse")).select_by_value("job-start")
        save = driver.find_element(By.CSS_SELECTOR, 'input[type="submit"][value="Save Changes"]')
        driver.execute_script("arguments[0].scrollIntoView({block: 'center'});", save)
        save.click()
        WebDriverWait(driver, 10).until(lambda d: "Changes saved." in d.page_source)
        os.makedirs(artifacts, exist_ok=True)
        driver.save_screenshot(os.path.join(artifacts, "printer-app-defaults.png"))

        tool("submit", "-d", "receipt", os.path.join(folder, "after.png"))
        after = wait_for_job(os.path.join(out, "after.png.prn"))
        failures = []
        if not before or not after:
            failures.append("a job did not print (%d and %d bytes)" % (len(before), len(after)))
        if DRAWER_PULSE in before:
            failures.append("the drawer opened before the default was changed")
        if not after.startswith(b"\x1b@" + DRAWER_PULSE):
            failures.append("the job after the change does not open the drawer at its start")
        for failure in failures:
            print("FAIL:", failure)
        return 1 if failures else 0
    finally:
        if driver:
            driver.quit()
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
        for run in ("/run", "/var/run", folder):
            try:
                os.remove(os.path.join(run, name + ".sock"))
            except OSError:
                pass
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
