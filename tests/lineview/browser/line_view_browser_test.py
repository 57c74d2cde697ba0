#!/usr/bin/python3
"""The line view in a real browser: headless chromium, driven through chromium-driver by
python3-selenium, against `hbcal-records serve` over a throwaway PostgreSQL server.

    line_view_browser_test.py HBCAL_RECORDS WEB_DIR

scripts/test runs it under pg_virtualenv with HBCAL_TEST_PG=required (CTest test
line_view_browser). Without that it is skipped (exit 77); with it, a missing browser, driver or
psql fails it. Its own database gets the server's schema (init-server), a reader role and a small
line of hand-made events whose chains the server's triggers check; serve reads it as the reader
through a TCP forwarder that the test closes to take the server away.

It checks what only a browser shows: texts from the record (a station and a serial that are
markup) shown as text on every page and the board; an event appearing on the open board without
a reload; a click on a calibration chart's point opening that unit; no console error and no
Content-Security-Policy violation on any page, and every chart drawn; the report file, opened
offline, giving the served pages' numbers; the board's status line while the record cannot be
read, and after.

Every wait is bounded (WebDriverWait, polling a condition); none is a fixed sleep.
"""
import datetime
import importlib.util
import os
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hand_line  # noqa: E402

SKIP = 77  # CTest's SKIP_RETURN_CODE for this test
SERVE_START_S = 30
LIVE_UPDATE_S = 10      # the board polls every 5 s; an event shows within this
TROUBLE_S = 20          # the status line says so within this, and clears within it once it is back
PAGE_S = 20
SERVE_STATUS = None  # how serve ended
SERVE_LOG = []       # what it said on its standard error

STATION_IMG = "<img src=x onerror=alert(1)>"
STATION_SCRIPT = "<script>alert(2)</script>"
SERIAL_IMG = "<img src=x onerror=alert(1)>"
SERIAL_SCRIPT = "<script>alert(2)</script>"
STATION_PLAIN = "line2-bench1"
LIVE_SERIAL = "QH2612LIVE0001"

# Injected before each document's own scripts: every CSP violation the page meets, and any call
# of alert() (a markup text that ran would call it), kept on window for the test to read.
WATCH_SCRIPT = """
window.__csp = [];
document.addEventListener('securitypolicyviolation', (e) => {
  window.__csp.push(e.violatedDirective + ' ' + e.blockedURI + ' ' + (e.sourceFile || '') + ':' + e.lineNumber);
});
const hbcalNativeAlert = window.alert;
window.alert = function (message) { window.__hit = String(message); return hbcalNativeAlert.call(window, message); };
"""

CHARTS_DRAWN = """
const canvases = Array.from(document.querySelectorAll('canvas'));
if (document.readyState !== 'complete') return null;
if (canvases.length > 0 && typeof Chart === 'undefined') return null;
return {count: canvases.length, missing: canvases.filter((c) => !Chart.getChart(c)).map((c) => c.id)};
"""

TABLES = """
const root = arguments[0] ? document.getElementById(arguments[0]) : document;
return Array.from(root.querySelectorAll('table')).map((t) => ({
  caption: t.caption ? t.caption.textContent : '',
  heads: Array.from(t.tHead ? t.tHead.rows[0].cells : []).map((c) => c.textContent),
  rows: Array.from(t.tBodies[0].rows).map((r) => Array.from(r.cells).map((c) => c.textContent)),
}));
"""

# Every script element is the view's own: Chart.js, line.js and the figures' JSON block.
FOREIGN_SCRIPTS = """
const served = location.protocol !== 'file:';
return Array.from(document.scripts).filter((s) => {
  if (s.type === 'application/json') return s.id !== 'figures';
  if (served) return !(s.src.endsWith('/static/chart.min.js') || s.src.endsWith('/static/line.js'));
  return s.src !== '';
}).map((s) => s.outerHTML.slice(0, 80)).concat(
  document.scripts.length === 3 ? [] : ['scripts: ' + document.scripts.length]);
"""


def utc_minute(ms):
    return datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%MZ")


def prerequisites():
    """What is missing to run; empty when all is there."""
    missing = []
    for program in ("psql", "chromium", "chromedriver"):
        if shutil.which(program) is None:
            missing.append(program)
    if importlib.util.find_spec("selenium") is None:
        missing.append("python3-selenium")
    return missing


