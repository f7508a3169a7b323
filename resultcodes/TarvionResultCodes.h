#pragma once

// Every result code the plug-in, the host's serial port and the host itself
// hand out, each declared once with its meaning. The plug-in includes this,
// so it depends on nothing, not even the standard library.
//
// The texts are what tarvion-host prints after the code; the README's table
// lists the same codes and texts (a test compares them). A code added to an
// enum without a text breaks the build (the switches have no default).

// The plug-in's codes. The ERR_ names are the observatory program's own for
// its driver codes (the log lines print them); TARVION_ ones are this
// driver's.
enum TarvionResult : int {
    TARVION_OK = 0,
    TARVION_BAD_RATE_INDEX = 3,
    TARVION_NAK = 21,
    ERR_CMDFAILED = 206,
    ERR_NORESPONSE = 209,
    ERR_NOUIAVAILABLE = 211,
    ERR_NOLINK = 215,
    ERR_MOUNTSLEWING = 219,
    ERR_BADTRACKINGRATE = 228,
    ERR_SLEWREFUSED = 229,
    ERR_NOPARKPOSITION = 234,
    ERR_NOFIELDS = 701
};

// Meaning of a plug-in code, or null for a code that is not one.
inline const char* tarvionResultText(int nCode)
{
    switch (static_cast<TarvionResult>(nCode)) {
    case TARVION_OK: return "ok";
    case TARVION_BAD_RATE_INDEX: return "bad rate index";
    case TARVION_NAK: return "NAK";
    case ERR_CMDFAILED: return "command failed";
    case ERR_NORESPONSE: return "no reply from the controller";
    case ERR_NOUIAVAILABLE: return "no dialog service";
    case ERR_NOLINK: return "not linked / not connected";
    case ERR_MOUNTSLEWING: return "slew requested while slewing";
    case ERR_BADTRACKINGRATE: return "tracking rate not supported";
    case ERR_SLEWREFUSED: return "slew refused";
    case ERR_NOPARKPOSITION: return "no park position";
    case ERR_NOFIELDS: return "no field";
    }
    return nullptr;
}

namespace tarvion {

// The host's serial port. The plug-in hands these up unchanged, so they stay
// below 256 (the host's exit status) and clear of every other code here.
enum SerialResult : int {
    SERIAL_OK = 0,
    SERIAL_NO_NAME = 30,
    SERIAL_NOT_FOUND = 31,
    SERIAL_NO_PERMISSION = 32,
    SERIAL_BUSY = 33,
    SERIAL_NOT_A_TTY = 34,
    SERIAL_BAD_BAUD = 35,
    SERIAL_SETUP_FAILED = 36,
    SERIAL_NOT_OPEN = 37,
    SERIAL_READ_FAILED = 38,
    SERIAL_WRITE_FAILED = 39,
    SERIAL_OPEN_FAILED = 40
};

// Meaning of a serial port code, or null for a code that is not one.
inline const char* serialResultText(int nCode)
{
    switch (static_cast<SerialResult>(nCode)) {
    case SERIAL_OK: return "ok";
    case SERIAL_NO_NAME: return "no serial port name";
    case SERIAL_NOT_FOUND: return "serial port not found";
    case SERIAL_NO_PERMISSION: return "no permission to open the serial port";
    case SERIAL_BUSY: return "serial port in use by another program";
    case SERIAL_NOT_A_TTY: return "not a serial port";
    case SERIAL_BAD_BAUD: return "baud rate not supported";
    case SERIAL_SETUP_FAILED: return "serial port refused its settings";
    case SERIAL_NOT_OPEN: return "serial port not open";
    case SERIAL_READ_FAILED: return "serial read failed (line hung up?)";
    case SERIAL_WRITE_FAILED: return "serial write failed";
    case SERIAL_OPEN_FAILED: return "serial port would not open";
    }
    return nullptr;
}

// Exit statuses of tarvion-host itself, clear of the codes above.
enum HostExit : int {
    EXIT_SETUP_FAILED = 1, // the plug-in would not load, the simulator would not start, no site to send
    EXIT_USAGE = 2,
    EXIT_SETTINGS_NOT_SAVED = 4,
    EXIT_TIMED_OUT = 124, // a goto, park or unpark outlasted --timeout; the mount was stopped
    // A signal ended the run (128 + its number, as the shell reports it); a
    // moving mount was stopped first.
    EXIT_HANGUP = 129,
    EXIT_INTERRUPTED = 130,
    EXIT_QUIT = 131,
    EXIT_TERMINATED = 143
};

// Meaning of a host exit status, or null for a status that is not one.
inline const char* hostExitText(int nCode)
{
    switch (static_cast<HostExit>(nCode)) {
    case EXIT_SETUP_FAILED: return "host set-up failed";
    case EXIT_USAGE: return "bad command line";
    case EXIT_SETTINGS_NOT_SAVED: return "settings not saved";
    case EXIT_TIMED_OUT: return "wait limit reached";
    case EXIT_HANGUP: return "hang-up (SIGHUP)";
    case EXIT_INTERRUPTED: return "interrupted (SIGINT)";
    case EXIT_QUIT: return "quit (SIGQUIT)";
    case EXIT_TERMINATED: return "terminated (SIGTERM)";
    }
    return nullptr;
}

} // namespace tarvion
