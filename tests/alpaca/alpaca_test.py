"""tarvion-alpaca through HTTP against tarvion-sim on a pseudo-terminal."""

import json
import os
import re
import signal
import socket
import tempfile
import time
import unittest

import requests

from alpaca_rig import Rig, free_udp_port, in_threads

# ASCOM error numbers.
NOT_IMPLEMENTED = 0x400
INVALID_VALUE = 0x401
VALUE_NOT_SET = 0x402
NOT_CONNECTED = 0x407
PARKED = 0x408
INVALID_OPERATION = 0x40B
DRIVER_ERROR = 0x500

ENVELOPE_KEYS = {"ClientTransactionID", "ServerTransactionID", "ErrorNumber", "ErrorMessage"}

# Every property a client polls, with the JSON type it reads.
PROPERTIES = {
    "alignmentmode": int, "altitude": float, "athome": bool, "atpark": bool, "azimuth": float,
    "canfindhome": bool, "canpark": bool, "canpulseguide": bool, "cansetdeclinationrate": bool,
    "cansetguiderates": bool, "cansetpark": bool, "cansetpierside": bool, "cansetrightascensionrate": bool,
    "cansettracking": bool, "canslew": bool, "canslewaltaz": bool, "canslewaltazasync": bool,
    "canslewasync": bool, "cansync": bool, "cansyncaltaz": bool, "canunpark": bool, "connected": bool,
    "declination": float, "declinationrate": float, "description": str, "devicestate": list,
    "doesrefraction": bool, "driverinfo": str, "driverversion": str, "equatorialsystem": int,
    "guideratedeclination": float, "guideraterightascension": float, "interfaceversion": int,
    "ispulseguiding": bool, "name": str, "rightascension": float, "rightascensionrate": float,
    "sideofpier": int, "siderealtime": float, "sitelatitude": float, "sitelongitude": float, "slewing": bool,
    "slewsettletime": int, "supportedactions": list, "tracking": bool, "trackingrate": int,
    "trackingrates": list, "utcdate": str,
}

DEVICE_STATE_NAMES = {"Altitude", "AtHome", "AtPark", "Azimuth", "Declination", "IsPulseGuiding", "RightAscension",
                      "SideOfPier", "SiderealTime", "Slewing", "Tracking", "UTCDate", "TimeStamp"}


def angle_gap(a, b, period):
    d = abs(a - b) % period
    return min(d, period - d)


class RigTest(unittest.TestCase):
    sim_args = ()
    server_args = ()

    def setUp(self):
        self.rig = Rig(self.sim_args, self.server_args)
        self.addCleanup(self.rig.stop)


