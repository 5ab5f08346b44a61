#!/usr/bin/env python3
"""The printer application's Logos page in a real browser: upload two
pictures, see them as they will print, store them in the printer (the
virtual printer, on a socket device), and find the same command in the
printer's memory as halvorn-logo writes; then print a receipt with logo 2.
Keeps a screenshot of the page.

usage: web_logos_test.py APP VIRTUAL_PRINTER LOGO_TOOL ARTIFACT_DIR
Exits 77 (skipped) when Chromium, ChromeDriver or Selenium is missing."""

import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

SKIP = 77


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def png(path, width, height):
    """A black block, as a PNG of 1-byte gray pixels."""
    rows = b"".join(b"\x00" + b"\x00" * width for _ in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows)))
        f.write(chunk(b"IEND", b""))


def wait_for(predicate, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


def job_lines(folder):
    try:
        return [line for line in open(os.path.join(folder, "printer.log")) if line.startswith("job ")]
    except OSError:
        return []


def main():
    app, virtual_printer, logo_tool, artifacts = sys.argv[1:5]
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    chromedriver = shutil.which("chromedriver")
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.options import Options
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
    except ImportError:
        chromium = None
    if not chromium or not chromedriver:
        print("SKIP: needs chromium, chromedriver and python3-selenium")
        return SKIP

    folder = tempfile.mkdtemp(prefix="halvorn-web-logos-")
    paper = os.path.join(folder, "paper")
    os.makedirs(paper)
    os.makedirs(os.path.join(folder, "spool"))
    printer = subprocess.Popen([virtual_printer, "--port", "0", paper], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    match = re.search(r"listening on 127\.0\.0\.1:(\d+)", printer.stdout.readline())
    name = "halvorn-app-logos-%d" % os.getpid()
    port = free_port()
    server = subprocess.Popen(
        [name, "server", "-o", "server-port=%d" % port, "-o", "listen-hostname=127.0.0.1",
         "-o", "spool-directory=" + os.path.join(folder, "spool"),
         "-o", "log-file=" + os.path.join(folder, "log"),
         "-o", "state-file=" + os.path.join(folder, "state")],
        executable=app, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    driver = None
    try:
        if not match:
            print("FAIL: the virtual printer did not start")
            return 1
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)

        def tool(*args):
            return subprocess.run([name, *args], executable=app, capture_output=True, text=True,
                                  timeout=60)

        added = tool("add", "-d", "till", "-m", "halvorn_80",
                     "-v", "socket://127.0.0.1:%s" % match.group(1))
        if added.returncode != 0:
            print("FAIL: add:", added.stdout, added.stderr)
            return 1
        pictures = [os.path.join(folder, "one.png"), os.path.join(folder, "two.png")]
        png(pictures[0], 64, 16)
        png(pictures[1], 200, 40)

        options = Options()
        options.binary_location = chromium
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--window-size=1280,1600",
                     "--user-data-dir=" + os.path.join(folder, "browser")):
            options.add_argument(flag)
        options.add_argument("--ignore-certificate-errors")
        options.set_capability("acceptInsecureCerts", True)
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        driver = webdriver.Chrome(service=Service(chromedriver), options=options)
        driver.set_page_load_timeout(30)
        failures = []
        driver.get("http://127.0.0.1:%d/till/" % port)
        driver.find_element(By.LINK_TEXT, "Logos").click()
        WebDriverWait(driver, 10).until(lambda d: "No logos stored from this page." in d.page_source)

        def upload_and(button):
            for n, picture in enumerate(pictures, 1):
                driver.find_element(By.NAME, "logo%d" % n).send_keys(picture)
            click = driver.find_element(By.CSS_SELECTOR, 'button[value="%s"]' % button)
            driver.execute_script("arguments[0].scrollIntoView({block: 'center'});", click)
            click.click()

        upload_and("preview")
        WebDriverWait(driver, 10).until(lambda d: "As they will print" in d.page_source)
        shown = driver.find_elements(By.CSS_SELECTOR, "img.logo")
        sizes = [(int(i.get_attribute("naturalWidth")), int(i.get_attribute("naturalHeight")))
                 for i in shown]
        if sizes != [(64, 16), (200, 40)]:
            failures.append("the preview shows pictures of %s" % sizes)
        if job_lines(paper):
            failures.append("seeing the logos sent something to the printer")

        upload_and("store")
        WebDriverWait(driver, 10).until(lambda d: "Stored 2 logos in the printer." in d.page_source)
        os.makedirs(artifacts, exist_ok=True)
        driver.save_screenshot(os.path.join(artifacts, "printer-app-logos.png"))
        if not wait_for(lambda: len(job_lines(paper)) == 1):
            failures.append("the printer got no logos")
        expected = os.path.join(folder, "expected.bin")
        subprocess.run([logo_tool, "store", "-m", "80", "-o", expected, *pictures], check=True)
        held = os.path.join(paper, "stored-logos.bin")
        if not os.path.exists(held) or open(held, "rb").read() != open(expected, "rb").read():
            failures.append("the printer holds other bytes than halvorn-logo writes")

        receipt = os.path.join(folder, "receipt.png")
        png(receipt, 576, 16)
        tool("submit", "-d", "till", "-o", "halvorn-stored-logo=2", receipt)
        if not wait_for(lambda: len(job_lines(paper)) == 2):
            failures.append("the receipt did not print")
        else:
            commands = open(os.path.join(paper, "job-2.txt")).read()
            if "FS p 2 0" not in commands or "not stored" in commands:
                failures.append("the receipt does not print logo 2:\n" + commands)
        for failure in failures:
            print("FAIL:", failure)
        return 1 if failures else 0
    finally:
        if driver:
            driver.quit()
        for process in (server, printer):
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
        for run in ("/run", "/var/run", folder):
            try:
                os.remove(os.path.join(run, name + ".sock"))
            except OSError:
                pass
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
