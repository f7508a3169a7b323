#pragma once

#include <string>

namespace tarvion {

// "12:34:56", "12:34.5", "12.5823" (hours, 0 up to 24).
bool parseHours(const std::string& strText, double& dHours);
// "-05*07:30", "-05:07:30", "+20*15", "-5.125" (degrees, -90 to 90).
bool parseDegrees(const std::string& strText, double& dDegrees);
// A signed sexagesimal value without range check ("-0:03", "1.5"), for hour angles.
bool parseSignedSexagesimal(const std::string& strText, double& dValue);

// "05:12:33.4"
std::string formatHours(double dHours);
// "+20*15:00"
std::string formatDegrees(double dDegrees);

} // namespace tarvion
