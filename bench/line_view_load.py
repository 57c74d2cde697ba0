#!/usr/bin/python3
"""The line view under load, over the line line_bench made (database hbcal_line):

- a page load to its charts drawn, in headless chromium (median of 5 per page);
- 50 boards refreshing every 5 s for a minute: the service's share of a core, and the database's
  transactions per 5 s interval (pg_stat_database, less the two this script's reads make).

Figures for people: nothing passes or fails on them. Run by scripts/bench --line under the same
throwaway server as line_bench; needs hbcal-records (argv[1]) and HBCAL_WEB_DIR.
"""
import os
import re
import statistics
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

BOARDS = 50
REFRESH_S = 5
LOAD_S = 60
PAGES = ["/", "/yield?since=2026-12-08Z&until=2026-12-15Z", "/failures?since=2026-12-08Z&until=2026-12-15Z",
         "/calibration?since=2026-12-08Z&until=2026-12-15Z"]
URL = "postgresql:///hbcal_line?sslmode=disable"


def start_serve(program):
    serve = subprocess.Popen([program, "--server", URL, "serve", "--listen", "127.0.0.1:0"],
                             stderr=subprocess.PIPE, text=True)
    line = serve.stderr.readline()
    found = re.search(r"http://(127\.0\.0\.1:\d+)/", line)
    if not found:
        serve.kill()
        raise SystemExit("serve did not start: " + line)
    return serve, "http://" + found.group(1)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def transactions():
    out = subprocess.run(["psql", "-d", "hbcal_line", "-Atc",
                          "SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = 'hbcal_line'"],
                         capture_output=True, text=True, check=True)
    return int(out.stdout.strip())


def page_loads(base):
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.support.ui import WebDriverWait
    except ImportError:
        print("page loads: python3-selenium is missing")
        return
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1400,1000"):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(executable_path="/usr/bin/chromedriver"), options=options)
    try:
        for page in PAGES:
            times = []
            for _ in range(5):
                start = time.monotonic()
                driver.get(base + page)
                WebDriverWait(driver, 60).until(
                    lambda d: d.execute_script("return document.body.dataset.drawn !== undefined"))
                times.append(time.monotonic() - start)
            print(f"page load to charts drawn {page}: median {statistics.median(times) * 1000:.0f} ms")
    finally:
        driver.quit()


def boards(base, serve_pid):
    stop = time.monotonic() + LOAD_S
    answers = {"200": 0, "304": 0, "other": 0}
    lock = threading.Lock()

    def board(offset):
        etag = None
        time.sleep(offset)
        while time.monotonic() < stop:
            request = urllib.request.Request(base + "/api/board", headers={"If-None-Match": etag} if etag else {})
            try:
                with urllib.request.urlopen(request, timeout=10) as response:
                    response.read()
                    etag = response.headers.get("ETag")
                    key = "200"
            except urllib.error.HTTPError as e:
                key = "304" if e.code == 304 else "other"
            except OSError:
                key = "other"
            with lock:
                answers[key] += 1
            time.sleep(REFRESH_S)

    cpu0, xact0, wall0 = cpu_seconds(serve_pid), transactions(), time.monotonic()
    threads = [threading.Thread(target=board, args=(i * REFRESH_S / BOARDS,)) for i in range(BOARDS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    cpu1, xact1, wall1 = cpu_seconds(serve_pid), transactions(), time.monotonic()
    intervals = (wall1 - wall0) / REFRESH_S
    print(f"{BOARDS} boards every {REFRESH_S} s for {wall1 - wall0:.0f} s: answers {answers}; "
          f"service {100 * (cpu1 - cpu0) / (wall1 - wall0):.1f} % of a core; "
          f"database {(xact1 - xact0 - 2) / intervals:.1f} transactions per {REFRESH_S} s")


def main():
    serve, base = start_serve(sys.argv[1])
    try:
        page_loads(base)
        boards(base, serve.pid)
    finally:
        serve.terminate()
        serve.wait(timeout=10)


if __name__ == "__main__":
    main()
