"""The setup page in a real browser: headless Chromium driven through chromium-driver."""

import configparser
import os
import re
import tempfile
import unittest

import requests
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from alpaca_rig import Rig

PAGE = "/setup/v1/telescope/0/setup"
# Every wait on the page: its script reads the status every 2 s; a loaded machine gets room.
PAGE_LIMIT = 60
# The picture's hour-angle axis (the page's own figures): x = AXIS_LEFT + (h + 12) / 24 * AXIS_WIDTH.
AXIS_LEFT = 30.0
AXIS_WIDTH = 600.0


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = os.environ.get("TARVION_CHROMIUM", "/usr/bin/chromium")
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}"):
        options.add_argument(flag)
    # Chromium's sandbox refuses to run as root; anyone else keeps it.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    service = Service(os.environ.get("TARVION_CHROMEDRIVER", "/usr/bin/chromedriver"))
    return webdriver.Chrome(service=service, options=options)


def stored(path):
    settings = configparser.ConfigParser()
    settings.optionxform = str
    settings.read(path)
    return settings


class SetupPageTest(unittest.TestCase):
    def setUp(self):
        self.rig = Rig()
        self.addCleanup(self.rig.stop)
        self.profile = tempfile.TemporaryDirectory()
        self.addCleanup(self.profile.cleanup)
        self.driver = browser(self.profile.name)
        self.addCleanup(self.driver.quit)
        self.driver.set_page_load_timeout(60)

    def submit(self, button):
        old = self.driver.find_element(By.TAG_NAME, "html")
        self.driver.find_element(By.ID, button).click()
        def replaced(driver):
            # While the new page commits, ChromeDriver may answer for the old element with an error
            # other than "stale" ("node does not belong to the document"): the page is gone either way.
            try:
                old.is_enabled()
                return False
            except WebDriverException:
                pass
            try:
                return driver.execute_script("return document.readyState") == "complete"
            except WebDriverException:
                return False
        WebDriverWait(self.driver, 60).until(replaced, "waited 60 s for the page after the button")

    def field(self, name):
        return self.driver.find_element(By.ID, name)

    def test_a_setting_changed_in_the_browser_is_stored_and_filled_back_by_the_plugin(self):
        rig = self.rig
        self.driver.get(rig.base + PAGE)
        self.assertIn("Meridian", self.driver.page_source)
        west = self.field("hours_west")
        west.clear()
        west.send_keys("1.25")
        self.field("meridian2").click()
        self.field("sync_time").click()
        self.submit("save")
        self.assertEqual(self.field("notice").text, "Applied and saved.")
        section = stored(rig.settings_path)["TarvionX2"]
        self.assertEqual(float(section["HOURSWEST"]), 1.25)
        self.assertEqual(int(section["MERIDIAN"]), 2)
        self.assertEqual(int(section["SYNC_TIME"]), 1)
        # The page is filled from the plug-in's dialog, read again after the change and after a connect.
        rig.connect()
        self.driver.get(rig.base + PAGE)
        self.assertEqual(float(self.field("hours_west").get_attribute("value")), 1.25)
        self.assertTrue(self.field("meridian2").is_selected())
        self.assertTrue(self.field("sync_time").is_selected())

    def test_a_rate_pairs_set_button_sends_the_pair_to_the_controller(self):
        rig = self.rig
        rig.connect()
        before = rig.last_stamp()
        self.driver.get(rig.base + "/setup")
        centre = self.field("centre_ra")
        centre.clear()
        centre.send_keys("33")
        self.submit("set_centre")
        self.assertFalse(self.driver.find_elements(By.ID, "problem"), self.driver.page_source[:2000])
        self.assertTrue(any(c.startswith("#:YSB33,") for s, c in rig.sim_commands() if s > before),
                        rig.sim_commands()[-10:])
        self.assertEqual(float(self.field("centre_ra").get_attribute("value")), 33)
        # AxisRates follow the pair the controller now runs.
        rates = [r["Minimum"] for r in rig.value("axisrates", Axis="0")]
        self.assertTrue(any(abs(r - 33 * 360 / 86164.0905) < 1e-9 for r in rates), rates)

    def text(self, element_id):
        return self.field(element_id).text

    def wait_text(self, element_id, condition, what):
        return WebDriverWait(self.driver, PAGE_LIMIT).until(
            lambda d: condition(d.find_element(By.ID, element_id).text), f"waited {PAGE_LIMIT} s for {what}")

    def marker(self, element_id):
        """(hour angle, x, shown) of a marker in the meridian picture."""
        mark = self.field(element_id)
        x = float(re.match(r"translate\(([-0-9.]+),", mark.get_attribute("transform")).group(1))
        shown = self.driver.execute_script("return getComputedStyle(arguments[0]).visibility", mark) == "visible"
        return float(mark.get_attribute("data-ha")), x, shown

    def test_the_status_reads_itself_again_through_a_goto_and_the_mount_is_drawn_at_its_hour_angle(self):
        rig = self.rig
        self.driver.set_window_size(1100, 2100)
        self.driver.get(rig.base + "/setup")
        self.assertEqual(self.text("status_connected"), "no: connect from a client")
        self.assertIn(rig.pty, self.text("status_port"))
        self.assertFalse(self.marker("mark_mount")[2])
        # Whatever changes from here is the page's script at work, not a reload.
        self.driver.execute_script("window.notReloaded = true")
        rig.connect()
        self.wait_text("status_connected", lambda t: t == "yes", "the status to show the link")
        self.assertIn(rig.pty + " (in use)", self.text("status_port"))
        self.assertEqual(self.text("status_tracking"), "on, sidereal")
        self.assertRegex(self.text("status_poll"), r"^\d+\.\d s ago$")
        start = self.text("status_position")
        self.assertRegex(start, r"^\d\dh \d\dm \d\ds, [+-]\d\d° \d\d' \d\d\"$")

        # Far enough at 12 degrees a second that a read every 2 s sees it move.
        rig.ok("slewtocoordinatesasync", RightAscension=repr(rig.ra_at_hour_angle(4.0)), Declination="60")
        self.wait_text("status_slewing", lambda t: t == "yes", "Slewing yes")
        rig.wait_still()
        self.wait_text("status_slewing", lambda t: t == "no", "Slewing no")
        self.assertNotEqual(self.text("status_position"), start)
        self.assertIn("+60°", self.text("status_position"))

        def at_the_mount(driver):
            hour_angle = (rig.value("siderealtime") - rig.value("rightascension") + 12) % 24 - 12
            ha, x, shown = self.marker("mark_mount")
            return shown and abs(ha - hour_angle) < 0.02 and abs(x - (AXIS_LEFT + (ha + 12) / 24 * AXIS_WIDTH)) < 0.1
        WebDriverWait(self.driver, PAGE_LIMIT).until(at_the_mount, "the mount's mark at its hour angle")
        self.assertAlmostEqual(self.marker("mark_mount")[0], 4.0, delta=0.05)
        self.assertIn("(west of the meridian)", self.text("status_hour_angle"))

        # A refusal is the last error, with its time, without a reload.
        refused = rig.put("slewtocoordinatesasync", RightAscension=repr(rig.ra_at_hour_angle(0.0)),
                          Declination="-80")
        self.assertNotEqual(refused["ErrorNumber"], 0)
        self.wait_text("status_error", lambda t: "Object below horizon" in t, "the last error")
        self.assertRegex(self.text("status_error"), r"\(at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC, ")
        self.assertTrue(self.driver.execute_script("return window.notReloaded === true"))

        # The picture with both limits in use, as a user would see it while editing.
        self.field("meridian2").click()
        for name, value in (("hours_east", "2"), ("hours_west", "1.5")):
            self.field(name).clear()
            self.field(name).send_keys(value)
        folder = os.environ.get("TARVION_SCREENSHOT_DIR") or tempfile.gettempdir()
        shot = os.path.join(folder, "setup-page.png")
        self.assertTrue(self.driver.save_screenshot(shot), shot)
        print(f"\nscreenshot: {shot}")

    def test_labels_once_and_the_meridian_picture_follows_the_form(self):
        rig = self.rig
        self.driver.get(rig.base + PAGE)
        source = self.driver.page_source
        for name in ("Guide", "Centre", "Find", "Slew"):
            with self.subTest(name):
                self.assertEqual(source.count(f"{name} (times sidereal)"), 1)
                self.assertNotIn(f"({name} (times sidereal))", source)

        def typed(name, value):
            box = self.field(name)
            box.clear()
            box.send_keys(value)

        def x_of(h):
            return AXIS_LEFT + (h + 12) / 24 * AXIS_WIDTH

        def zone(z):
            rect = self.field(f"zone{z}")
            left = float(rect.get_attribute("x"))
            return left, left + float(rect.get_attribute("width")), rect.get_attribute("class")

        # (mode, east, west, flip, the window's span and mark, the span below -6 h and its mark):
        # a span is (from, to) in hours or None for none, a mark the hour angle or None for hidden.
        cases = [
            (0, "2", "1.5", "0.5", (0, 6), None, (-12, -6), None, "stop"),
            (1, "2", "1.5", "0.5", (0, 6), None, (-12, -6), None, "flip"),
            (2, "2", "1.5", "0.5", (1.5, 6), 1.5, (-10, -6), -10, "stop"),
            (2, "3", "-7", "0.5", (-6, 6), -6, (-9, -6), -9, "stop"),
            (2, "7", "6", "0.5", None, None, None, None, "stop"),
            (3, "2", "1.5", "0.5", (0.5, 6), 0.5, (-11.5, -6), -11.5, "flip"),
            (3, "2", "1.5", "-2.25", (-2.25, 6), -2.25, (-12, -6), -12, "flip"),
        ]
        for mode, east, west, flip, window, window_mark, below, below_mark, action in cases:
            with self.subTest(mode=mode, east=east, west=west, flip=flip):
                self.field(f"meridian{mode}").click()
                typed("hours_east", east)
                typed("hours_west", west)
                typed("flip_hour", flip)
                for z, span, mark in ((0, window, window_mark), (1, below, below_mark)):
                    left, right, kind = zone(z)
                    if span is None:
                        self.assertEqual(right - left, 0, f"zone{z}")
                    else:
                        self.assertAlmostEqual(left, x_of(span[0]), delta=0.1)
                        self.assertAlmostEqual(right, x_of(span[1]), delta=0.15)
                        self.assertEqual(kind, action)
                    ha, x, shown = self.marker(f"mark{z}")
                    self.assertEqual(shown, mark is not None, f"mark{z}")
                    if mark is not None:
                        self.assertAlmostEqual(ha, mark, places=9)
                        self.assertAlmostEqual(x, x_of(mark), delta=0.1)
        # Saved, the server draws the same picture at load as the script did.
        self.submit("save")
        self.assertEqual(self.field("notice").text, "Applied and saved.")
        self.assertTrue(self.field("meridian3").is_selected())
        ha, x, shown = self.marker("mark0")
        self.assertEqual((ha, shown), (-2.25, True))
        self.assertAlmostEqual(x, x_of(-2.25), delta=0.1)
        self.assertEqual(self.marker("mark1")[0], -12)
        self.assertEqual(self.field("mark0").find_element(By.TAG_NAME, "text").text, "flip hour")

    def test_a_change_without_the_pages_token_is_refused(self):
        rig = self.rig
        reply = requests.post(rig.base + PAGE, data={"hours_west": "2", "action": "save"}, timeout=10)
        self.assertEqual(reply.status_code, 403)
        self.assertNotIn("HOURSWEST", stored(rig.settings_path)["TarvionX2"] if os.path.exists(rig.settings_path)
                         and stored(rig.settings_path).has_section("TarvionX2") else {})


if __name__ == "__main__":
    unittest.main()
