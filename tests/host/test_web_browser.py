"""plc web's page in a real browser: headless Chromium driven by
chromium-driver through Selenium (Debian's python3-selenium, so this runs
under /usr/bin/python3).

Run as a script it exits 77 (ctest's skip) with a note when no browser can
run here. PLC_WEB_CLICKS=N also times N clicks of INPUT_05 to the change of
OUTPUT_00 on the page and prints the median. The screenshot goes to
PLC_ARTEFACTS (default: the current folder) as web_page.png.
"""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

from helpers import host_command, host_env, library_path, vars_path

SKIP = 77
LIB = library_path()
ARTEFACTS = os.environ.get("PLC_ARTEFACTS") or os.getcwd()
CHROMIUM_FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--window-size=1400,1000"]


def why_not():
    """None when a browser can run, else the reason."""
    if not LIB:
        return "the library is not built"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return f"no selenium for {sys.executable} (Debian's python3-selenium, run with /usr/bin/python3)"
    if not (os.environ.get("PLC_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")):
        return "no chromium on PATH (or PLC_CHROMIUM)"
    if not (os.environ.get("PLC_CHROMEDRIVER") or shutil.which("chromedriver")):
        return "no chromedriver on PATH (Debian's chromium-driver, or PLC_CHROMEDRIVER)"
    return None