class ProtocolTest(RigTest):
    def test_the_wire_rules(self):
        rig = self.rig
        api = "/api/v1/telescope/0/"
        # (what, method, path, query, form, status, check of the envelope or None for plain text)
        cases = [
            ("interface version before connecting", "GET", api + "interfaceversion", {}, None, 200,
             lambda r: r["Value"] == 4 and r["ErrorNumber"] == 0),
            ("a member while not connected", "GET", api + "rightascension", {}, None, 200,
             lambda r: r["ErrorNumber"] == NOT_CONNECTED and r["Value"] == 0.0 and r["ErrorMessage"]),
            ("transaction id echoed", "GET", api + "connected", {"ClientTransactionID": "67890"}, None, 200,
             lambda r: r["ClientTransactionID"] == 67890),
            ("GET names in any case", "GET", api + "connected", {"clienttransactionid": "12", "CLIENTID": "3"},
             None, 200, lambda r: r["ClientTransactionID"] == 12),
            ("PUT names mis-cased: the id is not seen", "PUT", api + "connected", {},
             {"Connected": "false", "clienttransactionid": "12"}, 200, lambda r: r["ClientTransactionID"] == 0),
            ("no transaction id is 0", "GET", api + "name", {}, None, 200, lambda r: r["ClientTransactionID"] == 0),
            ("extra parameters ignored", "GET", api + "name", {"ExtraParameter": "ExtraValue"}, None, 200,
             lambda r: r["ErrorNumber"] == 0),
            ("transaction id not a number", "GET", api + "name", {"ClientTransactionID": "asduio6fghZZ"}, None,
             400, None),
            ("transaction id negative", "GET", api + "name", {"ClientTransactionID": "-1"}, None, 400, None),
            ("transaction id empty", "GET", api + "name", {"ClientTransactionID": ""}, None, 400, None),
            ("transaction id past 32 bits", "GET", api + "name", {"ClientTransactionID": "4294967296"}, None,
             400, None),
            ("client id text", "PUT", api + "connected", {}, {"Connected": "false", "ClientID": "x"}, 400, None),
            ("boolean in any case", "PUT", api + "connected", {}, {"Connected": "fAlSe"}, 200,
             lambda r: r["ErrorNumber"] == 0 and "Value" not in r),
            ("boolean empty", "PUT", api + "connected", {}, {"Connected": ""}, 400, None),
            ("boolean a number", "PUT", api + "connected", {}, {"Connected": "123456"}, 400, None),
            ("boolean text", "PUT", api + "connected", {}, {"Connected": "asdqwe"}, 400, None),
            ("PUT field mis-cased is missing", "PUT", api + "connected", {}, {"connected": "true"}, 400, None),
            ("PUT field only in the query", "PUT", api + "connected", {"Connected": "true"}, {}, 400, None),
            ("number with a comma", "PUT", api + "targetdeclination", {}, {"TargetDeclination": "1,5"}, 400, None),
            ("number NaN", "PUT", api + "targetdeclination", {}, {"TargetDeclination": "NaN"}, 400, None),
            ("number infinite", "PUT", api + "targetdeclination", {}, {"TargetDeclination": "1e999"}, 400, None),
            ("number with an exponent parses", "PUT", api + "targetdeclination", {},
             {"TargetDeclination": "1E-05"}, 200, lambda r: r["ErrorNumber"] == NOT_CONNECTED),
            ("integer with a fraction", "PUT", api + "trackingrate", {}, {"TrackingRate": "1.5"}, 400, None),
            ("GET parameter unparsable", "GET", api + "axisrates", {"Axis": "asduio6fghZZ"}, None, 400, None),
            ("GET parameter missing", "GET", api + "canmoveaxis", {}, None, 400, None),
            ("date unparsable", "PUT", api + "utcdate", {}, {"UTCDate": "yesterday"}, 400, None),
            ("date parses, the clock is this computer's", "PUT", api + "utcdate", {},
             {"UTCDate": "2026-03-04T17:45:31.1234567Z"}, 200, lambda r: r["ErrorNumber"] == NOT_CONNECTED),
            ("unknown member", "GET", api + "descrip", {}, None, 404, None),
            ("member of the other method", "GET", api + "park", {}, None, 405, None),
            ("unknown device type", "GET", "/api/v1/baddevicetype/0/description", {}, None, 404, None),
            ("upper-case path", "GET", "/api/v1/TELESCOPE/0/description", {}, None, 404, None),
            ("upper-case version", "GET", "/api/V1/telescope/0/description", {}, None, 404, None),
            ("unknown device number", "GET", "/api/v1/telescope/99999/description", {}, None, 400, None),
            ("device number negative", "GET", "/api/v1/telescope/-1/description", {}, None, 404, None),
            ("device number text", "GET", "/api/v1/telescope/A/description", {}, None, 404, None),
            ("POST on a member", "POST", api + "description", {}, {}, 405, None),
            ("api versions", "GET", "/management/apiversions", {"ClientTransactionID": "7"}, None, 200,
             lambda r: r["Value"] == [1] and r["ClientTransactionID"] == 7),
            ("description", "GET", "/management/v1/description", {}, None, 200,
             lambda r: set(r["Value"]) == {"ServerName", "Manufacturer", "ManufacturerVersion", "Location"}),
            ("configured devices", "GET", "/management/v1/configureddevices", {}, None, 200,
             lambda r: r["Value"][0]["DeviceType"] == "Telescope" and r["Value"][0]["DeviceNumber"] == 0 and
             len(r["Value"][0]["UniqueID"]) == 36),
        ]
        last_server_id = 0
        for what, method, path, query, form, status, check in cases:
            with self.subTest(what):
                response = rig.session.request(method, rig.base + path, params=query, data=form, timeout=10)
                self.assertEqual(response.status_code, status, response.text)
                if check is None:
                    self.assertTrue(response.headers["Content-Type"].startswith("text/plain"))
                    self.assertTrue(response.text.strip(), "a plain-text reason")
                    continue
                self.assertTrue(response.headers["Content-Type"].startswith("application/json"))
                reply = response.json()
                self.assertTrue(ENVELOPE_KEYS <= set(reply), reply)
                self.assertTrue(set(reply) <= ENVELOPE_KEYS | {"Value"}, reply)
                self.assertGreater(reply["ServerTransactionID"], last_server_id)
                last_server_id = reply["ServerTransactionID"]
                self.assertEqual(reply["ErrorNumber"] == 0, reply["ErrorMessage"] == "", reply)
                self.assertTrue(check(reply), reply)

    def test_a_clients_bad_text_is_shown_escaped_bounded_and_as_utf8(self):
        rig = self.rig
        api = "/api/v1/telescope/0/"
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        # (what, method, path and query as sent, body as sent, status, the whole reply)
        cases = [
            ("a boolean with a zero byte, CR, LF, no character and a quote", "PUT", api + "connected",
             "Connected=%00a%0D%0Ab%FF%22", 400, 'Connected must be True or False, not "\\x00a\\x0d\\x0ab\\xff\\""'),
            ("a transaction id cut inside a character", "GET", api + "name?ClientTransactionID=12%E2%82", None, 400,
             'ClientTransactionID must be a whole number from 0 to 4294967295, not "12\\xe2\\x82"'),
            # 40 bytes would end inside the 14th character.
            ("a number of 50 three-byte characters", "GET", api + "axisrates?Axis=" + "%E2%82%AC" * 50, None, 400,
             'Axis must be a whole number, not "' + "\u20ac" * 40 + '..."'),
            ("a member with no character and a CR", "GET", api + "x%FF%0D", None, 404,
             "no telescope member x\\xff\\x0d"),
            ("a member past its length", "GET", api + "a" * 100, None, 404, "no telescope member " + "a" * 60 + "..."),
            # The HTTP layer refuses a decoded NUL in any path before the handler sees it.
            ("a device number with a zero byte", "GET", "/api/v1/telescope/%00/name", None, 400,
             "the path holds a NUL or a backslash"),
            ("a device number with a CR", "GET", "/api/v1/telescope/%0D/name", None, 404,
             "the device number must be a whole number: \\x0d"),
            ("a path with a LF and a line separator", "GET", "/x%0A%E2%80%A8", None, 404,
             "no such path: /x\\x0a\\u2028"),
            ("a path of 300 two-byte characters", "GET", "/" + "%C3%A4" * 300, None, 404,
             "no such path: /" + "\u00e4" * 199 + "..."),
        ]
        for what, method, path, body, status, reply in cases:
            with self.subTest(what):
                response = rig.session.request(method, rig.base + path, data=body, headers=form if body else None,
                                               timeout=10)
                self.assertEqual(response.status_code, status, response.content[:1000])
                self.assertEqual(response.headers["Content-Type"], "text/plain; charset=utf-8")
                # Strict: a reply that is not UTF-8 fails here.
                self.assertEqual(response.content.decode("utf-8"), reply + "\n")

    def test_connected_members_values_and_rules(self):
        rig = self.rig
        rig.connect()
        for member, kind in PROPERTIES.items():
            with self.subTest(member):
                reply = rig.get(member)
                self.assertEqual(reply["ErrorNumber"], 0, reply)
                self.assertIsInstance(reply["Value"], int if kind is float and isinstance(reply["Value"], int)
                                      else kind)
        self.assertTrue(rig.value("utcdate").endswith("Z"))
        self.assertEqual(rig.value("interfaceversion"), 4)
        self.assertEqual(rig.value("alignmentmode"), 2)
        self.assertEqual(rig.value("equatorialsystem"), 1)
        self.assertEqual(rig.value("trackingrates"), [0, 1, 2])
        names = {entry["Name"] for entry in rig.value("devicestate")}
        self.assertTrue(names <= DEVICE_STATE_NAMES, names)
        self.assertIn("RightAscension", names)
        # Unimplemented members answer NotImplemented, and their Can flag is false.
        for member, form in [("findhome", {}), ("slewtocoordinates", {"RightAscension": "1", "Declination": "1"}),
                             ("slewtoaltazasync", {"Azimuth": "10", "Altitude": "40"}),
                             ("sideofpier", {"SideOfPier": "0"}), ("declinationrate", {"DeclinationRate": "0"}),
                             ("guideraterightascension", {"GuideRateRightAscension": "0.001"}),
                             ("commandblind", {"Command": ":Q#", "Raw": "true"}),
                             ("action", {"Action": "x", "Parameters": ""})]:
            with self.subTest(member):
                self.assertEqual(rig.put(member, **form)["ErrorNumber"], NOT_IMPLEMENTED)
        self.assertEqual(rig.get("aperturearea")["ErrorNumber"], NOT_IMPLEMENTED)
        # Targets are unset until written; then read back.
        self.assertEqual(rig.get("targetrightascension")["ErrorNumber"], VALUE_NOT_SET)
        self.assertEqual(rig.put("targetrightascension", TargetRightAscension="25")["ErrorNumber"], INVALID_VALUE)
        self.assertEqual(rig.put("targetdeclination", TargetDeclination="-91")["ErrorNumber"], INVALID_VALUE)
        rig.ok("targetrightascension", TargetRightAscension="24")
        self.assertEqual(rig.value("targetrightascension"), 0.0)
        # Site values read back exactly, east positive; out of range refused.
        rig.ok("sitelongitude", SiteLongitude="-71.123456789")
        self.assertEqual(rig.value("sitelongitude"), -71.123456789)
        self.assertEqual(rig.put("sitelatitude", SiteLatitude="91")["ErrorNumber"], INVALID_VALUE)
        self.assertEqual(rig.get("siteelevation")["ErrorNumber"], INVALID_OPERATION)
        rig.ok("siteelevation", SiteElevation="2385")
        self.assertEqual(rig.value("siteelevation"), 2385)
        self.assertEqual(rig.put("slewsettletime", SlewSettleTime="-1")["ErrorNumber"], INVALID_VALUE)
        self.assertEqual(rig.get("axisrates", Axis="2")["Value"], [])
        self.assertEqual(rig.get("axisrates", Axis="3")["ErrorNumber"], INVALID_VALUE)
        self.assertFalse(rig.value("canmoveaxis", Axis="2"))
        # Connect/Disconnect are asynchronous; Connecting ends.
        rig.ok("disconnect")
        rig.wait_for("the disconnect", lambda: rig.value("connecting") is False, 10)
        self.assertFalse(rig.value("connected"))
        rig.ok("connect")
        # Connecting stays true until Connected is: a client that waits for the end
        # of Connecting never sees a link that failed when it did not.
        def connect_ended():
            if rig.value("connecting"):
                return False
            self.assertTrue(rig.value("connected"), "Connecting ended before Connected")
            return True
        rig.wait_for("the connect", connect_ended, 10, 0.0)

    def test_unique_id_is_kept_with_the_settings(self):
        first = self.rig.session.get(self.rig.base + "/management/v1/configureddevices").json()["Value"][0]
        folder = self.rig.folder
        self.rig.own_folder = False
        self.rig.stop()
        again = Rig(folder=folder)
        again.own_folder = True
        self.addCleanup(again.stop)
        second = again.session.get(again.base + "/management/v1/configureddevices").json()["Value"][0]
        self.assertEqual(first["UniqueID"], second["UniqueID"])
        with open(again.settings_path) as settings:
            self.assertIn(first["UniqueID"], settings.read())


