#include "site.h"

#include <cstdio>

namespace tarvion {

std::string unknownSiteWarning(const std::string& strHowToSet)
{
    char szSite[64];
    std::snprintf(szSite, sizeof(szSite), "%g N, %g E", DEFAULT_SITE_LATITUDE, DEFAULT_SITE_LONGITUDE_EAST);
    return std::string("no site known, so hour angles (the plug-in's meridian checks) are worked out for ") + szSite +
           ", not where this mount stands: " + strHowToSet;
}

} // namespace tarvion
