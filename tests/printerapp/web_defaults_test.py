#!/usr/bin/env python3
"""The printer application's web page in a real browser: change a printer's
default (the cash drawer pulse) on its defaults page, save, and see the
change in the bytes of the next job. Keeps a screenshot of the saved page.

usage: web_defaults_test.py APP ARTIFACT_DIR
Exits 77 (skipped) when Chromium, ChromeDriver or Selenium is missing."""

import os
import shutil
import sys
import tempfile
import time

import web_support

DRAWER_PULSE = b"\x1bp\x00\x40\x50"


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
    if web_support.browser_missing():
        print(web_support.SKIP_MESSAGE)
        return web_support.SKIP
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait

    folder = tempfile.mkdtemp(prefix="halvorn-web-")
    out = os.path.join(folder, "out")
    os.makedirs(out)
    server = web_support.AppServer(app, folder, "halvorn-app-web")
    driver = None
    try:
        added = server.tool("add", "-d", "receipt", "-m", "halvorn_80", "-v", "file://" + out)
        if added.returncode != 0:
            print("FAIL: add:", added.stdout, added.stderr)
            return 1

        web_support.gray_png(os.path.join(folder, "before.png"), 400, 60, range(20, 40))
        web_support.gray_png(os.path.join(folder, "after.png"), 400, 60, range(20, 40))
        server.tool("submit", "-d", "receipt", os.path.join(folder, "before.png"))
        before = wait_for_job(os.path.join(out, "before.png.prn"))

        driver = web_support.open_chromium(folder)
        driver.get("http://127.0.0.1:%d/receipt/printing" % server.port)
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

        server.tool("submit", "-d", "receipt", os.path.join(folder, "after.png"))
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
        server.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
