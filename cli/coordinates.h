#pragma once

#include <string>

namespace tarvion {

// "12:34:56", "12:34.5", "12.5823" (hours, 0 up to 24).
bool parseHours(const std::string& strText, double& dHours);
// "-05:07:30", "-05d07m30s", "-05°07'30\"", "-05*07:30", "+20*15", "-5.125" (degrees, -90 to 90).
bool parseDegrees(const std::string& strText, double& dDegrees);
// As above; on failure strWhy names the value and says what is wrong ("RA
// 12:99:00: minutes must be below 60", "Dec -95 is outside -90 to 90 degrees").
bool parseHours(const std::string& strText, double& dHours, std::string& strWhy);
bool parseDegrees(const std::string& strText, double& dDegrees, std::string& strWhy);
// A signed sexagesimal value without range check ("-0:03", "1.5"), for hour angles.
bool parseSignedSexagesimal(const std::string& strText, double& dValue);
bool parseSignedSexagesimal(const std::string& strText, double& dValue, std::string& strWhy);

// "05:12:33.4"
std::string formatHours(double dHours);
// "+20*15:00"
std::string formatDegrees(double dDegrees);

} // namespace tarvion
