#include "resultcodes.h"

#include "serialport.h"

namespace tarvion {

const char* resultText(int nCode)
{
    switch (nCode) {
    case 0: return "ok";
    case EXIT_SETUP_FAILED: return "host set-up failed";
    case EXIT_USAGE: return "bad command line";
    case 3: return "bad rate index";
    case 21: return "NAK";
    case EXIT_INTERRUPTED: return "interrupted";
    case 206: return "command failed";
    case 209: return "no reply from the controller";
    case 211: return "no dialog service";
    case 215: return "not linked / not connected";
    case 219: return "slew requested while slewing";
    case 228: return "tracking rate not supported";
    case 229: return "slew refused";
    case 234: return "no park position";
    case 701: return "no field";
    default: break;
    }
    const char* pszSerial = serialResultText(nCode);
    return pszSerial ? pszSerial : "unknown error";
}

int exitStatusFor(int nCode)
{
    if (nCode >= 0 && nCode < 256)
        return nCode;
    return 1;
}

} // namespace tarvion
