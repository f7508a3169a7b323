// The controller's replies as an arbitrary byte stream, behind every host
// operation of the driver and every controller operation.
//
// Input layout:
//   byte 0   flags: bit0 facade present, bit1 settings store present,
//            bit2 sync time, bit3 sync location, bits4-5 meridian mode,
//            bit6 host mutex present, bit7 dialog service present
//   byte 1   facade values: bits0-2 hour angle, bits3-4 site, bits5-7 date text
//   byte 2   settings values: bits0-2 east/west limits, bits3-5 flip hour,
//            bits6-7 the stored port name (short, empty, 999 or 1500 characters)
//   byte 3   number of operations (low 5 bits)
//   then one byte per operation: low 5 bits which, high 3 bits its argument
//   the rest: the controller's byte stream (markers in fuzz_services.h)

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Tarvion.h"
#include "fuzz_services.h"
#include "x2guiinterface.h"
#include "x2mount.h"

using namespace tarvion_fuzz;

namespace {

// The operation's 3-bit argument p indexes this table and kDec together, so the coordinates come
// in fixed pairs: p = 4 gives 24.0 with 90.0, and p = 7 gives NaN with infinity. Reordering one
// table changes what saved inputs replay.
const double kRa[8] = {0.0, 5.5, 12.582222222222223, 23.999999, 24.0, -0.5, 1e10, NAN};
const double kDec[8] = {0.0, -0.0001, 45.5, -89.99999, 90.0, 91.5, -1e300, INFINITY};
const double kHourAngle[8] = {-11.0, -6.5, -6.0, -0.1, 0.0, 0.5, 6.0, NAN};
// Serves both the stored hour settings and the dialog's numeric fields. The store receives these
// through std::to_string, so NaN arrives as text and 1e308 as more than 300 digits.
const double kHours[8] = {0.0, 1.5, -1.5, 6.0, -6.0, 12.0, NAN, 1e308};
// The same argument also picks the two flags of setTrackingRates, so each rate meets one flag pair
// only: index 2 sends 0.5490149 with false and true, index 3 sends 0.0410681 with true and true.
const double kTrackRa[8] = {0.0, 1e-5, 0.5490149, 0.0410681, 0.3, 15.0410681, NAN, -INFINITY};
const double kTrackDec[8] = {0.0, 0.0, 0.0, 0.0, 0.25, 0.0, NAN, 0.0};
const double kGuide[8] = {0.3, 0.0, 1.25, -0.3, 1e10, NAN, INFINITY, 2147483647.0};
const int kInts[8] = {0, 1, 20, 800, -5, INT_MAX, INT_MIN, 100000};
// Zero and -1 are deliberate: the rate-name call must leave the buffer untouched for them.
const int kSizes[8] = {0, 1, 2, 5, 6, 32, 64, -1};
// Every size is at least 1, because these calls get a buffer of exactly this length.
const int kReadSizes[8] = {1, 2, 3, 8, 63, 64, 64, 64};

struct Site
{
    double dLat;
    double dLon;
};
const Site kSites[4] = {{52.5, -13.4}, {-33.9, 151.2}, {NAN, INFINITY}, {1e300, -1e300}};

// The last one fills the whole buffer without a terminator, as a careless
// host might.
const char* const kDates[8] = {"2024-03-20 21:15:07", "",         "2024-03-20",          "garbage",
                               "9999-99-99 99:99:99", "%s%n%s%n", "0000-00-00 00:00:00", nullptr};

// The order matters: operations 20, 21 and 22 address entry 0, entries 1 to 3 and entry 4 by
// position.
const char* const kEvents[5] = {"on_pushButton_clicked", "on_pushButton_2_clicked", "on_pushButton_3_clicked",
                                "on_pushButton_4_clicked", "on_pushButton_5_clicked"};

// Every plug-in code, or the fake serial port's failure passed up unchanged.
bool isDriverCode(int n)
{
    // A text from tarvionResultText is the proof that a code is known, so a new driver code needs
    // a text there or this target aborts on it.
    return tarvionResultText(n) != nullptr || n == OPEN_ERROR || n == WRITE_ERROR || n == READ_ERROR;
}

// A macro, so that the failure message shows the caller's expression. The argument is evaluated
// again when the check fails, so pass a plain variable.
#define CHECK_CODE(n) FUZZ_CHECK(isDriverCode(n), n)

// Holds no widget state: what the driver sets is dropped, and every read is answered from nArg.
// The driver can therefore read back values it never wrote, as if the user had changed them.
class DialogWidgets : public X2GUIExchangeInterface
{
public:
    int nArg = 0;
    int setEnabled(const char*, const bool&) override { return 0; }
    int setChecked(const char*, const int&) override { return 0; }
    // For radio buttons the length of the name decides: radioButton_2 has 13 characters, remainder
    // 1, so it reads as checked for arguments 1 and 5.
    int isChecked(const char* pszObject) override
    {
        // One radio button per argument value; the check boxes follow bit 0.
        return std::strstr(pszObject, "radioButton") ? (std::strlen(pszObject) % 4 == static_cast<size_t>(nArg % 4))
                                                     : (nArg & 1);
    }
    int messageBox(const char* pszTitle, const char* pszMessage) override
    {
        FUZZ_CHECK(pszTitle && pszMessage, 0);
        FUZZ_CHECK(std::strlen(pszMessage) < 64, std::strlen(pszMessage));
        return 0;
    }
    int setPropertyInt(const char*, const char*, const int&) override { return 0; }
    int propertyInt(const char*, const char*, int& nValue) override
    {
        nValue = kInts[nArg & 7];
        return 0;
    }
    int setPropertyDouble(const char*, const char*, const double&) override { return 0; }
    int propertyDouble(const char* pszObject, const char*, double& dValue) override
    {
        // The object's name selects the table, so guide fields get values such as 2147483647.0,
        // the edge of int, while the other fields get hours.
        dValue = std::strstr(pszObject, "Guide") ? kGuide[nArg & 7] : kHours[nArg & 7];
        return 0;
    }
};

class DialogService : public X2GUIInterface
{
public:
    DialogWidgets widgets;
    X2GUIEventInterface* pEvents = nullptr;
    int nArg = 0;
    int loadUserInterface(const char* pszFileName, const int&, const int&) override
    {
        FUZZ_CHECK(pszFileName && std::strcmp(pszFileName, "Tarvion.ui") == 0, 0);
        return 0;
    }
    X2GUIExchangeInterface* exchange() override { return &widgets; }
    // Runs the whole dialog in one call: at most one button event, then accept or cancel. With
    // nArg = 3 the first button is pressed and the dialog accepted; with 6 the second is pressed
    // and the dialog cancelled. As nArg stays below 8, the modal run reaches only the first two
    // events.
    int exec(bool& bAccepted) override
    {
        // Must come before the event, since the handler reads its values from these widgets.
        widgets.nArg = nArg;
        // The host delivers button events during the modal run.
        if (pEvents && (nArg & 2))
            pEvents->uiEvent(&widgets, kEvents[(nArg >> 2) % 5]);
        bAccepted = (nArg & 1) != 0;
        return 0;
    }
};

class Facade : public TheSkyXFacadeForDriversInterface
{
public:
    double dHourAngle = 0.0;
    Site site{0.0, 0.0};
    const char* pszDate = "";
    DialogService* pDialog = nullptr;