class GotoTest(RigTest):
    def test_goto_is_followed_to_its_end_and_the_position_read_back(self):
        rig = self.rig
        rig.connect()
        ra = rig.ra_at_hour_angle(2.0)
        reply = rig.ok("slewtocoordinatesasync", RightAscension=repr(ra), Declination="10.5")
        # Slewing is true when the initiator returns.
        self.assertTrue(rig.value("slewing"))
        rig.wait_still()
        self.assertLess(angle_gap(rig.value("rightascension"), ra, 24.0) * 3600, 1.5)  # the controller's second
        self.assertLess(abs(rig.value("declination") - 10.5) * 3600, 2.0)
        self.assertAlmostEqual(rig.value("targetrightascension"), ra, places=9)
        self.assertEqual(rig.value("targetdeclination"), 10.5)
        # West of the meridian the pointing state is normal; the destination agrees.
        self.assertEqual(rig.value("sideofpier"), 0)
        self.assertEqual(rig.value("destinationsideofpier", RightAscension=repr(ra), Declination="10"), 0)
        east = rig.ra_at_hour_angle(-2.0)
        self.assertEqual(rig.value("destinationsideofpier", RightAscension=repr(east), Declination="10"), 1)
        rig.ok("slewtocoordinatesasync", RightAscension=repr(east), Declination="10")
        rig.wait_still()
        self.assertEqual(rig.value("sideofpier"), 1)
        self.assertIsNotNone(reply)

    def test_abort_half_way_stops_the_mount(self):
        rig = self.rig
        rig.connect()
        start = rig.value("declination")
        before = rig.last_stamp()
        rig.ok("slewtocoordinatesasync", RightAscension=repr(rig.ra_at_hour_angle(3.0)), Declination="-30")
        rig.wait_for("the mount on its way", lambda: abs(rig.value("declination") - start) > 5, 30)
        rig.ok("abortslew")
        rig.wait_command(":Q#", after=before)
        rig.wait_for("Slewing false", lambda: rig.value("slewing") is False, 10)
        time.sleep(1.5)
        dec = rig.value("declination")
        self.assertGreater(dec, -29)
        time.sleep(1.5)
        self.assertAlmostEqual(rig.value("declination"), dec, delta=0.01)

    def test_sync_moves_the_position_and_the_targets(self):
        rig = self.rig
        rig.connect()
        ra = (rig.value("rightascension") + 1.0 / 60) % 24
        dec = rig.value("declination") + 1.0
        rig.ok("synctocoordinates", RightAscension=repr(ra), Declination=repr(dec))
        self.assertLess(angle_gap(rig.value("rightascension"), ra, 24) * 3600, 1.5)
        rig.wait_for("the next poll", lambda: abs(rig.value("declination") - dec) * 3600 < 2, 10)
        self.assertAlmostEqual(rig.value("targetdeclination"), dec, places=9)
        self.assertEqual(rig.put("synctocoordinates", RightAscension="-1", Declination="0")["ErrorNumber"],
                         INVALID_VALUE)

    def test_a_refused_goto_carries_the_controllers_reply(self):
        rig = self.rig
        rig.connect()
        # Far below the horizon at latitude 48.
        reply = rig.put("slewtocoordinatesasync", RightAscension=repr(rig.ra_at_hour_angle(0.0)),
                        Declination="-80")
        self.assertEqual(reply["ErrorNumber"], DRIVER_ERROR + 229, reply)
        self.assertIn("229", reply["ErrorMessage"])
        self.assertIn("slew refused", reply["ErrorMessage"])
        self.assertIn("Object below horizon", reply["ErrorMessage"])
        self.assertFalse(rig.value("slewing"))

    def test_eight_clients_poll_everything_during_a_goto_at_one_clients_traffic(self):
        rig = self.rig
        rig.connect()
        # One client's line traffic while still: the polls alone.
        def commands_per_second(seconds, clients):
            first = len(rig.sim_commands())
            began = time.monotonic()
            end = began + seconds
            errors = []
            def poll(i):
                session = requests.Session()
                while time.monotonic() < end:
                    for member in PROPERTIES:
                        reply = rig.get(member, session=session, ClientID=str(i + 1))
                        if reply["ErrorNumber"] != 0:
                            errors.append((member, reply))
                session.close()
            in_threads(clients, poll)
            self.assertEqual(errors, [])
            return (len(rig.sim_commands()) - first) / (time.monotonic() - began)
        one = commands_per_second(4, 1)
        rig.ok("slewtocoordinatesasync", RightAscension=repr(rig.ra_at_hour_angle(-3.0)), Declination="40")
        eight = commands_per_second(4, 8)
        rig.wait_still()
        # The poll's commands per second, whatever the clients ask (the slew adds none per client).
        self.assertLess(eight, one * 1.5 + 2, f"one client {one:.1f}/s, eight {eight:.1f}/s")
        print(f"\nline commands per second: one client {one:.1f}, eight clients during a goto {eight:.1f}")