def start_browser(profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    options = Options()
    for flag in CHROMIUM_FLAGS + [f"--user-data-dir={profile}"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")   # Chromium's sandbox refuses to run as root
    options.binary_location = (os.environ.get("PLC_CHROMIUM") or shutil.which("chromium")
                               or shutil.which("chromium-browser"))
    service = Service(os.environ.get("PLC_CHROMEDRIVER") or shutil.which("chromedriver"))
    return webdriver.Chrome(service=service, options=options)


@unittest.skipIf(why_not(), why_not())
class Page(unittest.TestCase):
    ENV = {}

    @classmethod
    def setUpClass(cls):
        env = host_env()
        env.update(cls.ENV)
        # Simulated time, paced at the scan period: the lamp's timer then
        # counts cycles, not a wall clock that a loaded machine makes the
        # scan fall behind, so a flash is exactly 52 cycles.
        cls.server = subprocess.Popen(host_command("web", "--sim", "--lib", LIB, "--vars", vars_path(), "--port", "0"),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
        cls.url = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and cls.url is None:
            line = cls.server.stderr.readline()
            m = re.search(r"serving (http://\S+)", line)
            if m:
                cls.url = m.group(1)
            elif not line and cls.server.poll() is not None:
                break
        if cls.url is None:
            cls.server.kill()
            raise RuntimeError("plc web did not start")
        cls.profile = tempfile.mkdtemp(prefix="plc-web-browser-")
        try:
            cls.browser = start_browser(cls.profile)
        except Exception:
            cls.server.kill()
            cls.server.wait()
            raise
        cls.browser.get(cls.url)
        cls.wait_for(cls, "return plcPage.state().connected && plcPage.state().cycle !== null")

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.server.terminate()
        cls.server.communicate(timeout=20)
        shutil.rmtree(cls.profile, ignore_errors=True)

    def wait_for(self, script, timeout=10.0):
        """Polls the page until script returns a true value; bounded."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.browser.execute_script(script)
            if got:
                return got
            if time.monotonic() > deadline:
                raise AssertionError(f"the page never met: {script}")
            time.sleep(0.02)

    def button(self, name):
        from selenium.webdriver.common.by import By
        return self.browser.find_element(By.CSS_SELECTOR, f'button.bool[data-name="{name}"]')

    def test_1_a_click_on_input_05_runs_drive_1(self):
        self.assertEqual(self.button("OUTPUT_00").text, "FALSE")
        before = self.browser.execute_script("return plcPage.changes('OUTPUT_00')")
        self.button("INPUT_05").click()
        self.wait_for("return plcPage.value('OUTPUT_00') === true")
        self.assertEqual(self.button("OUTPUT_00").text, "TRUE")
        self.assertIn("true", self.button("OUTPUT_00").get_attribute("class"))
        # The output changed once, to TRUE: no flicker on the way.
        self.assertEqual(self.browser.execute_script("return plcPage.changes('OUTPUT_00')"), before + 1)
        self.assertEqual(self.browser.execute_script("return plcPage.forced()"), ["INPUT_05"])
        row = self.browser.find_element("css selector", 'tr[data-name="INPUT_05"]')
        self.assertIn("forced", row.get_attribute("class"))

    def test_2_forcing_input_01_flashes_lamp_1_in_the_trend(self):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.keys import Keys
        self.assertIn("OUTPUT_02", self.browser.execute_script("return plcPage.trended()"))
        field = self.browser.find_element(By.CSS_SELECTOR, 'tr[data-name="INPUT_01"] input.literal')
        field.send_keys("TRUE", Keys.ENTER)
        self.wait_for("return plcPage.value('INPUT_01') === true")
        start = self.browser.execute_script("return plcPage.state().cycle")
        # Lamp 1 flashes: 1.04 s on, 1.04 s off, drawn from the page's own series.
        rises = self.wait_for(f"""
            const s = plcPage.series('OUTPUT_02').filter(p => p[0] > {start});
            const r = s.filter((p, k) => p[1] === true && k > 0 && s[k - 1][1] === false).map(p => p[0]);
            return r.length >= 2 ? r : null;""", timeout=12)
        self.assertAlmostEqual(rises[1] - rises[0], 104, delta=3)   # cycles of 20 ms
        time.sleep(0.3)   # a few more frames drawn
        shot = os.path.join(ARTEFACTS, "web_page.png")
        self.browser.save_screenshot(shot)
        self.assertGreater(os.path.getsize(shot), 10_000)
        print(f"\nscreenshot: {shot}", file=sys.stderr)

    def test_3_click_to_change_latency(self):
        """A figure, not a check: clicks of INPUT_05 to OUTPUT_00 on the page."""
        from selenium.webdriver.common.by import By
        if self.browser.execute_script("return plcPage.value('INPUT_01')"):
            self.button("INPUT_01").click()
        self.wait_for("return plcPage.value('INPUT_01') === false")
        self.browser.find_element(By.ID, "release-all").click()
        self.wait_for("return plcPage.forced().length === 0")
        n = int(os.environ.get("PLC_WEB_CLICKS", "5"))
        times = self.browser.execute_async_script("""
            const n = arguments[0], done = arguments[arguments.length - 1];
            const out = document.querySelector('button.bool[data-name="OUTPUT_00"]');
            const input = document.querySelector('button.bool[data-name="INPUT_05"]');
            const times = [];
            let t0 = 0, want = null;
            new MutationObserver(() => {
              if (want === null || out.textContent !== want) return;
              times.push(performance.now() - t0); want = null;
              if (times.length === n) { done(times); return; }
              setTimeout(click, 60 + Math.random() * 40);
            }).observe(out, {childList: true, characterData: true, subtree: true});
            function click() { want = out.textContent === 'TRUE' ? 'FALSE' : 'TRUE'; t0 = performance.now(); input.click(); }
            click();""", n)
        self.assertEqual(len(times), n)
        print(f"\nclick to OUTPUT_00 on the page: median {statistics.median(times):.1f} ms over {n} clicks "
              f"(min {min(times):.1f}, max {max(times):.1f})", file=sys.stderr)


    def test_4_a_release_marks_what_it_leaves_and_restore_puts_it_back(self):
        from selenium.webdriver.common.by import By
        self.browser.find_element(By.ID, "release-all").click()
        self.wait_for("return plcPage.forced().length === 0 && plcPage.held().length === 0")
        for name in ("INPUT_05", "INPUT_01"):
            self.button(name).click()
            self.wait_for(f"return plcPage.value('{name}') === true")
        self.browser.find_element(By.ID, "release-keep").click()
        # The message comes with the reply, which follows the page's frame of
        # the release's cycle: wait for both.
        self.wait_for("return plcPage.forced().length === 0 && plcPage.message().includes('values held')")
        # Both inputs keep TRUE: marked held, not forced, in the table and on drive 1's card.
        self.assertEqual(sorted(self.browser.execute_script("return plcPage.held()")), ["INPUT_01", "INPUT_05"])
        self.assertIn("2 values held: ", self.browser.execute_script("return plcPage.message()"))
        row = self.browser.find_element(By.CSS_SELECTOR, 'tr[data-name="INPUT_05"]')
        self.assertEqual(row.get_attribute("class"), "held")
        self.assertIn("before its force it was FALSE", row.get_attribute("title"))
        card = self.browser.find_element(By.CSS_SELECTOR, '#drives span[data-signal="INPUT_01"]')
        self.assertIn("held", card.get_attribute("class"))
        self.assertEqual(self.button("INPUT_05").text, "TRUE")
        # Release all (the default) restores: both back to FALSE, nothing held.
        self.browser.find_element(By.ID, "release-all").click()
        # The reply, which the message shows, comes once the page's frame of the
        # restoring cycle went out: the values may show before it.
        self.wait_for("return plcPage.held().length === 0 && plcPage.value('INPUT_05') === false"
                      " && plcPage.message().includes('restored')")
        self.assertEqual(self.browser.execute_script("return plcPage.value('INPUT_01')"), False)
        self.assertEqual(row.get_attribute("class"), "")

    def test_5_at_1280_pixels_nothing_is_clipped(self):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.keys import Keys
        field = self.browser.find_element(By.CSS_SELECTOR, 'tr[data-name="INPUT_06"] input.literal')
        field.send_keys("TRU", Keys.ENTER)
        self.wait_for("return plcPage.message().includes('malformed literal')")
        self.button("INPUT_06").click()   # a success clears the error; a forced row shows its buttons
        self.wait_for("return plcPage.forced().includes('INPUT_06')")
        self.wait_for("return plcPage.message() === ''")
        self.browser.set_window_size(1280, 900)
        try:
            time.sleep(0.3)   # a few frames drawn at the new size
            shot = os.path.join(ARTEFACTS, "web_page_1280.png")
            self.browser.save_screenshot(shot)
            print(f"\nscreenshot: {shot}", file=sys.stderr)
            panel = self.browser.find_element(By.ID, "variables-panel")
            widths = self.browser.execute_script(
                "const p = arguments[0]; return [p.scrollWidth, p.clientWidth];", panel)
            self.assertLessEqual(widths[0], widths[1], "the variable table scrolls sideways")
            page = self.browser.execute_script(
                "return [document.documentElement.scrollWidth, document.documentElement.clientWidth];")
            self.assertLessEqual(page[0], page[1], "the page scrolls sideways")
            # Each variable says what it does; a moment on the clock reads as a date and time.
            desc = self.browser.find_element(By.CSS_SELECTOR, 'tr[data-name="INPUT_06"] td.name .desc')
            self.assertTrue(desc.text.startswith("run request 2"), desc.text)
            self.assertRegex(self.browser.execute_script("return plcPage.text('BLINK_TIMER.T_NOW')"),
                             r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$")
            field = self.browser.find_element(By.CSS_SELECTOR, 'tr[data-name="INPUT_06"] input.literal')
            self.assertEqual(field.get_attribute("placeholder"), "type a value")
            box = self.browser.execute_script("""
                const r = arguments[0].getBoundingClientRect(), p = arguments[1].getBoundingClientRect();
                return [r.right, p.right];""", field, panel)
            self.assertLessEqual(box[0], box[1])
        finally:
            self.browser.set_window_size(1400, 1000)
            self.browser.find_element(By.ID, "release-all").click()
            self.wait_for("return plcPage.forced().length === 0")


class PageWithToken(Page):
    """The same page where a token is required, as on any address but
    loopback: the address with the token is opened once, and the page's own
    requests (its script, its stream, its POSTs) carry it from then on."""

    ENV = {"PLC_WEB_TOKEN": "browser-token-0123456789abcdef"}

    def test_1_a_click_on_input_05_runs_drive_1(self):
        self.assertIn("?token=", self.url)
        self.assertNotIn("token", self.browser.current_url)   # kept out of the address bar
        super().test_1_a_click_on_input_05_runs_drive_1()

    test_2_forcing_input_01_flashes_lamp_1_in_the_trend = None
    test_3_click_to_change_latency = None
    test_4_a_release_marks_what_it_leaves_and_restore_puts_it_back = None
    test_5_at_1280_pixels_nothing_is_clipped = None


if __name__ == "__main__":
    reason = why_not()
    if reason:
        print(f"browser test skipped: {reason}")
        sys.exit(SKIP)
    result = unittest.main(exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)