    double latitude() override { return site.dLat; }
    double longitude() override { return site.dLon; }
    double hourAngle(const double&) override { return dHourAngle; }
    // A null date fills every byte with '7' and leaves no terminator, so the driver must bound its
    // own reading. The other dates go through "%s", so the percent signs in one of them stay plain
    // text.
    int localDateTime(char* pszOut, int& nOutMaxSize) override
    {
        FUZZ_CHECK(pszOut && nOutMaxSize > 0, nOutMaxSize);
        if (pszDate)
            std::snprintf(pszOut, static_cast<size_t>(nOutMaxSize), "%s", pszDate);
        else
            std::memset(pszOut, '7', static_cast<size_t>(nOutMaxSize));
        return 0;
    }
    // Any command other than the dialog request succeeds without doing anything. Without a dialog
    // service the request returns 1 and leaves ppOut alone.
    int doCommand(const int& nCommand, void* pIn, void** ppOut) override
    {
        if (nCommand == X2_COMMAND_GET_UI) {
            if (!pDialog || !ppOut)
                return 1;
            // A void pointer carries no type, so the cast back is right only if the driver passed
            // exactly an X2GUIEventInterface pointer, not one to its own class.
            pDialog->pEvents = static_cast<X2GUIEventInterface*>(pIn);
            *ppOut = pDialog;
            return 0;
        }
        return 0;
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Runs once, before the first input, so HOME already points at the diverted folder when the
    // first driver is built.
    divertLogToNull();
    return 0;
}

// Builds the driver and its services anew for each input, so a saved input replays without the
// runs before it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    if (nSize < 4)
        return 0;
    const uint8_t cFlags = pData[0];
    const uint8_t cFacade = pData[1];
    const uint8_t cSettings = pData[2];
    size_t nOps = pData[3] & 31;
    pData += 4;
    nSize -= 4;
    // A short input keeps its operations and loses its replies: a count of 31 with 10 bytes left
    // runs 10 operations against a silent controller.
    if (nOps > nSize)
        nOps = nSize;
    const uint8_t* pOps = pData;
    ReplyStream stream;
    stream.reset(pData + nOps, nSize - nOps);

