#include "resultcodes.h"

namespace tarvion {

const char* resultText(int nCode)
{
    // The three lists are disjoint but for 0, which means "ok" in each.
    static const char* (*const texts[])(int) = {tarvionResultText, serialResultText, hostExitText};
    for (const auto text : texts) {
        if (const char* psz = text(nCode))
            return psz;
    }
    return "unknown error";
}

int exitStatusFor(int nCode)
{
    if (nCode >= 0 && nCode < 256)
        return nCode;
    return 1;
}

} // namespace tarvion
