"""tarvion-alpaca when the line to the controller is lost and comes back."""

import signal
import time
import unittest

from alpaca_rig import Rig

NOT_CONNECTED = 0x407

# Members a client polls that answer from the poll.
POLLED = ("devicestate", "rightascension", "declination", "tracking", "slewing", "sideofpier", "atpark")


class LineTest(unittest.TestCase):
    def setUp(self):
        self.rig = Rig(link=True)
        self.addCleanup(self.rig.stop)

    def test_a_lost_line_is_an_error_in_every_read_and_connected_links_again(self):
        rig = self.rig
        rig.connect()
        self.assertEqual(rig.get("devicestate")["ErrorNumber"], 0)
        pulled = time.monotonic()
        rig.pull_cable()

        # Noticed at the next poll: Connected reads false, without an error of its own.
        rig.wait_for("Connected false", lambda: rig.value("connected") is False, 10.0)
        self.assertLess(time.monotonic() - pulled, 5.0)
        for member in POLLED:
            reply = rig.get(member)
            self.assertEqual(reply["ErrorNumber"], NOT_CONNECTED, f"{member}: {reply}")
            self.assertIn(f"the line to the controller on {rig.link} failed", reply["ErrorMessage"], member)
            self.assertIn("the controller is gone (check the cable and its power)", reply["ErrorMessage"], member)
        # Said once on the server's side, not at every poll.
        time.sleep(2.5)
        self.assertEqual(rig.server_log_text().count("the line to the controller on"), 1, rig.server_log_text())

        # Back: a client's Connected=true links again, without restarting the server.
        rig.plug_cable_in()
        rig.connect()
        reply = rig.get("devicestate")
        self.assertEqual(reply["ErrorNumber"], 0, reply)
        names = {entry["Name"] for entry in reply["Value"]}
        self.assertIn("RightAscension", names)
        rig.wait_for("a fresh position", lambda: rig.get("rightascension")["ErrorNumber"] == 0, 10.0)

    def test_a_client_that_lets_go_of_a_lost_line_hears_no_more_of_it(self):
        rig = self.rig
        rig.connect()
        rig.pull_cable()
        rig.wait_for("Connected false", lambda: rig.value("connected") is False, 10.0)
        rig.ok("connected", Connected="False")
        reply = rig.get("rightascension")
        self.assertEqual(reply["ErrorNumber"], NOT_CONNECTED)
        self.assertNotIn("the line to the controller", reply["ErrorMessage"])


class SilentTest(unittest.TestCase):
    def setUp(self):
        self.rig = Rig()
        self.addCleanup(self.rig.stop)

    def test_a_silent_controller_keeps_no_client_waiting_behind_full_time_outs(self):
        rig = self.rig
        rig.connect()
        rig.sim.send_signal(signal.SIGSTOP)
        self.addCleanup(lambda: rig.sim and rig.sim.send_signal(signal.SIGCONT))
        rig.wait_for("the failed poll", lambda: "failed: error 209" in rig.server_log_text(), 20.0, 0.2)

        # Property reads answer from the last poll at once; commands that need the controller
        # fail after a short probe, not behind the polls' full time-outs.
        longest = 0.0
        for i in range(6):
            asked = time.monotonic()
            reply = rig.put("tracking", Tracking="true" if i % 2 else "false")
            self.assertNotEqual(reply["ErrorNumber"], 0, reply)
            longest = max(longest, time.monotonic() - asked)
            self.assertEqual(rig.get("rightascension")["ErrorNumber"], 0)
            time.sleep(0.4)
        print(f"\nsilent controller: longest command {longest:.2f} s")
        # Each used to wait behind the polls' full time-outs (4.9 s measured).
        self.assertLess(longest, 2.0)

        # Back: the first poll that gets an answer says so.
        rig.sim.send_signal(signal.SIGCONT)
        rig.wait_for("the answer again", lambda: "answers again" in rig.server_log_text(), 20.0, 0.2)
        rig.ok("tracking", Tracking="true")


if __name__ == "__main__":
    unittest.main()
