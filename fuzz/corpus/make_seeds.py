#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets next to this script.

The seeds are checked in; run this again only after changing an input
layout (described at the top of each *_fuzz.cpp).
"""
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# Markers of the controller's byte stream (fuzz_services.h).
OPEN_FAILS, WRITE_FAILS, READ_ERROR, TIMEOUT, LITERAL = b"\xfb", b"\xfc", b"\xfd", b"\xfe", b"\xff"
ACK, NAK = b"\x06", b"\x15"

# Operation numbers of transport_fuzz.cpp.
(LINK, UNLINK, RADEC, SLEW, SLEW_DONE, SYNC, ABORT, MOVE, MOVE_END, SET_TRACKING, SIDEREAL_OR_OFF,
 TRACKING, BEYOND_POLE, GEM_LIMITS, IS_PARKED, PARK, PARK_DONE, UNPARK, UNPARK_DONE, FIRMWARE,
 GUIDE_BUTTON, RATE_BUTTON, PARK_BUTTON, RATE_NAME, DIALOG, DIRECT_LINK, GOTO_RATES, REFRACTION,
 SEND_COMMAND, READ_RESPONSE, ALTAZ_MERIDIAN, RADEC_SYNC_PARK) = range(32)


def op(number, arg=0):
    return bytes([number | (arg << 5)])


def transport(flags, facade, settings, ops, stream):
    return bytes([flags, facade, settings, len(ops)]) + b"".join(ops) + stream


CONNECT = (b"TARVIO V5.74a#" + b"1"      # banner, refraction off accepted
           + b"1" + b"1"                 # date, time
           + b"1" + b"1"                 # longitude, latitude
           + b"3,3#8,8#64,64#600,600#")  # the four rate pairs
POSITION = b"12:34:56#" + b"+45*30:15#"
MERIDIAN_QUIET = b"1#" + b"0#" + b"0#" + b"0#"  # sidereal, not parking, not slewing, east side

ALL_SERVICES = 0x01 | 0x02 | 0x04 | 0x08 | (1 << 4) | 0x40 | 0x80

SEEDS = {
    "transport_fuzz": {
        "session": transport(
            ALL_SERVICES, 0x05, 0x00,
            [op(LINK), op(RADEC), op(SLEW, 2), op(SLEW_DONE), op(SYNC, 2), op(ABORT), op(MOVE, 1),
             op(MOVE_END), op(SET_TRACKING, 1), op(TRACKING), op(BEYOND_POLE), op(IS_PARKED), op(PARK),
             op(PARK_DONE), op(UNPARK), op(UNPARK_DONE), op(FIRMWARE), op(UNLINK)],
            CONNECT + POSITION + MERIDIAN_QUIET
            + b"0#" + b"1" + b"1" + b"0#"            # slew: status, two targets, start
            + b"0#"                                  # slew done
            + b"1" + b"1" + b"12:34:56#+45*30:00#"   # sync: targets, read-back
            + b"1" + b"1#"                           # tracking set, tracking read
            + b"0#" + b"0#"                          # pier side, parked
            + b"1#" + b"1#" + b"1#"                  # park defined, parking, parked
            + b"1#" + b"0#"                          # unparked, not parked
            + b"TARVIO V5.74a#"),
        "meridian_flip": transport(
            ALL_SERVICES, 0x05, 0x00, [op(LINK), op(RADEC), op(RADEC)],
            CONNECT + POSITION + b"1#0#0#1#" + b"1" + b"1" + b"0#" + POSITION + b"1#0#0#1#"),
        "dialog": transport(
            ALL_SERVICES, 0x00, 0x09,
            [op(LINK), op(DIALOG, 3), op(GUIDE_BUTTON, 2), op(RATE_BUTTON, 1), op(PARK_BUTTON), op(RATE_NAME, 3)],
            CONNECT + b"1" + b"1" + b"1" + b"+45*00:00#180*15:00#" + b"1"),
        # A guide rate that is not a number, accepted in the dialog, then a link.
        "dialog_nan_guide_then_link": transport(ALL_SERVICES, 0x00, 0x00, [op(DIALOG, 5), op(LINK)], CONNECT),
        "silent": transport(ALL_SERVICES, 0x00, 0x00, [op(LINK), op(RADEC), op(LINK)], b""),
        "nak_and_garble": transport(
            0x43, 0x00, 0x00, [op(LINK), op(LINK), op(RADEC)],
            NAK + b"TARVIO X#" + b"TARVIO V5.74a#1" + b"3,3#8,8#64,64#600,600#" + b"\x8f\x01#" + b"12:3"),
        "long_reply": transport(
            0x43, 0x00, 0x00, [op(LINK), op(RADEC), op(TRACKING)],
            CONNECT[:15] + b"3,3#8,8#64,64#600,600#" + b"9" * 70 + b"#" + b"X" * 63 + ACK + b"1" * 63 + NAK),
        # "1#" to one-byte replies, bytes after "#", an empty reply and a reply cut at the
        # buffer: what the re-synchronisation throws away before the next command.
        "stray_bytes": transport(
            0x43, 0x00, 0x00, [op(LINK), op(RADEC), op(SLEW, 2), op(TRACKING), op(BEYOND_POLE), op(RADEC)],
            b"TARVIO V5.74a#" + b"1#" + b"#3,3#XYZ" + b"XYZ8,8#" + b",64#" + b"600,#"
            + b"1" * 70 + b"#" + b"+45*30:15#" + b"1#XYZ" + b"1#" + b"1#"
            + b"0#" + b"abc#" + b"#" + b"-1:30:00#" + b"+45*3X:15#"),
        "read_error": transport(
            0x43, 0x00, 0x00, [op(LINK), op(RADEC), op(LINK), op(IS_PARKED), op(PARK_DONE)],
            b"TARVIO V5.7" + READ_ERROR + CONNECT[:15] + b"3,3#8,8#64,64#600,600#" + b"12:3" + READ_ERROR
            + b"0" + TIMEOUT + READ_ERROR),
        "write_and_open_fail": transport(
            0x43, 0x00, 0x00, [op(LINK), op(LINK), op(LINK), op(ABORT), op(MOVE, 2), op(MOVE_END)],
            OPEN_FAILS + WRITE_FAILS + CONNECT[:15] + b"3,3#8,8#64,64#600,600#" + WRITE_FAILS
            + WRITE_FAILS + WRITE_FAILS),
        "old_firmware_direct": transport(
            0x0d, 0x27, 0x00,
            [op(DIRECT_LINK), op(GOTO_RATES, 2), op(REFRACTION, 1), op(SEND_COMMAND, 2), op(READ_RESPONSE, 5),
             op(ALTAZ_MERIDIAN, 1), op(RADEC_SYNC_PARK, 3), op(DIRECT_LINK)],
            b"TARVIO V4.10b#" + b"1" + b"1" + b"1" + b"1" + b"1" + b"30,30#80,80#640,640#6000,6000#"
            + b"9000,9000#" + b"0" + b"1#" + b"0#" + b"1#" + b"12:34:56#" + b"A" * 70
            + b"-05*15:00#005*00:00#" + b"1#0#0#1#" + b"1" + b"1" + b"0#" + b"1"
            + POSITION + MERIDIAN_QUIET + b"1" + b"1" + b"05:30:00#+45*30:15#" + b"1#1#" + b"0#"),
    },
    "parsers_fuzz": {
        "ra_long": b"\x00" + b"12:34:56",
        "ra_wrap": b"\x04" + b"24:00:01",
        "ra_short": b"\x08" + b"12:34.5",
        "dec_long": b"\x0c" + b"-05*07:30",
        "dec_sign": b"\x10" + b"-00*30:00",
        "az_long": b"\x01" + b"123*45:36",
        "rates_old": b"\x24" + b"25,47#",
        "rates_no_comma": b"\x28" + b"25#",
        "rates_overflow": b"\x2c" + b"99999999999,-99999999999#",
        "fields": b"\x01" + b"a##b#",
        "fields_lone": b"\x00" + b",",
        "ack_reply": b"\x04" + ACK,
        "nak_reply": b"\x08" + b"12" + NAK,
        "long_reply": b"\x0c" + b"1" * 63 + b",2" * 10 + b"#",
        "rates_no_number": b"\x04" + b"XYZ8,8",
        "ra_negative_hours": b"\x00" + b"-1:30:00",
    },
    "targets_fuzz": {
        "worked_example": struct.pack("<ddd", 12.582222222222223, -5.125, 180.25) + b"\x3f",
        "cut_not_rounded": struct.pack("<ddd", 10.1, 33.3, 5.0) + b"\x3f",
        "not_numbers": struct.pack("<ddd", math.nan, math.inf, -math.inf) + b"\x3f",
        "huge": struct.pack("<ddd", 1e10, -1e300, 1.7976931348623157e308) + b"\x0f",
        "negative_zero": struct.pack("<ddd", -0.0, -0.0001, 359.99999) + b"\x08",
        "edges": struct.pack("<ddd", 23.999999, 89.99999, 5e-324) + b"\x00",
        "int_edge": struct.pack("<ddd", 2147483647.5, -2147483648.5, -5.25) + b"\x20",
    },
    # Byte 0: method (GET 0, PUT 1, POST 2) and bit 3 for a loopback peer; then path, query, body.
    "alpaca_fuzz": {
        "connect": b"\x09/api/v1/telescope/0/connected\n\nConnected=True&ClientID=1&ClientTransactionID=2",
        "position": b"\x08/api/v1/telescope/0/rightascension\nClientTransactionID=3&clientid=4\n",
        "goto": b"\x09/api/v1/telescope/0/slewtocoordinatesasync\n\nRightAscension=5.5&Declination=-1E-05",
        "move": b"\x09/api/v1/telescope/0/moveaxis\n\nAxis=0&Rate=0.0012534223871370172",
        "pulse": b"\x09/api/v1/telescope/0/pulseguide\n\nDirection=2&Duration=7",
        "rates": b"\x08/api/v1/telescope/0/axisrates\naXIS=1\n",
        "date": b"\x09/api/v1/telescope/0/utcdate\n\nUTCDate=2026-03-04T17%3A45%3A31.1234567%2B01%3A00",
        "state": b"\x08/api/v1/telescope/0/devicestate\n\n",
        "devices": b"\x08/management/v1/configureddevices\nClientTransactionID=4294967295\n",
        "setup": b"\x0a/setup/v1/telescope/0/setup\n\ntoken=token&meridian=2&hours_west=1.5&guide_ra=0.5&"
                 b"switches=1&sync_time=1&latitude=48&longitude=11&elevation=500&action=set_guide",
        "bad_id": b"\x00/api/v1/telescope/0/name\nClientTransactionID=-1\n",
        "setup_status": b"\x00/setup/status\n\n",
        "setup_port": b"\x0a/setup\n\ntoken=token&port=%FF%FEtty&action=save",
        # Bytes a reply must show escaped: in a value, a path, and a form's number and action.
        "bad_value_bytes": b"\x01/api/v1/telescope/0/connected\n\nConnected=%00a%0D%0A%FF%E2%82&ClientID=%C3",
        "bad_path_bytes": b"\x00/api/v1/telescope/0/x%FF%0D%E2%80%A8\nClientTransactionID=1%F0%9F\n",
        "setup_bad_bytes": b"\x0a/setup\n\ntoken=token&hours_east=1%00%FF%22%3C&action=%C2%85%ED%A0%80",
    },
}

# http_fuzz: byte 0 is the piece size (low 6 bits) and the loopback bit (0x40); then the stream.
HOST = b"Host: 127.0.0.1:11111\r\n"
FORM = b"Content-Type: application/x-www-form-urlencoded\r\n"
GOTO_FORM = b"RightAscension=5.5&Declination=10"
SEEDS["http_fuzz"] = {
    "pipelined": b"\x47" + b"GET /api/v1/telescope/0/name?ClientTransactionID=1 HTTP/1.1\r\n" + HOST + b"\r\n"
                 + b"PUT /api/v1/telescope/0/connected HTTP/1.1\r\n" + HOST + FORM
                 + b"Content-Length: 14\r\n\r\nConnected=true"
                 + b"GET /management/v1/configureddevices HTTP/1.1\r\n" + HOST + b"Connection: close\r\n\r\n",
    "chunked": b"\x43" + b"PUT /api/v1/telescope/0/slewtocoordinatesasync HTTP/1.1\r\n" + HOST + FORM
               + b"Transfer-Encoding: chunked\r\n\r\n" + b"%x\r\n" % len(GOTO_FORM) + GOTO_FORM + b"\r\n0\r\n\r\n",
    "continue": b"\x45" + b"PUT /api/v1/telescope/0/tracking HTTP/1.1\r\n" + HOST + b"Expect: 100-continue\r\n"
                + b"Content-Length: 13\r\n\r\nTracking=True",
    "setup": b"\x4c" + b"POST /setup HTTP/1.1\r\n" + HOST + b"Origin: http://127.0.0.1:11111\r\n"
             + b"Authorization: Basic b2JzZXJ2ZXI6Y2xlYXI=\r\n" + FORM
             + b"Content-Length: 30\r\n\r\ntoken=token&hours_west=2&action=save",
    "smuggled": b"\x01" + b"GET /api/v1/telescope/0/name HTTP/1.1\r\n" + HOST
                + b"Content-Length: 0\r\nContent-Length: 60\r\n\r\n"
                + b"PUT /api/v1/telescope/0/abortslew HTTP/1.1\r\n" + HOST + b"\r\n",
    "foreign_host": b"\x60" + b"PUT /api/v1/telescope/0/park HTTP/1.1\r\nHost: rebound.example:11111\r\n"
                    + b"Content-Length: 0\r\n\r\n",
    "http10": b"\x08" + b"GET /api/v1/telescope/0/rightascension HTTP/1.0\r\n\r\n",
    "folded_trickle": b"\x00" + b"GET /api/v1/telescope/0/name HTTP/1.1\r\n" + HOST + b"X-A: a\r\n b\r\n"
                      + b"X-B: c\r\n\r\n",
}


def main():
    for target, seeds in SEEDS.items():
        folder = os.path.join(HERE, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
