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
import subprocess
import sys
import tempfile
import time

import web_support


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
    if web_support.browser_missing():
        print(web_support.SKIP_MESSAGE)
        return web_support.SKIP
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    folder = tempfile.mkdtemp(prefix="halvorn-web-logos-")
    paper = os.path.join(folder, "paper")
    os.makedirs(paper)
    printer = subprocess.Popen([virtual_printer, "--port", "0", paper], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    match = re.search(r"listening on 127\.0\.0\.1:(\d+)", printer.stdout.readline())
    server = web_support.AppServer(app, folder, "halvorn-app-logos")
    driver = None
    try:
        if not match:
            print("FAIL: the virtual printer did not start")
            return 1
        added = server.tool("add", "-d", "till", "-m", "halvorn_80",
                            "-v", "socket://127.0.0.1:%s" % match.group(1))
        if added.returncode != 0:
            print("FAIL: add:", added.stdout, added.stderr)
            return 1
        pictures = [os.path.join(folder, "one.png"), os.path.join(folder, "two.png")]
        web_support.gray_png(pictures[0], 64, 16)
        web_support.gray_png(pictures[1], 200, 40)

        driver = web_support.open_chromium(folder)
        failures = []
        driver.get("http://127.0.0.1:%d/till/" % server.port)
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
        web_support.gray_png(receipt, 576, 16)
        server.tool("submit", "-d", "till", "-o", "halvorn-stored-logo=2", receipt)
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
        server.stop()
        printer.terminate()
        try:
            printer.wait(timeout=10)
        except subprocess.TimeoutExpired:
            printer.kill()
            printer.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
