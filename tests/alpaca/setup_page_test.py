"""The setup page in a real browser: headless Chromium driven through chromium-driver."""

import configparser
import os
import tempfile
import unittest

import requests
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

from alpaca_rig import Rig

PAGE = "/setup/v1/telescope/0/setup"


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
        WebDriverWait(self.driver, 60).until(expected_conditions.staleness_of(old))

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

    def test_a_change_without_the_pages_token_is_refused(self):
        rig = self.rig
        reply = requests.post(rig.base + PAGE, data={"hours_west": "2", "action": "save"}, timeout=10)
        self.assertEqual(reply.status_code, 403)
        self.assertNotIn("HOURSWEST", stored(rig.settings_path)["TarvionX2"] if os.path.exists(rig.settings_path)
                         and stored(rig.settings_path).has_section("TarvionX2") else {})


if __name__ == "__main__":
    unittest.main()
