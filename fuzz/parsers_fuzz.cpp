// Arbitrary texts into the three coordinate parsers, the field splitter and
// the rate-pair replies.
//
// Input: byte 0 picks the splitter's delimiter (low 2 bits), the rate pair
// (bits 2-4, modulo 5) and the firmware (bit 5: below 5 when set); the
// rest is the text.

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "Tarvion.h"
#include "fuzz_services.h"

using namespace tarvion_fuzz;

namespace {

// Replies from a queue of bytes; silence once it is empty. What is queued
// arrives when the next command is written, as a controller answers it: so
// the controller's clean-up of a line left dirty never eats it.
class QueueSerial : public SerXInterface
{
public:
    std::deque<unsigned char> bytes;
    std::deque<unsigned char> next;
    int open(const char*, const unsigned long&, const Parity&, const char*) override { return 0; }
    int close() override { return 0; }
    int flushTx() override { return 0; }
    int purgeTxRx() override { return 0; }
    int readFile(void* lpBuf, const unsigned long dwTotal, unsigned long& dwRead, const unsigned long&) override
    {
        dwRead = 0;
        unsigned char* pOut = static_cast<unsigned char*>(lpBuf);
        while (dwRead < dwTotal && !bytes.empty()) {
            pOut[dwRead++] = bytes.front();
            bytes.pop_front();
        }
        return 0;
    }
    int writeFile(void*, const unsigned long& dwTotal, unsigned long& dwWritten) override
    {
        dwWritten = dwTotal;
        bytes.insert(bytes.end(), next.begin(), next.end());
        next.clear();
        return 0;
    }
    void queue(const std::string& str) { next.insert(next.end(), str.begin(), str.end()); }
    void clear()
    {
        bytes.clear();
        next.clear();
    }
};

struct LinkedController
{
    QueueSerial serial;
    CTarvionController controller;
    // The last exchange read a one-byte reply, so a "#" that comes first ends that reply.
    bool bAfterOneByte = false;

