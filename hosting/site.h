#pragma once

#include <string>

namespace tarvion {

// The site a host works out hour angles for while it knows none (the
// plug-in's meridian checks need one): the simulator's. It is never sent to a
// controller as the site, and every host says so where it links.
constexpr double DEFAULT_SITE_LATITUDE = 48.0;
constexpr double DEFAULT_SITE_LONGITUDE_EAST = 11.0;

// The warning of a host that knows no site, naming the site used instead and
// how this host's user sets the real one (strHowToSet: "give --site LAT,LON").
std::string unknownSiteWarning(const std::string& strHowToSet);

} // namespace tarvion
