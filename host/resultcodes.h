#pragma once

namespace tarvion {

// Exit statuses of the host itself, clear of the plug-in's and the serial port's codes.
enum HostExit {
    EXIT_SETUP_FAILED = 1, // the plug-in would not load, the simulator would not start
    EXIT_USAGE = 2,
    EXIT_INTERRUPTED = 130
};

// Meaning of a result code from the plug-in, the serial port or the host.
const char* resultText(int nCode);

// The exit status for a result code: the code itself when it fits.
int exitStatusFor(int nCode);

} // namespace tarvion