    explicit LinkedController(const char* pszBanner)
    {
        controller.setSerxPointer(&serial);
        // Banner, refraction accepted, then the four rate read-backs.
        serial.queue(pszBanner);
        serial.queue("1");
        for (int i = 0; i < 4; i++)
            serial.queue("1,1#");
        if (controller.connect("/dev/fuzz") != 0 || !controller.isConnected())
            fail("controller did not link");
        serial.clear();
    }
};

LinkedController* g_pModern = nullptr;
LinkedController* g_pOld = nullptr;

// Whether atoi's reading finds any digits.
bool holdsNumber(const char* psz)
{
    char* pEnd = nullptr;
    static_cast<void>(std::strtoll(psz, &pEnd, 10));
    return pEnd != psz;
}

// atoi's reading with the result clamped to int.
int clampedInt(const char* psz)
{
    errno = 0;
    long long ll = std::strtoll(psz, nullptr, 10);
    if (ll > INT_MAX)
        return INT_MAX;
    if (ll < INT_MIN)
        return INT_MIN;
    return static_cast<int>(ll);
}

void checkParsers(CTarvionController& controller, const std::string& strText)
{
    // Exactly sized: a read past the terminator is caught.
    std::vector<char> text(strText.begin(), strText.end());
    text.push_back(0);
    const std::vector<char> original = text;

    const double dRa = controller.raStringToDouble(text.data());
    const double dDec = controller.decStringToDouble(text.data());
    const double dAz = controller.azStringToDouble(text.data());
    FUZZ_CHECK(text == original, 0);

    // Two-character fields bound every value. The azimuth's three characters
    // may spell "inf", "nan" or "9e9": the park text still fits its buffer.
    FUZZ_CHECK(std::isfinite(dRa) && dRa >= 0.0 && dRa < 100.0, dRa);
    FUZZ_CHECK(std::isfinite(dDec) && std::fabs(dDec) < 102.0, dDec);
    FUZZ_CHECK(!std::isfinite(dAz) || std::fabs(dAz) < 1e10, dAz);

    // The controller's long forms read back to the value they spell.
    if (strText.find('\0') != std::string::npos)
        return;
    auto digits = [&](size_t nAt, size_t nCount) {
        int n = 0;
        for (size_t i = nAt; i < nAt + nCount; i++) {
            if (i >= strText.size() || strText[i] < '0' || strText[i] > '9')
                return -1;
            n = n * 10 + (strText[i] - '0');
        }
        return n;
    };
    if (strText.size() == 8 && strText[5] != '.' && digits(0, 2) >= 0 && digits(3, 2) >= 0 && digits(6, 2) >= 0) {
        double dExpected = digits(0, 2) + digits(3, 2) / 60.0 + digits(6, 2) / 3600.0;
        if (dExpected > 24.0)
            dExpected -= 24.0;
        FUZZ_CHECK(std::fabs(dRa - dExpected) < 1e-9, dRa * 1e6);
    }
    if (strText.size() == 9 && digits(1, 2) >= 0 && digits(4, 2) >= 0 && digits(7, 2) >= 0) {
        double dExpected = digits(1, 2) + digits(4, 2) / 60.0 + digits(7, 2) / 3600.0;
        if (strText[0] == '-')
            dExpected = -dExpected;
        FUZZ_CHECK(std::fabs(dDec - dExpected) < 1e-9, dDec * 1e6);
    }
    if (strText.size() == 9 && digits(0, 3) >= 0 && digits(4, 2) >= 0 && digits(7, 2) >= 0) {
        const double dExpected = digits(0, 3) + digits(4, 2) / 60.0 + digits(7, 2) / 3600.0;
        FUZZ_CHECK(std::fabs(dAz - dExpected) < 1e-9, dAz * 1e6);
    }
}

void checkFields(const std::string& strText, char cDelimiter)
{
    const char* pszText = strText.c_str(); // ends at the first NUL, as the splitter sees it
    const std::string strSeen(pszText);
    std::vector<std::string> fields{"stale"};
    const int nErr = CTarvionController::parseFields(pszText, fields, cDelimiter);

    FUZZ_CHECK(nErr == (strSeen.empty() ? ERR_NOFIELDS : TARVION_OK), nErr);
    FUZZ_CHECK(fields.empty() == strSeen.empty(), fields.size());
    std::string strJoined;
    for (size_t i = 0; i < fields.size(); i++) {
        FUZZ_CHECK(fields[i].find(cDelimiter) == std::string::npos, i);
        if (i)
            strJoined += cDelimiter;
        strJoined += fields[i];
    }
    // A trailing delimiter gives no empty last piece.
    std::string strExpected = strSeen;
    if (!strExpected.empty() && strExpected.back() == cDelimiter)
        strExpected.pop_back();
    FUZZ_CHECK(strJoined == strExpected, strJoined.size());
}

void checkRates(LinkedController& linked, int nPair, const std::string& strReply, bool bOldFirmware)
{
    typedef int (CTarvionController::*GetRates)(int&, int&);
    typedef int (CTarvionController::*SetRates)(int, int);
    static const GetRates getters[5] = {&CTarvionController::getGuideRates, &CTarvionController::getCentreRates,
                                        &CTarvionController::getFindRates, &CTarvionController::getSlewRates,
                                        &CTarvionController::getGoToRates};
    static const SetRates setters[5] = {&CTarvionController::setGuideRates, &CTarvionController::setCentreRates,
                                        &CTarvionController::setFindRates, &CTarvionController::setSlewRates,
                                        &CTarvionController::setGoToRates};
    CTarvionController& controller = linked.controller;

    linked.serial.clear();
    linked.serial.queue(strReply);
    int nRa = -7;
    int nDec = -7;
    const int nErr = (controller.*getters[nPair])(nRa, nDec);
    FUZZ_CHECK(nErr == TARVION_OK || nErr == TARVION_NAK || nErr == ERR_CMDFAILED || nErr == ERR_NORESPONSE, nErr);
    if (nErr)
        FUZZ_CHECK(nRa == -7 && nDec == -7, nErr);

    // A clean '#'-terminated text is delivered as it is: judge it directly.
    const std::string strRead =
        linked.bAfterOneByte && strReply.size() > 1 && strReply[0] == '#' ? strReply.substr(1) : strReply;
    const size_t nHash = strRead.find('#');
    const std::string strText = nHash == std::string::npos ? strRead : strRead.substr(0, nHash);
    const bool bClean = nHash != std::string::npos && strText.size() < 63 &&
                        strText.find_first_of(std::string("\x06\x15\0", 3)) == std::string::npos;
    if (bClean) {
        // A pair needs a comma and a number on each side of it.
        const size_t nComma = strText.find(',');
        const bool bPair =
            nComma != std::string::npos && holdsNumber(strText.c_str()) && holdsNumber(strText.c_str() + nComma + 1);
        FUZZ_CHECK(nErr == (bPair ? TARVION_OK : ERR_CMDFAILED), nErr);
        if (nErr == 0) {
            const int nScale = (nPair > 0 && bOldFirmware) ? 10 : 1;
            FUZZ_CHECK(nRa == clampedInt(strText.c_str()) / nScale, nRa);
            FUZZ_CHECK(nDec == clampedInt(strText.c_str() + nComma + 1) / nScale, nDec);
        }
    }

    // The values read go back out (the dialog's path), scaled as need be.
    linked.serial.clear();
    linked.serial.queue(strReply.empty() ? std::string() : strReply.substr(0, 1));
    const int nSetErr = (controller.*setters[nPair])(nRa, nDec);
    // Any other byte makes the controller clean the line first, which ends that reply too.
    linked.bAfterOneByte = !strReply.empty() && (strReply[0] == '0' || strReply[0] == '1');
    FUZZ_CHECK(nSetErr == TARVION_OK || nSetErr == ERR_CMDFAILED || nSetErr == ERR_NORESPONSE, nSetErr);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    divertLogToNull();
    g_pModern = new LinkedController("TARVIO V5.74a#");
    g_pOld = new LinkedController("TARVIO V4.10b#");
    FUZZ_CHECK(g_pModern->controller.getFirmwareMajor() == 5, g_pModern->controller.getFirmwareMajor());
    FUZZ_CHECK(g_pOld->controller.getFirmwareMajor() == 4, g_pOld->controller.getFirmwareMajor());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    if (nSize < 1)
        return 0;
    static const char kDelimiters[4] = {',', '#', ':', '\0'};
    const uint8_t cSelect = pData[0];
    const std::string strText(reinterpret_cast<const char*>(pData + 1), nSize - 1);
    const bool bOld = (cSelect & 0x20) != 0;
    LinkedController& linked = bOld ? *g_pOld : *g_pModern;

    checkParsers(linked.controller, strText);
    checkFields(strText, kDelimiters[cSelect & 3]);
    checkRates(linked, ((cSelect >> 2) & 7) % 5, strText, bOld);
    return 0;
}