class MotionTest(RigTest):
    def test_park_unpark_and_set_park(self):
        rig = self.rig
        rig.connect()
        before = rig.last_stamp()
        rig.ok("setpark")
        self.assertTrue(any(c.startswith("#:YSX") for s, c in rig.sim_commands() if s > before))
        rig.ok("park")
        rig.wait_for("AtPark", lambda: rig.value("atpark") is True and rig.value("slewing") is False, 120)
        self.assertFalse(rig.value("tracking"))
        ra = repr(rig.ra_at_hour_angle(1.0))
        for member, form in [("slewtocoordinatesasync", {"RightAscension": ra, "Declination": "10"}),
                             ("synctocoordinates", {"RightAscension": ra, "Declination": "10"}),
                             ("moveaxis", {"Axis": "0", "Rate": "0"}),
                             ("pulseguide", {"Direction": "2", "Duration": "0"}),
                             ("abortslew", {}), ("tracking", {"Tracking": "true"})]:
            with self.subTest(member):
                self.assertEqual(rig.put(member, **form)["ErrorNumber"], PARKED)
        rig.ok("tracking", Tracking="false")
        rig.ok("park")  # again: harmless
        self.assertTrue(rig.value("atpark"))
        rig.ok("unpark")
        rig.wait_for("AtPark false", lambda: rig.value("atpark") is False and rig.value("slewing") is False, 60)
        rig.ok("unpark")

    def test_tracking_and_its_rates(self):
        rig = self.rig
        rig.connect()
        self.assertTrue(rig.value("tracking"))
        for rate in (1, 2, 0):
            with self.subTest(rate=rate):
                rig.ok("trackingrate", TrackingRate=str(rate))
                self.assertEqual(rig.value("trackingrate"), rate)
                rig.wait_for("the poll", lambda: rig.get("trackingrate")["Value"] == rate, 5)
        for bad in ("3", "-1", "5"):
            self.assertEqual(rig.put("trackingrate", TrackingRate=bad)["ErrorNumber"], INVALID_VALUE)
        rig.ok("tracking", Tracking="false")
        self.assertFalse(rig.value("tracking"))
        time.sleep(1.5)
        self.assertFalse(rig.value("tracking"))
        # A rate chosen while off applies when tracking starts.
        rig.ok("trackingrate", TrackingRate="1")
        rig.ok("tracking", Tracking="true")
        time.sleep(1.5)
        self.assertTrue(rig.value("tracking"))
        self.assertEqual(rig.value("trackingrate"), 1)

    def test_move_axis_starts_and_stops(self):
        rig = self.rig
        rig.connect()
        rates = rig.value("axisrates", Axis="0")
        self.assertEqual(len(rates), 4)
        for r in rates:
            self.assertEqual(r["Minimum"], r["Maximum"])
            self.assertGreater(r["Minimum"], 0)
        fastest = rates[-1]["Maximum"]
        self.assertEqual(rig.put("moveaxis", Axis="0", Rate=repr(fastest * 1.1))["ErrorNumber"], INVALID_VALUE)
        self.assertEqual(rig.put("moveaxis", Axis="2", Rate=repr(fastest))["ErrorNumber"], NOT_IMPLEMENTED)
        before = rig.last_stamp()
        rig.ok("moveaxis", Axis="0", Rate=repr(fastest))
        self.assertTrue(rig.value("slewing"))
        started = rig.wait_command(":Me#", after=before)
        self.assertEqual(rig.put("moveaxis", Axis="1", Rate=repr(fastest))["ErrorNumber"], INVALID_OPERATION)
        rig.ok("moveaxis", Axis="0", Rate="0")
        rig.wait_command(":Qe#", after=started)
        self.assertFalse(rig.value("slewing"))
        rig.ok("moveaxis", Axis="1", Rate=repr(-rig.value("axisrates", Axis="1")[0]["Minimum"]))
        rig.wait_command(":Ms#", after=started)
        rig.ok("abortslew")
        rig.wait_for("Slewing false", lambda: rig.value("slewing") is False, 10)

    def test_pulse_guide_moves_and_stops_spaced_by_its_duration(self):
        rig = self.rig
        rig.connect()
        for direction, move, stop in ((2, ":Me#", ":Qe#"), (0, ":Mn#", ":Qn#")):
            with self.subTest(direction=direction):
                before = rig.last_stamp()
                rig.ok("pulseguide", Direction=str(direction), Duration="800")
                self.assertTrue(rig.value("ispulseguiding"))
                started = rig.wait_command(move, after=before)
                stopped = rig.wait_command(stop, after=started)
                rig.wait_for("IsPulseGuiding false", lambda: rig.value("ispulseguiding") is False, 5)
                # The stop leaves the server at the pulse's end; the line and a busy machine move either
                # time stamp by a little (the simulator may read the move late, or the stop).
                self.assertGreaterEqual(stopped - started, 770)
                self.assertLess(stopped - started, 1000, f"stop {stopped - started:.0f} ms after the move")
        self.assertEqual(rig.put("pulseguide", Direction="4", Duration="100")["ErrorNumber"], INVALID_VALUE)
        self.assertEqual(rig.put("pulseguide", Direction="0", Duration="-1")["ErrorNumber"], INVALID_VALUE)

    def test_a_signal_stops_a_move_and_ends_with_the_shells_status(self):
        rig = self.rig
        rig.connect()
        before = rig.last_stamp()
        rig.ok("moveaxis", Axis="1", Rate=repr(rig.value("axisrates", Axis="1")[1]["Minimum"]))
        started = rig.wait_command(":Mn#", after=before)
        self.assertEqual(rig.signal_server(signal.SIGHUP), 128 + signal.SIGHUP)
        stops = [c for s, c in rig.sim_commands() if s > started]
        self.assertIn(":Qn#", stops)


