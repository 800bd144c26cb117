"""The service's page in a real browser, beside a SCADA client: headless
Chromium (Debian's chromium-driver and python3-selenium) on the page of
`conveyor-plcd --http`, and an independent Modbus client (Debian's
python3-pymodbus) on its Modbus server, both on loopback. One force table
serves both: a click on the page reads back on a coil, a coil write shows
on the page as forced.

Runs under /usr/bin/python3 (Debian's modules); run as a script it exits 77
(ctest's skip) with a note where no browser or no pymodbus is here.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "host"))

from test_web_browser import start_browser  # noqa: E402  (the page suite's browser set-up)

SKIP = 77
PLCD = os.environ.get("PLCD", "")


def why_not():
    if not (PLCD and os.path.exists(PLCD)):
        return "PLCD names no conveyor-plcd program"
    try:
        import selenium  # noqa: F401
        import pymodbus  # noqa: F401
    except ImportError as e:
        return f"{e.name} is missing for {sys.executable} (Debian's python3-selenium and python3-pymodbus)"
    if not (os.environ.get("PLC_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")):
        return "no chromium on PATH (or PLC_CHROMIUM)"
    if not (os.environ.get("PLC_CHROMEDRIVER") or shutil.which("chromedriver")):
        return "no chromedriver on PATH (Debian's chromium-driver, or PLC_CHROMEDRIVER)"
    return None


@unittest.skipIf(why_not(), why_not())
class ServicePage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="plcd-browser-")
        cls.server = subprocess.Popen(
            [PLCD, "--state-dir", os.path.join(cls.folder, "state"), "--modbus", "127.0.0.1:0",
             "--http", "127.0.0.1:0"],
            cwd=cls.folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        cls.url = cls.modbus_port = None
        ready = threading.Event()

        def read():
            for line in cls.server.stderr:
                m = re.search(r"Modbus TCP listening on 127\.0\.0\.1:(\d+)", line)
                if m:
                    cls.modbus_port = int(m.group(1))
                m = re.search(r"HTTP listening on (http://\S+)", line)
                if m:
                    cls.url = m.group(1)
                    ready.set()
            ready.set()

        threading.Thread(target=read, daemon=True).start()
        if not ready.wait(30) or cls.url is None:
            cls.server.kill()
            cls.server.wait()
            raise RuntimeError("conveyor-plcd did not start")
        from pymodbus.client import ModbusTcpClient
        cls.modbus = ModbusTcpClient("127.0.0.1", port=cls.modbus_port, timeout=5)
        cls.profile = os.path.join(cls.folder, "profile")
        try:
            if not cls.modbus.connect():
                raise RuntimeError("the Modbus client cannot connect")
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
        cls.modbus.close()
        cls.server.send_signal(signal.SIGTERM)
        cls.server.wait(timeout=30)
        shutil.rmtree(cls.folder, ignore_errors=True)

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

    def test_page_and_modbus_share_one_force_table(self):
        from selenium.webdriver.common.by import By
        rows = self.browser.find_elements(By.CSS_SELECTOR, "tr[data-name]")
        self.assertEqual(len(rows), 44)
        self.assertEqual(self.button("OUTPUT_00").text, "FALSE")
        # A click on the page runs drive 1 ...
        self.button("INPUT_05").click()
        self.wait_for("return plcPage.value('OUTPUT_00') === true")
        self.assertEqual(self.button("OUTPUT_00").text, "TRUE")
        # ... and the SCADA client reads the forced input and the drive.
        coils = self.modbus.read_coils(5, 1, slave=1)
        self.assertFalse(coils.isError(), coils)
        self.assertTrue(coils.bits[0])
        drive = self.modbus.read_discrete_inputs(0, 1, slave=1)
        self.assertTrue(drive.bits[0])
        # A coil write shows on the page as forced.
        reply = self.modbus.write_coil(1, True, slave=1)
        self.assertFalse(reply.isError(), reply)
        self.wait_for("return plcPage.forced().includes('INPUT_01')")
        row = self.browser.find_element(By.CSS_SELECTOR, 'tr[data-name="INPUT_01"]')
        self.assertIn("forced", row.get_attribute("class"))
        self.wait_for("return plcPage.value('OUTPUT_00') === false")   # drive 1 now inhibited
        self.assertEqual(sorted(self.browser.execute_script("return plcPage.forced()")), ["INPUT_01", "INPUT_05"])


if __name__ == "__main__":
    reason = why_not()
    if reason:
        print(f"browser test skipped: {reason}")
        sys.exit(SKIP)
    result = unittest.main(exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)