class Forwarder:
    """A TCP forwarder between serve and the records server: stopped, the server is gone for
    serve (new connections refused, open ones cut); started again on the same port, it is back."""

    def __init__(self, target):
        self.target = target
        self.port = 0
        self.listener = None
        self.connections = []
        self.lock = threading.Lock()
        self.thread = None

    def start(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", self.port))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._accept, args=(self.listener,), daemon=True)
        self.thread.start()

    def stop(self):
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        self.thread.join(5)
        with self.lock:
            for c in self.connections:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                c.close()
            self.connections.clear()

    def _accept(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(self.target, timeout=5)
            except OSError:
                client.close()
                continue
            with self.lock:
                self.connections += [client, upstream]
            threading.Thread(target=self._pump, args=(client, upstream), daemon=True).start()

    @staticmethod
    def _pump(a, b):
        selector = selectors.DefaultSelector()
        selector.register(a, selectors.EVENT_READ, b)
        selector.register(b, selectors.EVENT_READ, a)
        try:
            while True:
                for key, _ in selector.select():
                    data = key.fileobj.recv(65536)
                    if not data:
                        return
                    key.data.sendall(data)
        except (OSError, ValueError):
            return
        finally:
            selector.close()
            for s in (a, b):
                try:
                    s.close()
                except OSError:
                    pass


class Line:
    """The hand-made line: three benches, one named by a text that is markup, another by one
    that is a script, over the last three days; its serials, two of them markup too. The
    handbrake's trigger keeps about 60 for the first 25 saves (the control limits' baseline) and
    then drifts up, the last save (SERIAL_IMG's, at STATION_SCRIPT) far beyond the limit."""

    def __init__(self, now_ms):
        self.benches = {s: hand_line.Bench(s, first_ms=now_ms - 4 * 86_400_000)
                        for s in (STATION_PLAIN, STATION_IMG, STATION_SCRIPT)}
        self.events = []
        stations = [STATION_PLAIN, STATION_IMG, STATION_PLAIN, STATION_SCRIPT, STATION_PLAIN]
        noise = [0, 1, -1, 2, -2, 1, 0, -1, 1, 0, 2, -1, 0, 1, -2, 0, 1, -1, 0, 2, -1, 1, 0, -1, 1]
        drift = [61, 62, 63, 63, 64]
        runs = 31
        first = now_ms - 3 * 86_400_000
        step = (3 * 86_400_000 - 20 * 60_000) // (runs - 1)
        for i in range(runs):
            station = stations[i % len(stations)]
            serial = "QH26120%07d" % (i + 1)
            trigger = 60 + noise[i] if i < len(noise) else drift[i - len(noise)] if i < runs - 1 else 70
            run = hand_line.Run(serial, trigger=trigger)
            if i % 7 == 3:
                run.sequential = "fail"
            elif i % 9 == 4:
                run.handbrake = "fail"
            elif i == 13:
                run.handbrake = "incomplete"
            if i == 10:  # the retest of the unit that failed at run 4
                run.serial = "QH26120%07d" % 4
            if i == runs - 1:
                station, run.serial = STATION_SCRIPT, SERIAL_IMG
            if i == runs - 2:
                station, run.serial = STATION_IMG, SERIAL_SCRIPT
            self.events += hand_line.run_events(self.benches[station], run, first + i * step)
        self.last_event_ms = max(e["time_ms"] for e in self.events)


class LineViewInABrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        cls.work = tempfile.mkdtemp(prefix="hbcal-line-browser-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        cls.database = "hbcal_browser_%d" % os.getpid()
        cls.reader = "hbcal_browser_reader_%d" % os.getpid()
        cls.password = password = hand_line.secrets.token_hex(16)
        env = dict(os.environ, TZ="UTC")
        cls.addClassCleanup(hand_line.drop_server, cls.database, [cls.reader])
        hand_line.make_server(RECORDS, cls.database, cls.reader, password, env)
        cls.now_ms = int(time.time() * 1000)
        cls.line = Line(cls.now_ms)
        hand_line.psql(cls.database, hand_line.insert_sql(cls.line.events))

        cls.forwarder = Forwarder((os.environ.get("PGHOST", "localhost"), int(os.environ.get("PGPORT", "5432"))))
        cls.forwarder.start()
        cls.addClassCleanup(cls.forwarder.stop)
        url = "postgresql://%s@127.0.0.1:%d/%s?sslmode=disable&connect_timeout=3" % (
            cls.reader, cls.forwarder.port, cls.database)
        serve_env = dict(env, HBCAL_WEB_DIR=WEB_DIR, PGPASSWORD=password, XDG_CONFIG_HOME=cls.work)
        cls.serve_log = open(os.path.join(cls.work, "serve.log"), "w+")
        cls.addClassCleanup(cls.serve_log.close)
        cls.serve = subprocess.Popen([RECORDS, "--server", url, "serve", "--listen", "127.0.0.1:0"], env=serve_env,
                                     stdout=subprocess.DEVNULL, stderr=cls.serve_log)
        cls.addClassCleanup(cls.stop_serve)
        cls.base = cls.wait_for_address()

        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium")
        for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                         "--window-size=1280,1000", "--lang=en-US", "--user-data-dir=" + cls.work + "/profile"):
            options.add_argument(argument)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        cls.driver = webdriver.Chrome(service=Service(executable_path=shutil.which("chromedriver")), options=options)
        cls.addClassCleanup(cls.driver.quit)
        cls.driver.set_page_load_timeout(PAGE_S)
        cls.driver.set_script_timeout(PAGE_S)
        cls.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH_SCRIPT})

    @classmethod
    def wait_for_address(cls):
        prefix = "hbcal-records: the line view is at "
        deadline = time.monotonic() + SERVE_START_S
        while time.monotonic() < deadline:
            cls.serve_log.seek(0)
            for line in cls.serve_log.read().splitlines():
                if line.startswith(prefix):
                    return line[len(prefix):].rstrip("/")
            if cls.serve.poll() is not None:
                break
            time.sleep(0.05)
        cls.serve_log.seek(0)
        raise RuntimeError("serve did not say where it listens: " + cls.serve_log.read())

    @classmethod
    def stop_serve(cls):
        """Ends serve as a service manager does; how it ended is kept for main()."""
        if cls.serve.poll() is None:
            cls.serve.send_signal(signal.SIGTERM)
        global SERVE_STATUS
        SERVE_STATUS = cls.serve.wait(30)
        cls.serve_log.seek(0)
        SERVE_LOG[:] = [cls.serve_log.read()]

    # What the browser saw --------------------------------------------------------------------------------

    def open(self, path):
        """Loads a page of the service (or a file:// address) and waits for its charts."""
        self.driver.get(path if "://" in path else self.base + path)
        return self.charts_drawn(path)

    def charts_drawn(self, what):
        from selenium.webdriver.support.ui import WebDriverWait
        state = WebDriverWait(self.driver, PAGE_S, poll_frequency=0.1).until(
            lambda d: (lambda s: s if s and not s["missing"] else None)(d.execute_script(CHARTS_DRAWN)),
            "the charts of %s were not all drawn" % what)
        return state["count"]

    def problems(self, allowed=()):
        """The console's errors and the CSP violations since the last look, less those allowed."""
        found = []
        for entry in self.driver.get_log("browser"):
            text = entry["message"]
            if any(a in text for a in allowed):
                continue
            if entry["level"] == "SEVERE" or "Content Security Policy" in text or "Content-Security-Policy" in text:
                found.append("console %s: %s" % (entry["level"], text))
        found += ["CSP violation: " + v for v in self.driver.execute_script("return window.__csp || []")]
        return found

    def assert_clean(self, what, allowed=()):
        self.assertEqual([], self.problems(allowed), "on " + what)
        self.assert_nothing_ran(what)

    def assert_nothing_ran(self, what):
        """No text from the record became markup or ran: no alert, no element of its making."""
        from selenium.common.exceptions import NoAlertPresentException
        try:
            alert = self.driver.switch_to.alert
            text = alert.text
            alert.dismiss()
            self.fail("an alert opened on %s: %s" % (what, text))
        except NoAlertPresentException:
            pass
        self.assertIsNone(self.driver.execute_script("return window.__hit"), "alert() was called on " + what)
        self.assertEqual(0, self.driver.execute_script("return document.querySelectorAll('img, iframe, object').length"),
                         "an element made of the record's text on " + what)
        self.assertEqual([], self.driver.execute_script(FOREIGN_SCRIPTS), "scripts that are not the view's on " + what)

    def tiles(self):
        return self.driver.execute_script("""
          return Array.from(document.querySelectorAll('#tiles .tile')).map((t) => ({
            station: t.querySelector('h2').textContent,
            serial: t.querySelector('.serial').textContent,
            href: t.querySelector('.serial a') ? t.querySelector('.serial a').getAttribute('href') : null,
            state: t.className, result: t.querySelector('.result').textContent}));""")

    def tables(self, within=None):
        """The tables by caption: of the page, or of the element of that id."""
        return {t["caption"]: t for t in self.driver.execute_script(TABLES, within)}

    def status(self):
        return self.driver.execute_script("const s = document.getElementById('status'); return [s.textContent, s.className];")

    def wait(self, seconds, condition, message):
        from selenium.webdriver.support.ui import WebDriverWait
        return WebDriverWait(self.driver, seconds, poll_frequency=0.2).until(lambda d: condition(), message)

    # The checks, in order: each later one changes the record or the server -------------------------------

    def test_1_board_shows_each_bench_with_the_record_texts_as_text(self):
        self.open("/")
        tiles = {t["station"]: t for t in self.tiles()}
        self.assertEqual({STATION_PLAIN, STATION_IMG, STATION_SCRIPT}, set(tiles))
        self.assertEqual(SERIAL_SCRIPT, tiles[STATION_IMG]["serial"])
        self.assertEqual(SERIAL_IMG, tiles[STATION_SCRIPT]["serial"])
        for tile in tiles.values():
            self.assertEqual("/unit/" + tile["serial"], urllib.parse.unquote(tile["href"]))
        self.assertEqual("pass", tiles[STATION_SCRIPT]["result"])
        self.assert_clean("the board")

    def test_2_every_page_draws_its_charts_without_errors(self):
        unit = "/unit/" + urllib.parse.quote(SERIAL_SCRIPT, safe="")
        expected = {"/": 0, "/yield": 3, "/failures": 2, "/benches": 0, unit: 0}
        for path, canvases in expected.items():
            self.assertEqual(canvases, self.open(path), "the canvases of " + path)
            self.assert_clean(path)
        self.assertEqual("Unit " + SERIAL_SCRIPT, self.driver.find_element("css selector", "h1").text)
        canvases = self.open("/calibration")
        self.assertEqual(3 * 7, canvases, "an individuals, a moving-range chart and a histogram per value")
        self.assert_clean("/calibration")
        hits = self.tables("handbrake_trigger")["Points that break a Western Electric rule"]["rows"]
        self.assertIn(SERIAL_IMG, [row[3] for row in hits], "the save far beyond the limit is a hit")

    def test_3_a_click_on_a_calibration_point_opens_its_unit(self):
        from selenium.webdriver.common.action_chains import ActionChains
        self.open("/calibration")
        canvas = self.driver.find_element("id", "i-handbrake_trigger")
        self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'});", canvas)
        point = self.driver.execute_script("""
          const chart = Chart.getChart(arguments[0]);
          const links = chart.data.datasets[0].links;
          const i = links.lastIndexOf(arguments[1]);
          const p = chart.getDatasetMeta(0).data[i];
          const box = arguments[0].getBoundingClientRect();
          return {i: i, x: p.x, y: p.y, width: box.width, height: box.height};""", canvas, SERIAL_IMG)
        self.assertGreaterEqual(point["i"], 0, "the unit's save is on the chart")
        ActionChains(self.driver).move_to_element_with_offset(
            canvas, int(point["x"] - point["width"] / 2), int(point["y"] - point["height"] / 2)).click().perform()
        self.wait(PAGE_S, lambda: urllib.parse.urlparse(self.driver.current_url).path.startswith("/unit/"),
                  "the click opened no unit page")
        self.charts_drawn("the unit page")
        self.assertEqual("/unit/" + SERIAL_IMG, urllib.parse.unquote(urllib.parse.urlparse(self.driver.current_url).path))
        self.assertEqual("Unit " + SERIAL_IMG, self.driver.find_element("css selector", "h1").text)
        self.assert_clean("the unit page a click opened")

    def test_4_the_report_offline_gives_the_served_figures(self):
        since = utc_minute(self.now_ms - 4 * 86_400_000)
        until = utc_minute(self.now_ms - 60_000)
        self.assertLess(self.line.last_event_ms, self.now_ms - 60_000)
        report = os.path.join(self.work, "report.html")
        url = "postgresql://%s@%s:%s/%s?sslmode=disable" % (
            self.reader, os.environ.get("PGHOST", "localhost"), os.environ.get("PGPORT", "5432"), self.database)
        done = subprocess.run([RECORDS, "--server", url, "report", "--since", since, "--until", until, "--output", report],
                              env=dict(os.environ, TZ="UTC", HBCAL_WEB_DIR=WEB_DIR, PGPASSWORD=self.password,
                                       XDG_CONFIG_HOME=self.work),
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(0, done.returncode, done.stderr)

        query = "?" + urllib.parse.urlencode({"since": since, "until": until})
        served = {}
        for page in ("/yield", "/failures"):
            self.open(page + query)
            self.assert_clean(page + query)
            served.update(self.tables())

        self.driver.execute_cdp_cmd("Network.enable", {})
        self.driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
            "offline": True, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})
        try:
            canvases = self.open("file://" + report)
            self.assert_clean("the report")
            offline = self.tables()
        finally:
            self.driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
                "offline": False, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})
        self.assertEqual(3 + 2 + 3 * 7, canvases, "the yield's, the failures' and every calibration value's charts")
        for caption in ("By day", "By bench", "Failures by cause", "Failures by bench"):
            self.assertIn(caption, served)
            self.assertIn(caption, offline)
            self.assertEqual(served[caption], offline[caption], caption)
        self.assertGreater(len(served["Failures by cause"]["rows"]), 1)
        self.assertIn(STATION_IMG, [row[0] for row in offline["By bench"]["rows"]])

    def test_5_an_event_appears_on_the_open_board_without_a_reload(self):
        self.open("/")
        self.driver.execute_script("window.__stillThisPage = 'yes';")
        bench = self.line.benches[STATION_PLAIN]
        start = int(time.time() * 1000)
        live = hand_line.Run(LIVE_SERIAL, ended=False, handbrake=None)
        events = hand_line.run_events(bench, live, start)  # read, saved, tested: the unit is still on the bench
        hand_line.psql(self.database, hand_line.insert_sql(events))

        def live_tile():
            return [t for t in self.tiles() if t["station"] == STATION_PLAIN and t["serial"] == LIVE_SERIAL]
        tile = self.wait(LIVE_UPDATE_S, live_tile, "the new run did not appear on the board within %d s" % LIVE_UPDATE_S)
        self.assertIn("connected", tile[0]["state"])
        self.assertEqual("yes", self.driver.execute_script("return window.__stillThisPage"), "the board was reloaded")
        tiles = {t["station"]: t for t in self.tiles()}
        self.assertEqual({STATION_PLAIN, STATION_IMG, STATION_SCRIPT}, set(tiles), "the tiles line.js drew")
        self.assertEqual(SERIAL_SCRIPT, tiles[STATION_IMG]["serial"])
        self.assertEqual(SERIAL_IMG, tiles[STATION_SCRIPT]["serial"])
        self.assert_clean("the board, redrawn")

    def test_6_the_board_says_when_the_record_cannot_be_read(self):
        self.open("/")
        self.driver.execute_script("window.__stillThisPage = 'yes';")
        self.assertEqual(["", ""], self.status())
        self.forwarder.stop()
        try:
            trouble = self.wait(TROUBLE_S, lambda: (lambda s: s if s[0] else None)(self.status()),
                                "the status line said nothing while the server was away")
        finally:
            self.forwarder.start()
        self.assertIn("record cannot be read", trouble[0])
        self.assertEqual("trouble", trouble[1])
        self.wait(TROUBLE_S, lambda: self.status() == ["", ""], "the status line did not clear once the server was back")
        self.assertEqual("yes", self.driver.execute_script("return window.__stillThisPage"), "the board was reloaded")
        # The polls that met the server away were answered 503, which the browser logs; nothing else.
        self.assert_clean("the board, after the server came back", allowed=("/api/board - Failed to load resource: "
                                                                           "the server responded with a status of 503",))


def main():
    global RECORDS, WEB_DIR
    if len(sys.argv) != 3:
        print("usage: line_view_browser_test.py HBCAL_RECORDS WEB_DIR", file=sys.stderr)
        return 2
    RECORDS, WEB_DIR = sys.argv[1], sys.argv[2]
    if os.environ.get("HBCAL_TEST_PG") != "required":
        print("skipped: no PostgreSQL server for this run: scripts/test runs this test under pg_virtualenv with "
              "HBCAL_TEST_PG=required")
        return SKIP
    missing = prerequisites()
    if missing:
        print("FAILED: HBCAL_TEST_PG=required, but the browser test needs %s (scripts/install-deps installs them)"
              % ", ".join(missing), file=sys.stderr)
        return 1
    suite = unittest.TestLoader().loadTestsFromTestCase(LineViewInABrowser)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    if result.wasSuccessful() and SERVE_STATUS != 0:
        print("FAILED: serve did not stop cleanly on SIGTERM (status %s):\n%s" % (SERVE_STATUS, "".join(SERVE_LOG)),
              file=sys.stderr)
        return 1
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception:  # noqa: BLE001 (set-up outside the test case: say what broke)
        traceback.print_exc()
        sys.exit(1)