    // Declared before pMount, and so destroyed after it: the facade keeps a plain pointer to this
    // object for as long as the driver lives.
    DialogService dialog;
    // The driver takes ownership; this pointer stays behind only to observe the port, and is valid
    // while pMount lives.
    auto* pSerial = new StreamSerial(stream);
    auto* pFacade = (cFlags & 1) ? new Facade : nullptr;
    if (pFacade) {
        pFacade->dHourAngle = kHourAngle[cFacade & 7];
        pFacade->site = kSites[(cFacade >> 3) & 3];
        pFacade->pszDate = kDates[(cFacade >> 5) & 7];
        pFacade->pDialog = (cFlags & 0x80) ? &dialog : nullptr;
    }
    auto* pStore = (cFlags & 2) ? new StoreSettings : nullptr;
    if (pStore) {
        pStore->put("SYNC_TIME", (cFlags & 4) ? "1" : "0");
        pStore->put("SYNC_LOCATION", (cFlags & 8) ? "1" : "0");
        pStore->put("MERIDIAN", std::to_string((cFlags >> 4) & 3));
        pStore->put("HOURSEAST", std::to_string(kHours[cSettings & 7]));
        // Takes the entry after the east limit, wrapping at the end: index 7 pairs 1e308 in the
        // east with 0.0 in the west.
        pStore->put("HOURSWEST", std::to_string(kHours[(cSettings + 1) & 7]));
        pStore->put("FLIPHOUR", std::to_string(kHours[(cSettings >> 3) & 7]));
        static const std::string kPorts[4] = {"/dev/fuzz", "", std::string(999, 'x'), std::string(1500, 'y')};
        // StreamSerial::open accepts at most 999 characters, so the third name just fits and the
        // driver has to shorten the fourth.
        pStore->put("SERIALPORT", kPorts[cSettings >> 6]);
    }
    auto* pMutex = (cFlags & 0x40) ? new CheckingMutex : nullptr;

    // The host owns the driver; the driver owns the services.
    std::unique_ptr<X2Mount> pMount(
        new X2Mount("Tarvion", 0, pSerial, pFacade, new IdleSleeper, pStore, new QuietLogger, pMutex, new ZeroTicks));
    X2Mount& mount = *pMount;