class SetupTest(RigTest):
    """The setup page's handler: its status as JSON, and the text it refuses."""

    def status(self):
        response = self.rig.session.get(self.rig.base + "/setup/status", timeout=10)
        self.assertEqual(response.status_code, 200, response.text)
        self.assertTrue(response.headers["Content-Type"].startswith("application/json"))
        self.assertEqual(response.headers.get("Cache-Control"), "no-store")
        return response.json()

    def test_the_status_follows_the_mount_and_keeps_the_last_error(self):
        rig = self.rig
        before = self.status()
        self.assertEqual(before["values"]["connected"], False)
        self.assertEqual(before["values"]["port"], rig.pty)
        self.assertIn(rig.pty, before["fields"]["status_port"])
        for name in ("rightAscension", "declination", "altitude", "azimuth", "hourAngle", "pollAgeSeconds"):
            self.assertIsNone(before["values"][name], name)
        self.assertEqual(before["fields"]["status_position"], "not connected")
        self.assertEqual(before["fields"]["status_error"], "none since the server started")
        self.assertEqual(set(before["fields"]), {
            "status_connected", "status_port", "status_position", "status_horizon", "status_hour_angle",
            "status_pier", "status_tracking", "status_slewing", "status_pulse", "status_error", "status_poll"})
        self.assertEqual(rig.session.put(rig.base + "/setup/status", timeout=10).status_code, 405)

        rig.connect()
        ra = rig.ra_at_hour_angle(2.0)
        rig.ok("slewtocoordinatesasync", RightAscension=repr(ra), Declination="30")
        self.assertTrue(self.status()["values"]["slewing"])
        rig.wait_still()
        status = self.status()
        values = status["values"]
        self.assertTrue(values["connected"])
        self.assertIn(rig.pty + " (in use)", status["fields"]["status_port"])
        self.assertFalse(values["slewing"])
        self.assertTrue(values["tracking"])
        self.assertLess(angle_gap(values["rightAscension"], rig.value("rightascension"), 24.0) * 3600, 2)
        self.assertAlmostEqual(values["declination"], rig.value("declination"), delta=0.01)
        self.assertAlmostEqual(values["altitude"], rig.value("altitude"), delta=0.05)
        self.assertLess(angle_gap(values["azimuth"], rig.value("azimuth"), 360.0), 0.05)
        self.assertAlmostEqual(values["hourAngle"], 2.0, delta=0.02)
        self.assertEqual(values["sideOfPier"], rig.value("sideofpier"))
        self.assertIn("(west of the meridian)", status["fields"]["status_hour_angle"])
        self.assertTrue(status["mountLabel"].startswith("The mount at +2.0"), status["mountLabel"])
        # One period, with room for a busy machine.
        self.assertLess(values["pollAgeSeconds"], 5.0)

        # A refused goto is the last error, with its time, until another one comes.
        refused = rig.put("slewtocoordinatesasync", RightAscension=repr(rig.ra_at_hour_angle(0.0)), Declination="-80")
        self.assertNotEqual(refused["ErrorNumber"], 0)
        status = self.status()
        self.assertEqual(status["values"]["lastError"], refused["ErrorMessage"])
        stamp = time.mktime(time.strptime(status["values"]["lastErrorTime"][:19], "%Y-%m-%dT%H:%M:%S")) - time.timezone
        self.assertLess(abs(stamp - time.time()), 60)
        self.assertIn("Object below horizon", status["fields"]["status_error"])
        self.assertIn(" UTC, ", status["fields"]["status_error"])
        # Kept across a new link: it says what went wrong last, not what holds now.
        rig.ok("connected", Connected="False")
        rig.connect()
        self.assertEqual(self.status()["values"]["lastError"], refused["ErrorMessage"])

    def token(self):
        page = self.rig.session.get(self.rig.base + "/setup", timeout=10).text
        return re.search(r'name="token" value="([0-9a-f]+)"', page).group(1)

    def test_text_that_is_not_utf8_is_refused_naming_the_field_and_nothing_is_stored(self):
        rig = self.rig
        token = self.token()
        # A first save, so the file holds a port to keep.
        reply = rig.session.post(rig.base + "/setup", data={"token": token, "port": "/dev/ttyUSB7"}, timeout=30)
        self.assertEqual(reply.status_code, 200, reply.text[:2000])
        with open(rig.settings_path, "rb") as f:
            kept = f.read()
        self.assertIn(b"SERIALPORT=/dev/ttyUSB7", kept)
        # (what, the port as sent on the wire, the refusal)
        cases = [
            ("bytes of no character", "%FF%FEtty", "byte 1 of 5 is 0xFF"),
            ("an overlong slash", "/dev/%C0%AFtty", "byte 6 of 10 is 0xC0"),
            ("a surrogate", "tty%ED%A0%80", "byte 4 of 6 is 0xED"),
            ("above U+10FFFF", "%F4%90%80%80", "byte 1 of 4 is 0xF4"),
            ("cut short", "tty%E2%82", "byte 4 of 5 is 0xE2"),
        ]
        for what, port, where in cases:
            with self.subTest(what):
                reply = rig.session.post(rig.base + "/setup", data=f"token={token}&port={port}&action=save",
                                         headers={"Content-Type": "application/x-www-form-urlencoded"}, timeout=30)
                self.assertEqual(reply.status_code, 400, reply.text[:2000])
                self.assertIn("Serial port: the port name is not UTF-8 text (" + where + ")", reply.text)
                with open(rig.settings_path, "rb") as f:
                    self.assertEqual(f.read(), kept)
        # A port in UTF-8 beyond ASCII is stored as it is (Qt's INI form escapes the character).
        reply = rig.session.post(rig.base + "/setup", data={"token": token, "port": "/dev/serial/by-id/Gerät"},
                                 timeout=30)
        self.assertEqual(reply.status_code, 200, reply.text[:2000])
        with open(rig.settings_path, "rb") as f:
            self.assertIn(b"SERIALPORT=/dev/serial/by-id/Ger\\xe4t\n", f.read())
        # The API's text parameters too, before anything else is done with them.
        reply = rig.session.put(rig.url("commandblind"), data="Command=%FF%3AQ%23&Raw=True",
                                headers={"Content-Type": "application/x-www-form-urlencoded"}, timeout=10)
        self.assertEqual(reply.status_code, 400)
        self.assertIn("Command is not UTF-8 text (byte 1 of 4 is 0xFF)", reply.text)

    def test_a_site_east_of_180_on_the_page_is_served_and_stored_in_ascoms_range(self):
        rig = self.rig
        token = self.token()
        if not rig.value("connected"):
            rig.connect()
        # (longitude as written on the page, SiteLongitude and the file's value after it)
        for written, served in (("200", -160.0), ("-20", -20.0), ("360", 0.0)):
            with self.subTest(written):
                reply = rig.session.post(rig.base + "/setup", data={"token": token, "latitude": "10",
                                                                    "longitude": written}, timeout=30)
                self.assertEqual(reply.status_code, 200, reply.text[:2000])
                self.assertEqual(rig.value("sitelongitude"), served)
                with open(rig.settings_path) as f:
                    self.assertIn("LONGITUDE_EAST=%g\n" % served, f.read())
        reply = rig.session.post(rig.base + "/setup", data={"token": token, "latitude": "10", "longitude": "360.5"},
                                 timeout=30)
        self.assertEqual(reply.status_code, 400, reply.text[:2000])
        self.assertIn("longitude 360.5 is outside -180 to 360 degrees east", reply.text)
        self.assertEqual(rig.value("sitelongitude"), 0.0)

    def test_a_bad_form_value_is_shown_escaped_on_the_page(self):
        rig = self.rig
        token = self.token()
        # (what, the form as sent, the page's problem as HTML)
        cases = [
            ("a limit with a zero byte, no character, a quote and markup", "hours_east=1%00%FF%22%3Cb%3E",
             "East limit (h): &quot;1\\x00\\xff\\&quot;&lt;b&gt;&quot; is not a number"),
            ("an action of a CR and 50 two-byte characters", "action=%0D" + "%C3%BC" * 50,
             "unknown action &quot;\\x0d" + "\u00fc" * 39 + "...&quot;"),
        ]
        for what, fields, problem in cases:
            with self.subTest(what):
                reply = rig.session.post(rig.base + "/setup", data=f"token={token}&{fields}",
                                         headers={"Content-Type": "application/x-www-form-urlencoded"}, timeout=30)
                self.assertEqual(reply.status_code, 400, reply.content[:2000])
                page = reply.content.decode("utf-8")
                self.assertIn('<p class="problem" id="problem">' + problem + "</p>", page)


