#pragma once

#include <string>
#include <vector>

namespace tarvion {

// The serial ports present, in the order a user would pick from: the
// adapters' stable names in /dev/serial/by-id/ first, then /dev/ttyUSB*, then
// /dev/ttyACM* (each group in natural order: ttyUSB2 before ttyUSB10). A
// ttyUSB or ttyACM that a by-id name already leads to is not listed again.
// strRoot is put in front of every path searched and returned (tests give
// a folder of their own; "" is the real /dev).
std::vector<std::string> serialPortsPresent(const std::string& strRoot = std::string());

// Where serialPortsPresent looks, for messages: "/dev/serial/by-id/*, /dev/ttyUSB*, /dev/ttyACM*".
std::string serialPortPlaces();

} // namespace tarvion
