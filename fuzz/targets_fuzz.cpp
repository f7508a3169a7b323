// Arbitrary doubles (NaN, infinities, huge and tiny values) into the target
// texts and the park-position text.
//
// Input: three doubles in machine order (right ascension, declination or
// altitude, azimuth), missing bytes zero, then one byte for the buffer size
// (1 to 64).

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Tarvion.h"
#include "fuzz_services.h"

using namespace tarvion_fuzz;

namespace {

CTarvionController* g_pParser = nullptr;

typedef void (*BuildOne)(double, char*, int);

// Builds into a buffer of exactly the given size, so the address checker
// sees any write past it, and returns the text.
std::vector<char> build(BuildOne fnBuild, double dValue, int nSize)
{
    std::vector<char> out(static_cast<size_t>(nSize), '\x55');
    fnBuild(dValue, out.data(), nSize);
    return out;
}

void checkText(const std::vector<char>& text, const char* pszPrefix)
{
    const void* pNul = std::memchr(text.data(), 0, text.size());
    FUZZ_CHECK(pNul != nullptr, text.size());
    const size_t nLen = std::strlen(text.data());
    FUZZ_CHECK(nLen < 64 && nLen < text.size(), nLen);
    // What fits of the prefix is always there.
    const size_t nPrefix = std::strlen(pszPrefix);
    const size_t nCompare = nLen < nPrefix ? nLen : nPrefix;
    FUZZ_CHECK(std::strncmp(text.data(), pszPrefix, nCompare) == 0, nLen);
}

// In the controller's range the text reads back to the value, cut (never
// rounded) to the second below.
void checkRoundTrip(const char* pszText, double dValue, bool bDeclination)
{
    char szField[16] = {0};
    std::strncpy(szField, pszText + 5, 10);
    char* pszHash = std::strchr(szField, '#');
    FUZZ_CHECK(pszHash != nullptr, 0);
    *pszHash = 0;
    FUZZ_CHECK(std::strlen(szField) == (bDeclination ? 9U : 8U), std::strlen(szField));
    const double dRead = bDeclination ? g_pParser->decStringToDouble(szField) : g_pParser->raStringToDouble(szField);
    if (bDeclination)
        FUZZ_CHECK(szField[0] == (dValue < 0 ? '-' : '+'), szField[0]);
    const double dShort = std::fabs(dValue) - std::fabs(dRead);
    FUZZ_CHECK(dShort > -1e-9 && dShort < 1.0 / 3600.0 + 1e-9, dShort * 1e9);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    divertLogToNull();
    g_pParser = new CTarvionController;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    double adValues[3] = {0.0, 0.0, 0.0};
    std::memcpy(adValues, pData, nSize < sizeof(adValues) ? nSize : sizeof(adValues));
    const int nBuffer = nSize > sizeof(adValues) ? 1 + pData[sizeof(adValues)] % 64 : 64;
    const double dRa = adValues[0];
    const double dDec = adValues[1];
    const double dAz = adValues[2];

    for (int nBufSize : {64, nBuffer}) {
        const std::vector<char> ra = build(&CTarvionController::buildRaTarget, dRa, nBufSize);
        checkText(ra, "#:Sr ");
        const std::vector<char> dec = build(&CTarvionController::buildDecTarget, dDec, nBufSize);
        checkText(dec, "#:Sd ");

        std::vector<char> park(static_cast<size_t>(nBufSize), '\x55');
        CTarvionController::buildParkPosition(dDec, dAz, park.data(), nBufSize);
        checkText(park, "#:YSX");

        if (nBufSize != 64)
            continue;
        if (dRa >= 0.0 && dRa < 24.0)
            checkRoundTrip(ra.data(), dRa, false);
        if (dDec > -90.0 && dDec < 90.0)
            checkRoundTrip(dec.data(), dDec, true);
        if (std::fabs(dDec) < 1000.0 && std::fabs(dAz) < 1000.0) {
            // Four decimals each, the altitude signed.
            double dAlt = 0.0;
            double dAzRead = 0.0;
            char cEnd = 0;
            FUZZ_CHECK(std::sscanf(park.data(), "#:YSX%lf,%lf%c", &dAlt, &dAzRead, &cEnd) == 3, 0);
            FUZZ_CHECK(cEnd == '#' && (park[5] == '+' || park[5] == '-'), cEnd);
            FUZZ_CHECK(std::fabs(dAlt - dDec) <= 0.00005 + 1e-9 && std::fabs(dAzRead - dAz) <= 0.00005 + 1e-9, 0);
        }
    }
    return 0;
}