class ServerTest(unittest.TestCase):
    def test_a_stored_value_not_used_is_warned_about_and_the_server_serves(self):
        folder = tempfile.mkdtemp(prefix="tarvion-alpaca-")
        with open(os.path.join(folder, "settings.ini"), "w") as f:
            f.write("[TarvionX2]\nHOURSEAST=nan\n")
        rig = Rig(server_args=("-v",), folder=folder)
        rig.own_folder = True
        self.addCleanup(rig.stop)
        log = rig.server_log_text()
        self.assertIn("tarvion-alpaca: warning: the settings file " + rig.settings_path, log)
        self.assertIn('HOURSEAST "nan" is not a number', log)
        self.assertIn("not used: the plug-in's built-in value applies", log)
        rig.connect()
        self.assertTrue(rig.value("connected"))
        # A pseudo-terminal has no low-latency setting: a note with -v, no warning.
        notes = [line for line in rig.server_log_text().splitlines() if "low latency" in line]
        self.assertTrue(notes, rig.server_log_text()[-2000:])
        self.assertTrue(all("warning" not in line and "not supported" in line for line in notes), notes)

    def test_a_site_stored_at_200_east_reads_in_ascoms_range_and_stays_stored_so(self):
        folder = tempfile.mkdtemp(prefix="tarvion-alpaca-")
        path = os.path.join(folder, "settings.ini")
        # As tarvion-host stores a site given from 0 to 360.
        with open(path, "w") as f:
            f.write("[tarvion-host]\nLATITUDE=-33.5\nLONGITUDE_EAST=200\n")
        rig = Rig(site=None, folder=folder)
        rig.own_folder = True
        self.addCleanup(rig.stop)
        rig.connect()
        self.assertNotIn("site stored", rig.server_log_text())
        self.assertEqual(rig.value("sitelatitude"), -33.5)
        self.assertEqual(rig.value("sitelongitude"), -160.0)
        with open(path) as f:
            self.assertIn("LONGITUDE_EAST=200\n", f.read())
        # Given on the command line so, the same.
        given = Rig(site="10,350")
        self.addCleanup(given.stop)
        given.connect()
        self.assertEqual(given.value("sitelongitude"), -10.0)

    def test_discovery_answers_with_the_http_port(self):
        rig = Rig(server_args=("--discovery", "--discovery-port", str(free_udp_port())))
        self.addCleanup(rig.stop)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.settimeout(5)
            probe.sendto(b"alpacadiscovery1", ("127.0.0.1", rig.discovery_port))
            data, _ = probe.recvfrom(512)
        self.assertEqual(json.loads(data), {"AlpacaPort": rig.port})
        # IPv6 on the same port, where this computer has it.
        if socket.has_ipv6 and os.path.exists("/proc/net/if_inet6"):
            with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as probe:
                probe.settimeout(5)
                probe.sendto(b"  alpacadiscovery1  ", ("::1", rig.discovery_port))
                data, _ = probe.recvfrom(512)
            self.assertEqual(json.loads(data), {"AlpacaPort": rig.port})

    def test_basic_authentication_from_a_private_file(self):
        with tempfile.TemporaryDirectory() as directory:
            secret = os.path.join(directory, "auth")
            with open(secret, "w") as f:
                f.write("observer:clear skies\n")
            os.chmod(secret, 0o644)
            refused = os.path.join(directory, "refused")
            os.mkdir(refused)
            with self.assertRaises(AssertionError):
                Rig(server_args=("--auth", secret), folder=refused)
            with open(os.path.join(refused, "server.log")) as log:
                self.assertIn("chmod 600", log.read())
            os.chmod(secret, 0o600)
            rig = Rig(server_args=("--auth", secret))
            self.addCleanup(rig.stop)
            self.assertEqual(requests.get(rig.url("name"), timeout=10).status_code, 401)
            self.assertEqual(requests.get(rig.url("name"), auth=("observer", "wrong"), timeout=10).status_code, 401)
            reply = requests.get(rig.url("name"), auth=("observer", "clear skies"), timeout=10)
            self.assertEqual(reply.status_code, 200)
            self.assertEqual(reply.json()["ErrorNumber"], 0)
            # The setup page's status is the page's: behind the same password.
            self.assertEqual(requests.get(rig.base + "/setup/status", timeout=10).status_code, 401)
            reply = requests.get(rig.base + "/setup/status", auth=("observer", "clear skies"), timeout=10)
            self.assertEqual(reply.status_code, 200)
            self.assertIn("status_connected", reply.json()["fields"])


if __name__ == "__main__":
    unittest.main()