    // A controller of its own for the operations the driver never reaches.
    StreamSerial directSerial(stream);
    // Present whatever flag bit 0 says, unlike the driver's facade. The direct controller's serial
    // port has its own open state but draws on the same reply stream, so bytes read by one
    // controller are gone for the other.
    Facade directFacade;
    directFacade.dHourAngle = kHourAngle[cFacade & 7];
    directFacade.site = kSites[(cFacade >> 3) & 3];
    directFacade.pszDate = kDates[(cFacade >> 5) & 7];
    CTarvionController direct;
    direct.setSerxPointer(&directSerial);
    direct.setTheSkyXFacade(&directFacade);
    direct.bSyncTime = (cFlags & 4) != 0;
    direct.bSyncLocation = (cFlags & 8) != 0;
    direct.nMeridianMode = (cFlags >> 4) & 3;

    for (size_t i = 0; i < nOps; i++) {
        // Byte 0x63 splits into operation 3 and argument 3: startSlewTo(23.999999, -89.99999).
        const int nOp = pOps[i] & 31;
        const int p = pOps[i] >> 5;
        // Taken before the call, because the operation may itself make or drop the link, and the
        // check after the switch needs the earlier state.
        const bool bLinkedBefore = mount.isLinked();
        const int nWritesBefore = pStore ? pStore->nWrites : 0;
        int nErr = 0;
        bool bLinkTested = false;

        switch (nOp) {
        case 0:
            // May run while already linked. The driver must then not open the port a second time,
            // since StreamSerial::open aborts on that.
            nErr = mount.establishLink();
            // A failed link holds no port; a good one holds exactly one.
            FUZZ_CHECK(pSerial->isOpen() == (nErr == 0), nErr);
            FUZZ_CHECK(mount.isLinked() == (nErr == 0), nErr);
            break;
        case 1:
            nErr = mount.terminateLink();
            FUZZ_CHECK(!pSerial->isOpen(), 0);
            break;
        case 2: {
            double dRa = 0.0, dDec = 0.0;
            nErr = mount.raDec(dRa, dDec, false);
            bLinkTested = true;
            break;
        }
        case 3:
            nErr = mount.startSlewTo(kRa[p], kDec[p]);
            bLinkTested = true;
            break;
        case 4: {
            bool bDone = false;
            nErr = mount.isCompleteSlewTo(bDone);
            bLinkTested = true;
            break;
        }
        case 5:
            nErr = mount.syncMount(kRa[p], kDec[p]);
            bLinkTested = true;
            // Narrower than the general check: a raw serial failure such as 9002 must be
            // translated before it leaves this call.
            FUZZ_CHECK(nErr == TARVION_OK || nErr == ERR_CMDFAILED || nErr == ERR_NOLINK, nErr);
            break;
        case 6:
            nErr = mount.abort();
            bLinkTested = true;
            break;
        case 7: {
            const MountDriverInterface::MoveDir dir = static_cast<MountDriverInterface::MoveDir>(p & 3);
            const int nRate = p;
            nErr = mount.startOpenLoopMove(dir, nRate);
            bLinkTested = true;
            FUZZ_CHECK(nErr == TARVION_OK || nErr == ERR_CMDFAILED || nErr == ERR_NOLINK, nErr);
            // The result is not consulted: once linked, the driver must remember the requested
            // rate even if the move was refused.
            if (bLinkedBefore)
                FUZZ_CHECK(mount.rateIndexOpenLoopMove() == nRate, mount.rateIndexOpenLoopMove());
            break;
        }
        case 8:
            nErr = mount.endOpenLoopMove();
            bLinkTested = true;
            break;
        case 9:
            nErr = mount.setTrackingRates((p & 1) != 0, (p & 2) != 0, kTrackRa[p], kTrackDec[p]);
            bLinkTested = true;
            break;
        // Not marked as link-tested, so without a link any known code will do.
        case 10: nErr = (p & 1) ? mount.siderealTrackingOn() : mount.trackingOff(); break;
        case 11: {
            bool bOn = false;
            double dRa = 0.0, dDec = 0.0;
            nErr = mount.trackingRates(bOn, dRa, dDec);
            bLinkTested = true;
            break;
        }
        case 12: {
            bool bBeyond = false;
            nErr = mount.beyondThePole(bBeyond);
            bLinkTested = true;
            break;
        }
        case 13: {
            double dEast = 0.0, dWest = 0.0;
            (void)mount.flipHourAngle();
            TextOut port;
            mount.portName(port);
            FUZZ_CHECK(port.strText.size() < 1000, port.strText.size());
            nErr = mount.gemLimits(dEast, dWest);
            bLinkTested = true;
            break;
        }
        case 14: {
            // Without a link the mount must report itself parked; with one, either answer is
            // accepted.
            const bool bParked = mount.isParked();
            if (!bLinkedBefore)
                FUZZ_CHECK(bParked, 0);
            break;
        }
        case 15:
            // The declination table feeds the first argument here, the reverse of the slew order.
            nErr = mount.startPark(kDec[p], kRa[p]);
            FUZZ_CHECK(nErr == TARVION_OK || nErr == ERR_CMDFAILED, nErr);
            break;
        case 16: {
            // Starts true so that a failed query which forgets to clear it is caught.
            bool bDone = true;
            nErr = mount.isCompletePark(bDone);
            bLinkTested = true;
            // Never complete on a failed query.
            if (nErr)
                FUZZ_CHECK(!bDone, nErr);
            break;
        }
        case 17:
            nErr = mount.startUnpark();
            bLinkTested = true;
            break;
        case 18: {
            bool bDone = true;
            nErr = mount.isCompleteUnpark(bDone);
            bLinkTested = true;
            if (nErr)
                FUZZ_CHECK(!bDone, nErr);
            break;
        }
        case 19: {
            TextOut text;
            mount.deviceInfoFirmwareVersion(text);
            FUZZ_CHECK(text.strText.size() < 64, text.strText.size());
            break;
        }
        case 20:
        case 21:
        case 22: {
            // The dialog's buttons, as the host delivers them outside a modal run.
            DialogWidgets widgets;
            widgets.nArg = p;
            // Argument 5 of operation 21 gives 1 + 5 % 3 = 3, the fourth button.
            const int nEvent = nOp == 20 ? 0 : nOp == 21 ? 1 + p % 3 : 4;
            mount.uiEvent(&widgets, kEvents[nEvent]);
            break;
        }
        case 23: {
            const int nBufSize = kSizes[p];
            // At least one byte, so there is a 'Z' to inspect when the size passed is 0 or -1.
            // Otherwise the buffer is exactly sized and an overrun shows.
            std::vector<char> buf(nBufSize > 0 ? static_cast<size_t>(nBufSize) : 1U, 'Z');
            // Shifting by 2 covers indexes -2 to 5, so both ends of the rate list are tried.
            nErr = mount.rateNameFromIndexOpenLoopMove(p - 2, buf.data(), nBufSize);
            FUZZ_CHECK(nErr == TARVION_OK || nErr == ERR_CMDFAILED, nErr);
            if (nBufSize > 0 && nErr == 0)
                FUZZ_CHECK(std::memchr(buf.data(), 0, buf.size()) != nullptr, nBufSize);
            if (nBufSize <= 0)
                FUZZ_CHECK(buf[0] == 'Z', nBufSize);
            break;
        }
        case 24: {
            dialog.nArg = p;
            nErr = mount.execModalSettingsDialog();
            break;
        }
        case 25:
            // Toggles the link, because connecting with the port still open would trip the check
            // in StreamSerial::open.
            if (direct.isConnected()) {
                direct.disconnect();
                FUZZ_CHECK(!directSerial.isOpen(), 0);
            } else {
                nErr = direct.connect("/dev/fuzz");
                FUZZ_CHECK(directSerial.isOpen() == (nErr == 0), nErr);
            }
            break;
        case 26: {
            int nRa = 7, nDec = 7;
            // Also called while unlinked. StreamSerial aborts on any read or write with the port
            // closed, so the controller must then answer without touching it.
            nErr = direct.getGoToRates(nRa, nDec);
            // Checked here because the next call overwrites nErr; the check after the switch sees
            // only the last result.
            CHECK_CODE(nErr);
            if (nErr)
                FUZZ_CHECK(nRa == 7 && nDec == 7, nErr);
            // Reads the table from both ends: argument 5 sends INT_MAX with 20.
            nErr = direct.setGoToRates(kInts[p], kInts[7 - p]);
            break;
        }
        case 27: {
            bool bOn = false;
            nErr = direct.setRefractionCorrection((p & 1) != 0);
            CHECK_CODE(nErr);
            nErr = direct.getRefractionCorrection(bOn);
            CHECK_CODE(nErr);
            nErr = direct.commandTubeSwap();
            break;
        }
        case 28: {
            // Whatever arrives, the reply handed back is a C string within its size.
            const int nReplySize = kReadSizes[p];
            std::vector<char> reply(static_cast<size_t>(nReplySize), 'Z');
            if (direct.isConnected()) {
                nErr = direct.sendCommand(":GR#", reply.data(), nReplySize, p & 3, (p & 4) ? 1 : 0);
                // A failed write leaves the reply as it was.
                if (nErr != WRITE_ERROR)
                    FUZZ_CHECK(std::memchr(reply.data(), 0, reply.size()) != nullptr, nReplySize);
            }
            break;
        }
        case 29: {
            const int nBufSize = kReadSizes[p];
            std::vector<char> reply(static_cast<size_t>(nBufSize), 'Z');
            if (directSerial.isOpen()) {
                // Single-byte mode needs an odd argument and a buffer below 64, so arguments 1 and
                // 3 use it, while 5 and 7 read a full reply.
                const int bSingle = (p & 1) && nBufSize < 64 ? 1 : 0;
                nErr = direct.readResponse(reply.data(), nBufSize, bSingle);
                // A terminator is demanded only of multi-byte reads with room for one besides
                // data, which leaves out argument 0 with its one-byte buffer.
                if (nBufSize >= 2 && !bSingle)
                    FUZZ_CHECK(std::memchr(reply.data(), 0, reply.size()) != nullptr, nBufSize);
            }
            break;
        }
        case 30: {
            double dAlt = 0.0, dAz = 0.0;
            nErr = direct.getAltAz(dAlt, dAz);
            CHECK_CODE(nErr);
            nErr = direct.handleMeridian(kRa[p], kDec[p]);
            CHECK_CODE(nErr);
            nErr = direct.parkSetParkPosition();
            break;
        }
        case 31: {
            double dRa = 0.0, dDec = 0.0;
            nErr = direct.getRADec(dRa, dDec);
            CHECK_CODE(nErr);
            nErr = direct.syncRADec(kRa[p], kDec[p]);
            CHECK_CODE(nErr);
            nErr = direct.park(0.0, 0.0);
            CHECK_CODE(nErr);
            nErr = direct.unPark();
            break;
        }
        default: break;
        }

        CHECK_CODE(nErr);
        // Every operation that set bLinkTested must refuse with this one code when no link existed
        // beforehand.
        if (bLinkTested && !bLinkedBefore)
            FUZZ_CHECK(nErr == ERR_NOLINK, nErr);
        // Checked after each operation, so a path that returns with the lock held is pinned to the
        // operation at fault rather than to the next one that locks.
        if (pMutex)
            FUZZ_CHECK(!pMutex->isLocked(), nOp);
        // Only an accepted settings dialog writes the store.
        if (pStore && !(nOp == 24 && (p & 1)))
            FUZZ_CHECK(pStore->nWrites == nWritesBefore, nOp);
    }
    return 0;
}
