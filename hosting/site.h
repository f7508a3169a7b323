#pragma once

#include <string>

namespace tarvion {

class IniSettingsStore;

// The site a host works out hour angles for while it knows none (the
// plug-in's meridian checks need one): the simulator's. It is never sent to a
// controller as the site, and every host says so where it links.
constexpr double DEFAULT_SITE_LATITUDE = 48.0;
constexpr double DEFAULT_SITE_LONGITUDE_EAST = 11.0;

// The warning of a host that knows no site, naming the site used instead and
// how this host's user sets the real one (strHowToSet: "give --site LAT,LON").
std::string unknownSiteWarning(const std::string& strHowToSet);

// The site kept in a host's settings store (SITE_SECTION), its longitude
// normalised by siteLongitudeEast (valueranges.h). The file is never
// rewritten to that form: what it holds in -180 to 360 is the same place, and
// every host reads it so. False, with nothing set, when neither key is
// stored; false too, with strProblem naming each key that is missing or
// cannot be used ("LATITUDE is missing"), when the stored site is not whole.
bool readStoredSite(IniSettingsStore& store, double& dLatitude, double& dLongitudeEast, std::string& strProblem);

} // namespace tarvion
