#pragma once

#include "TarvionResultCodes.h"

namespace tarvion {

// Meaning of a result code from the plug-in, the serial port or the host.
const char* resultText(int nCode);

// The exit status for a result code: the code itself when it fits.
int exitStatusFor(int nCode);

} // namespace tarvion
