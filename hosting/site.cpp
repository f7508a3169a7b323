/*
 * Words the warning for a host without a site, and reads a stored site as a pair that is either
 * whole or not used. The caller's coordinates are written only once both values have passed.
 */
#include "site.h"

#include <cmath>
#include <cstdio>

#include "settingsstore.h"
#include "valueranges.h"

namespace tarvion {

std::string unknownSiteWarning(const std::string& strHowToSet)
{
    char szSite[64];
    std::snprintf(szSite, sizeof(szSite), "%g N, %g E", DEFAULT_SITE_LATITUDE, DEFAULT_SITE_LONGITUDE_EAST);
    return std::string("no site known, so hour angles (the plug-in's meridian checks) are worked out for ") + szSite +
           ", not where this mount stands: " + strHowToSet;
}

bool readStoredSite(IniSettingsStore& store, double& dLatitude, double& dLongitudeEast, std::string& strProblem)
{
    strProblem.clear();
    const bool bLat = store.contains(SITE_SECTION, SITE_LATITUDE_KEY);
    const bool bLon = store.contains(SITE_SECTION, SITE_LONGITUDE_KEY);
    // An empty strProblem with false is how a caller tells no stored site from a broken one.
    if (!bLat && !bLon)
        return false;
    // NaN as the fallback marks a key that is stored but gave no usable number.
    const double dNone = std::nan("");
    const double dLat = store.readDouble(SITE_SECTION, SITE_LATITUDE_KEY, dNone);
    const double dLon = store.readDouble(SITE_SECTION, SITE_LONGITUDE_KEY, dNone);
    const struct
    {
        const char* pszKey;
        bool bStored;
        double dValue;
    } values[] = {{SITE_LATITUDE_KEY, bLat, dLat}, {SITE_LONGITUDE_KEY, bLon, dLon}};
    // Each value gets the first reason that applies: missing, unusable, then out of range. Both
    // can fail, and their reasons are joined with a comma.
    for (const auto& value : values) {
        // The store hands out no value that fails its range (it warns about it at start).
        const std::string strWhy = !value.bStored ? std::string(value.pszKey) + " is missing"
                                   : std::isnan(value.dValue)
                                       ? std::string(value.pszKey) + " cannot be used"
                                       : checkStoredSetting(SITE_SECTION, value.pszKey, value.dValue);
        if (!strWhy.empty())
            strProblem += (strProblem.empty() ? "" : ", ") + strWhy;
    }
    if (!strProblem.empty())
        return false;
    dLatitude = dLat;
    // Normalised only after the range check, which sees the longitude as stored.
    dLongitudeEast = siteLongitudeEast(dLon);
    return true;
}

} // namespace tarvion
