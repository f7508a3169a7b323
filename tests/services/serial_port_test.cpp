// The host's serial port on a real pseudo-terminal: time-out, purge, raw
// bytes, hang-up, open failures and the byte trace.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <ostream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "serialport.h"

namespace {

using tarvion::PosixSerialPort;
using Clock = std::chrono::steady_clock;

// The controller's end of a pseudo-terminal.
class PtyMaster
{
public:
    // On a failure at any step strSlave stays empty, which is what the tests check before they use
    // the terminal.
    PtyMaster()
    {
        // O_NOCTTY keeps the terminal from becoming the test program's controlling one, where a
        // hang-up would send it a signal.
        nFd = posix_openpt(O_RDWR | O_NOCTTY);
        if (nFd >= 0 && grantpt(nFd) == 0 && unlockpt(nFd) == 0) {
            const char* pszName = ptsname(nFd);
            if (pszName)
                strSlave = pszName;
        }
    }
    ~PtyMaster() { close(); }
    void close()
    {
        if (nFd >= 0)
            ::close(nFd);
        // Tests pull the line by calling close() themselves and the destructor calls it again.
        // Without the -1 the second call would close a descriptor number that may by then belong
        // to something else.
        nFd = -1;
    }
    void send(const std::string& strBytes) const
    {
        // A failed assertion here records the failure and returns from send() only; the test that
        // called it goes on. A short write counts as a failure too.
        ASSERT_EQ(::write(nFd, strBytes.data(), strBytes.size()), static_cast<ssize_t>(strBytes.size()));
    }
    // What the port wrote, waiting up to a second for it.
    std::string receive(size_t nBytes) const
    {
        std::string strOut;
        // The result can be shorter than nBytes when the second runs out, and longer when more was
        // waiting, since one read takes up to 256 bytes. Callers therefore compare the whole
        // string.
        const auto deadline = Clock::now() + std::chrono::seconds(1);
        while (strOut.size() < nBytes && Clock::now() < deadline) {
            char buf[256];
            // A blocking read would sit past the deadline when nothing comes. With O_NONBLOCK it
            // returns -1 at once and the loop sleeps a millisecond before it tries again. The flag
            // stays set on the descriptor afterwards.
            fcntl(nFd, F_SETFL, O_NONBLOCK);
            ssize_t n = ::read(nFd, buf, sizeof(buf));
            if (n > 0)
                strOut.append(buf, static_cast<size_t>(n));
            else
                usleep(1000);
        }
        return strOut;
    }
    const std::string& slave() const { return strSlave; }

private:
    int nFd = -1;
    std::string strSlave;
};

// Gives each test its own pseudo-terminal with the port already open on the slave end, so no bytes
// or locks carry over from one test to the next.
class SerialPortTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(master.slave().empty());
        const unsigned long ulBaud = 38400;
        const SerXInterface::Parity parity = SerXInterface::B_NOPARITY;
        ASSERT_EQ(port.open(master.slave().c_str(), ulBaud, parity, nullptr), 0);
    }

    // Reads up to nBytes with one call.
    std::string readBytes(unsigned long nBytes, unsigned long ulTimeoutMs, int& nErr)
    {
        std::vector<char> buf(nBytes + 1, 0);
        // readFile has to set this count on failures as well as on success, because the returned
        // string is cut from the buffer by it.
        unsigned long ulRead = 99;
        nErr = port.readFile(buf.data(), nBytes, ulRead, ulTimeoutMs);
        return std::string(buf.data(), ulRead);
    }

    // Returns only the port's code; the number of bytes written is checked through bytesWritten()
    // where it matters.
    int write(const std::string& strText)
    {
        unsigned long ulWritten = 0;
        const unsigned long ulLength = strText.size();
        return port.writeFile(const_cast<char*>(strText.data()), ulLength, ulWritten);
    }

    // Members are destroyed in reverse order, so the port closes first, while the master end still
    // exists.
    PtyMaster master;
    PosixSerialPort port;
};

TEST_F(SerialPortTest, ReadWaitsForItsTimeOutWhenNothingArrives)
{
    // Two limits show that the wait follows its argument. The accepted spans are 29 to 180 ms and
    // 249 to 400 ms; they do not overlap, so no single fixed wait could pass both.
    for (unsigned long ulTimeout : {30UL, 250UL}) {
        const auto start = Clock::now();
        int nErr = -1;
        const std::string strGot = readBytes(1, ulTimeout, nErr);
        const double dMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        EXPECT_EQ(nErr, 0) << "a time-out is not a failure";
        EXPECT_EQ(strGot, "");
        EXPECT_GE(dMs, ulTimeout - 1.0);
        EXPECT_LT(dMs, ulTimeout + 150.0);
    }
}

TEST_F(SerialPortTest, ByteThatArrivesDuringTheWaitEndsItEarly)
{
    // The byte comes after about 40 ms, well inside the 2000 ms limit. A read that slept out its
    // whole limit would still return the byte, but would miss the 1000 ms bound below.
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        master.send("#");
    });
    const auto start = Clock::now();
    int nErr = -1;
    const std::string strGot = readBytes(1, 2000, nErr);
    const double dMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // The thread uses the fixture's master, and destroying a std::thread that was not joined ends
    // the program, so the join comes before the checks.
    late.join();
    EXPECT_EQ(nErr, 0);
    EXPECT_EQ(strGot, "#");
    EXPECT_LT(dMs, 1000.0);
}

TEST_F(SerialPortTest, PurgeThrowsAwayStaleInput)
{
    master.send("12:34:56#");
    // Gives the bytes time to reach the port's input queue. Sent too late they would arrive after
    // the purge and look as if it had missed them.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(port.purgeTxRx(), 0);
    int nErr = -1;
    // An empty string with code 0 is a plain time-out, which shows that none of the nine bytes
    // survived.
    EXPECT_EQ(readBytes(1, 50, nErr), "");
    EXPECT_EQ(nErr, 0);
    // What arrives after the purge is read as usual.
    master.send("1");
    EXPECT_EQ(readBytes(1, 500, nErr), "1");
}

// A terminal in its usual mode would act on several of these bytes: 0x11 and 0x13 are flow
// control, 0x03 interrupts, 0x7f erases and CR becomes LF. The string's length of 9 is given
// explicitly and the "#" makes it 10.
TEST_F(SerialPortTest, BytesPassUnchangedBothWays)
{
    // Raw line: no CR/LF translation, no XON/XOFF, no echo, no line buffering.
    const std::string strAll = std::string("\x06\x15\x11\x13\r\n\x03\x7f\xff", 9) + "#";
    master.send(strAll);
    int nErr = -1;
    EXPECT_EQ(readBytes(strAll.size(), 500, nErr), strAll);
    EXPECT_EQ(nErr, 0);

    ASSERT_EQ(write(strAll), 0);
    // The flush waits for the output to leave before the other end is asked for it.
    EXPECT_EQ(port.flushTx(), 0);
    EXPECT_EQ(master.receive(strAll.size()), strAll);
    EXPECT_EQ(readBytes(1, 30, nErr), "") << "the port echoed its own output";
    // Both counters stand at 10 here: the read that timed out in between adds nothing.
    EXPECT_EQ(port.bytesWritten(), strAll.size());
    EXPECT_EQ(port.bytesRead(), strAll.size());
}

TEST_F(SerialPortTest, HangUpOfTheOtherEndIsAReadFailure)
{
    master.close();
    // Starts at 0, the success code, so a read that left the code unset would fail the check.
    int nErr = 0;
    readBytes(1, 500, nErr);
    EXPECT_EQ(nErr, tarvion::SERIAL_READ_FAILED);
}

TEST_F(SerialPortTest, LineFailuresNameThePortAndSayTheControllerIsGone)
{
    master.close();
    const std::string strGone = ": the controller is gone (check the cable and its power)";
    int nErr = 0;
    readBytes(1, 500, nErr);
    ASSERT_EQ(nErr, tarvion::SERIAL_READ_FAILED);
    // lastError() is lastReason() with the port's name in front. Both are checked, so the two
    // texts cannot drift apart.
    EXPECT_EQ(port.lastError(), "port \"" + master.slave() + "\": the line hung up" + strGone);
    EXPECT_EQ(port.lastReason(), "the line hung up" + strGone);
    // The hang-up leaves the port open: the write gets as far as the system and fails with its
    // "Input/output error", instead of returning SERIAL_NOT_OPEN.
    ASSERT_EQ(write(":GR#"), tarvion::SERIAL_WRITE_FAILED);
    EXPECT_EQ(port.lastError(), "port \"" + master.slave() + "\": Input/output error" + strGone);
}

// The host's waits: a hang-up ends one at once and names the port; bytes
// that arrive meanwhile stay for the plug-in.
TEST_F(SerialPortTest, WatchingTheLineEndsAtAHangUpAndLeavesBytesAlone)
{
    master.send("12:34:56#");
    const auto start = Clock::now();
    // Nine bytes are already waiting, yet the watch must last its full 60 ms. A wait that woke for
    // input would return at once and fail the 59 ms bound.
    EXPECT_EQ(port.watchLine(60), 0);
    const double dHeldMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    EXPECT_GE(dHeldMs, 59.0);
    int nErr = -1;
    // All nine bytes are still there, so the watch consumed none.
    EXPECT_EQ(readBytes(9, 500, nErr), "12:34:56#");

    std::thread pull([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        master.close();
    });
    const auto pulled = Clock::now();
    // The limit is far longer than the 10 s allowed below, so only the hang-up, about 50 ms in,
    // can end the wait in time.
    nErr = port.watchLine(20000);
    const double dMs = std::chrono::duration<double, std::milli>(Clock::now() - pulled).count();
    pull.join();
    EXPECT_EQ(nErr, tarvion::SERIAL_READ_FAILED);
    EXPECT_LT(dMs, 10000.0) << "the hang-up did not end the wait";
    // rfind with position 0 can match only at the very start, so this means "begins with". The
    // text after the reason is left open.
    EXPECT_EQ(port.lastError().rfind("port \"" + master.slave() + "\": the line hung up", 0), 0u) << port.lastError();

    // Nothing open: nothing to watch, the wait is a plain one.
    port.close();
    // Unlike read, write and purge, which return SERIAL_NOT_OPEN on a closed port, watching one
    // succeeds.
    EXPECT_EQ(port.watchLine(1), 0);
}

// One failing open: the port to try, the code it must return and the text lastError() must then
// hold.
struct ReasonCase
{
    const char* pszName;
    const char* pszPort;
    int nExpected;
    const char* pszReason;
};

// GoogleTest finds this through the argument's namespace and uses it to show a parameter. Without
// it a failure would print the struct's raw bytes.
void PrintTo(const ReasonCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

// Adds nothing to its base, but TEST_P needs a class of this name and the table below is bound to
// it.
class SerialOpenReason : public ::testing::TestWithParam<ReasonCase>
{
};

// The code says what kind of failure; the reason is the operating system's.
TEST_P(SerialOpenReason, IsKeptBesideTheCode)
{
    const ReasonCase& c = GetParam();
    PosixSerialPort port;
    const SerXInterface::Parity parity = SerXInterface::B_NOPARITY;
    const unsigned long ulBaud = 38400;
    EXPECT_EQ(port.open(c.pszPort, ulBaud, parity, nullptr), c.nExpected);
    // After a failed open the text is the bare reason, without the port "..." prefix that failures
    // on an open line carry.
    EXPECT_EQ(port.lastError(), c.pszReason);
}

// Folder and NotATerminal share a code and differ only in the reason, so the text is what tells
// them apart.
INSTANTIATE_TEST_SUITE_P(Cases, SerialOpenReason,
                         ::testing::Values(ReasonCase{"Folder", "/tmp", tarvion::SERIAL_NOT_A_TTY, "it is a folder"},
                                           ReasonCase{"Missing", "/dev/tarvion-no-such-port", tarvion::SERIAL_NOT_FOUND,
                                                      "No such file or directory"},
                                           ReasonCase{"NotATerminal", "/dev/null", tarvion::SERIAL_NOT_A_TTY,
                                                      "it is not a terminal device"}),
                         [](const ::testing::TestParamInfo<ReasonCase>& info) {
                             // The name becomes part of the test's name, so it may hold only
                             // letters and digits and must be unique within the table.
                             return std::string(info.param.pszName);
                         });

TEST_F(SerialPortTest, CallsOnAClosedPortFail)
{
    // The first close succeeds; the second, at the end, finds nothing open and says so.
    EXPECT_EQ(port.close(), 0);
    int nErr = 0;
    readBytes(1, 10, nErr);
    EXPECT_EQ(nErr, tarvion::SERIAL_NOT_OPEN);
    EXPECT_EQ(write("x"), tarvion::SERIAL_NOT_OPEN);
    EXPECT_EQ(port.purgeTxRx(), tarvion::SERIAL_NOT_OPEN);
    EXPECT_EQ(port.close(), tarvion::SERIAL_NOT_OPEN);
}

TEST_F(SerialPortTest, SecondProgramOnTheSamePortIsRefused)
{
    // Both objects live in one process, so the lock has to hold between two opens and not just
    // between two processes. A POSIX record lock, which a process never holds against itself,
    // would let this second open through.
    PosixSerialPort other;
    const unsigned long ulBaud = 38400;
    const SerXInterface::Parity parity = SerXInterface::B_NOPARITY;
    EXPECT_EQ(other.open(master.slave().c_str(), ulBaud, parity, nullptr), tarvion::SERIAL_BUSY);
    // Once the first lets go, the second gets it.
    port.close();
    EXPECT_EQ(other.open(master.slave().c_str(), ulBaud, parity, nullptr), 0);
}

TEST_F(SerialPortTest, ReopeningKeepsOneDescriptor)
{
    const unsigned long ulBaud = 38400;
    const SerXInterface::Parity parity = SerXInterface::B_NOPARITY;
    // A second open of the same object must not leave the first descriptor
    // holding the lock, or the port could never be opened again.
    ASSERT_EQ(port.open(master.slave().c_str(), ulBaud, parity, nullptr), 0);
    // One close must be enough after two opens. If the first descriptor were still held, its lock
    // would make the open below return SERIAL_BUSY.
    port.close();
    PosixSerialPort other;
    EXPECT_EQ(other.open(master.slave().c_str(), ulBaud, parity, nullptr), 0);
}

// One failing open where only the code counts. The port is a std::string so that it can be
// compared with "@file" by value.
struct OpenCase
{
    const char* pszName;
    std::string strPort;
    unsigned long ulBaud;
    int nExpected;
};

void PrintTo(const OpenCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

// Kept apart from SerialOpenReason because its cases also vary the baud rate and may need a file
// made for them.
class SerialOpenFailure : public ::testing::TestWithParam<OpenCase>
{
};

// "@file" stands for a regular file made for the case.
TEST_P(SerialOpenFailure, GivesItsOwnCode)
{
    const OpenCase& c = GetParam();
    std::string strPort = c.strPort;
    // mkstemp writes the real name over the X's, so this must be a writable array. The same array
    // then names the file to open and the one to remove.
    char szTemplate[] = "/tmp/tarvion-serial-XXXXXX";
    if (strPort == "@file") {
        const int fd = mkstemp(szTemplate);
        ASSERT_GE(fd, 0);
        ::close(fd);
        strPort = szTemplate;
    }
    PosixSerialPort port;
    const SerXInterface::Parity parity = SerXInterface::B_NOPARITY;
    EXPECT_EQ(port.open(strPort.c_str(), c.ulBaud, parity, nullptr), c.nExpected);
    // A refused open must leave the object closed, whichever step refused it.
    EXPECT_FALSE(port.isOpen());
    if (c.strPort == "@file")
        std::remove(szTemplate);
}

// OddBaud names /dev/null, which is no terminal either, yet expects SERIAL_BAD_BAUD: the rate has
// to be judged before the device is.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerialOpenFailure,
    ::testing::Values(OpenCase{"EmptyName", "", 38400, tarvion::SERIAL_NO_NAME},
                      OpenCase{"Missing", "/dev/tarvion-no-such-port", 38400, tarvion::SERIAL_NOT_FOUND},
                      OpenCase{"NotATerminal", "/dev/null", 38400, tarvion::SERIAL_NOT_A_TTY},
                      OpenCase{"RegularFile", "@file", 38400, tarvion::SERIAL_NOT_A_TTY},
                      OpenCase{"OddBaud", "/dev/null", 12345, tarvion::SERIAL_BAD_BAUD}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.pszName); });

TEST_F(SerialPortTest, TraceShowsOneLinePerCommandAndPerReply)
{
    std::vector<std::string> lines;
    // The callback refers to a local vector, while the port belongs to the fixture and outlives
    // it. The port is therefore closed in the test body, before the vector goes.
    port.setTrace([&lines](const std::string& strLine) { lines.push_back(strLine); });

    // The plug-in's pattern: purge, write, flush, read byte by byte.
    port.purgeTxRx();
    ASSERT_EQ(write(":GR#"), 0);
    port.flushTx();
    // The control byte is a literal of its own because a hex escape takes in every hex digit after
    // it: "\x0612" would be read as one value.
    master.send(std::string("\x06") + "12:34:56#");
    int nErr = 0;
    std::string strReply;
    // Ten reads of one byte each: 0x06 and the nine characters of "12:34:56#". They have to come
    // out as a single line of the trace.
    for (int i = 0; i < 10; i++)
        strReply += readBytes(1, 500, nErr);
    EXPECT_EQ(strReply, "\x06"
                        "12:34:56#");
    // Silence: the time-out gets its own line.
    port.purgeTxRx();
    ASSERT_EQ(write("#:YGS#"), 0);
    // This read finds nothing, so the trace names its limit of 20 ms in place of a reply.
    readBytes(1, 20, nErr);
    port.close();

    // Two commands and two outcomes make four lines; the purges and the flush leave none. The size
    // is asserted first because the loop indexes the vector.
    ASSERT_EQ(lines.size(), 4u);
    const char* const expected[] = {" > :GR#", " < <06>12:34:56#", " > #:YGS#", " < (no byte within 20 ms)"};
    for (size_t i = 0; i < lines.size(); i++) {
        // "hh:mm:ss.mmm" then the line.
        ASSERT_GE(lines[i].size(), 12u) << lines[i];
        // In "hh:mm:ss.mmm" the first colon is at index 2 and the point at index 8. The stamp is
        // 12 characters long, so the text from index 12 on no longer depends on the clock.
        EXPECT_EQ(lines[i][2], ':');
        EXPECT_EQ(lines[i][8], '.');
        EXPECT_EQ(lines[i].substr(12), expected[i]) << lines[i];
    }
}

// The length is passed along, so a zero byte is shown instead of ending the text. Hex digits are
// two and in capitals, and spaces and punctuation stay as they are.
TEST(SerialPrintable, ShowsNonPrintingBytesInHex)
{
    EXPECT_EQ(PosixSerialPort::printable("\x06", 1), "<06>");
    EXPECT_EQ(PosixSerialPort::printable("A\x15z", 3), "A<15>z");
    EXPECT_EQ(PosixSerialPort::printable("\0\xff", 2), "<00><FF>");
    EXPECT_EQ(PosixSerialPort::printable(":Sd +05*07:30#", 14), ":Sd +05*07:30#");
}

} // namespace

namespace {

// ---------------------------------------------------------------------------
// Low latency: asked for at open, put back at close.

// What a kernel driver's serial ioctls would do, on the real port's descriptor.
struct FakeSerialDriver
{
    int nGetErrno = 0; // TIOCGSERIAL fails with this, 0 for success
    int nSetErrno = 0; // TIOCSSERIAL likewise
    // The settings as the driver holds them: handed out by TIOCGSERIAL and replaced whole by a
    // TIOCSSERIAL that succeeds.
    serial_struct current{};
    std::vector<int> setFlags; // each TIOCSSERIAL's flags, in order

    // The returned function keeps a pointer to this object, so the driver must outlive the port
    // that uses it. The test declares the driver before the port for that reason.
    PosixSerialPort::SerialIoctl call()
    {
        return [this](int, unsigned long nRequest, void* pArg) {
            auto* pSerial = static_cast<serial_struct*>(pArg);
            if (nRequest == TIOCGSERIAL) {
                if (nGetErrno != 0) {
                    errno = nGetErrno;
                    return -1;
                }
                *pSerial = current;
                return 0;
            }
            if (nRequest == TIOCSSERIAL) {
                // Recorded before the failure is decided, so a refused attempt counts too. The
                // Refused case relies on this: it expects one set at open although nothing
                // changed.
                setFlags.push_back(pSerial->flags);
                if (nSetErrno != 0) {
                    errno = nSetErrno;
                    return -1;
                }
                // Stores the whole structure and not just the flags, so a caller that filled in
                // only the flags would wipe xmit_fifo_size and be noticed.
                current = *pSerial;
                return 0;
            }
            errno = EINVAL;
            return -1;
        };
    }
};

// One message from the port, copied so that it can be examined after the port is closed.
struct Notice
{
    bool bWarning;
    std::string strText;
};

// One driver behaviour and what the port must make of it: the state it reports, the sets it tries
// at each end and how many warnings it gives over two opens.
struct LatencyCase
{
    const char* pszName;
    int nGetErrno;
    int nSetErrno;
    int nFlagsBefore;
    PosixSerialPort::LowLatency eExpected;
    std::vector<int> setsAtOpen;  // TIOCSSERIAL flags the open made
    std::vector<int> setsAtClose; // and those the close made
    int nWarnings;
};

void PrintTo(const LatencyCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

class SerialLowLatency : public ::testing::TestWithParam<LatencyCase>
{
};

// Two flags unrelated to latency, set beforehand to show that the port adds and removes its own
// flag without touching others.
const int OTHER_FLAGS = ASYNC_SKIP_TEST | ASYNC_SPD_HI;
const int LOW = ASYNC_LOW_LATENCY;

TEST_P(SerialLowLatency, IsAskedForAtOpenAndPutBackAtClose)
{
    const LatencyCase& c = GetParam();
    PtyMaster master;
    ASSERT_FALSE(master.slave().empty());
    FakeSerialDriver driver;
    driver.nGetErrno = c.nGetErrno;
    driver.nSetErrno = c.nSetErrno;
    driver.current.flags = c.nFlagsBefore;
    driver.current.xmit_fifo_size = 64;
    std::vector<Notice> notices;
    PosixSerialPort port;
    // Has to come before open(), which is where the port first asks the driver.
    port.setSerialIoctl(driver.call());
    port.setNotices([&notices](bool bWarning, const std::string& strText) { notices.push_back({bWarning, strText}); });
    const unsigned long ulBaud = 38400;
    const SerXInterface::Parity parity = SerXInterface::B_NOPARITY;

    // Two links in one run, as a reconnect makes them.
    for (int nOpen = 0; nOpen < 2; nOpen++) {
        // Cleared before the open and again before the close, so each comparison sees the sets of
        // one step only.
        driver.setFlags.clear();
        ASSERT_EQ(port.open(master.slave().c_str(), ulBaud, parity, nullptr), 0);
        EXPECT_EQ(port.lowLatency(), c.eExpected);
        EXPECT_EQ(driver.setFlags, c.setsAtOpen);
        driver.setFlags.clear();
        port.close();
        EXPECT_EQ(driver.setFlags, c.setsAtClose);
        // Holds for every case: after the close the flags are what they were before the open,
        // whether the port changed them, found them on or was refused.
        EXPECT_EQ(driver.current.flags, c.nFlagsBefore) << "the port's flags were not put back";
        EXPECT_EQ(driver.current.xmit_fifo_size, 64) << "a setting besides the flag changed";
    }
    int nWarnings = 0;
    for (const Notice& n : notices) {
        EXPECT_EQ(n.strText.rfind("port \"" + master.slave() + "\": ", 0), 0u) << n.strText;
        nWarnings += n.bWarning ? 1 : 0;
    }
    // Refused expects one warning although both opens are refused: the first warns and the second
    // says it without warning. The total of two notices below shows that the second is still told.
    EXPECT_EQ(nWarnings, c.nWarnings);
    // Each open says what it found, for -v.
    EXPECT_EQ(notices.size(), 2u);
    if (c.nWarnings > 0) {
        const std::string& strWarning = notices[0].strText;
        for (const char* pszPart : {"refused low latency (Operation not permitted)", "latency_timer",
                                    "ATTR{latency_timer}=\"1\"", "/etc/udev/rules.d/"})
            EXPECT_NE(strWarning.find(pszPart), std::string::npos) << strWarning;
    }
}

// The port puts back only what it changed. UsbAdapter has one set at open and one at close;
// AlreadyOn has none, or closing would switch off what someone else switched on. Where even
// reading the settings fails, no set is tried.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerialLowLatency,
    ::testing::Values(
        LatencyCase{
            "UsbAdapter", 0, 0, OTHER_FLAGS, PosixSerialPort::LowLatency::Set, {OTHER_FLAGS | LOW}, {OTHER_FLAGS}, 0},
        LatencyCase{"AlreadyOn", 0, 0, OTHER_FLAGS | LOW, PosixSerialPort::LowLatency::AlreadyOn, {}, {}, 0},
        LatencyCase{"Refused", 0, EPERM, OTHER_FLAGS, PosixSerialPort::LowLatency::Refused, {OTHER_FLAGS | LOW}, {}, 1},
        LatencyCase{"NoSuchSetting", ENOTTY, 0, OTHER_FLAGS, PosixSerialPort::LowLatency::NotSupported, {}, {}, 0},
        LatencyCase{"UartWithout", EINVAL, 0, OTHER_FLAGS, PosixSerialPort::LowLatency::NotSupported, {}, {}, 0}),
    [](const ::testing::TestParamInfo<LatencyCase>& info) { return std::string(info.param.pszName); });

// The kernel's own answer on a pseudo-terminal: no such setting, nothing
// changed and nothing warned.
TEST(SerialLowLatencyOnAPty, IsNotSupportedAndChangesNothing)
{
    // No setSerialIoctl() here, so the requests go to the kernel.
    PtyMaster master;
    ASSERT_FALSE(master.slave().empty());
    std::vector<Notice> notices;
    PosixSerialPort port;
    port.setNotices([&notices](bool bWarning, const std::string& strText) { notices.push_back({bWarning, strText}); });
    const unsigned long ulBaud = 38400;
    const SerXInterface::Parity parity = SerXInterface::B_NOPARITY;
    ASSERT_EQ(port.open(master.slave().c_str(), ulBaud, parity, nullptr), 0);
    EXPECT_EQ(port.lowLatency(), PosixSerialPort::LowLatency::NotSupported);
    port.close();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_FALSE(notices[0].bWarning) << notices[0].strText;
    EXPECT_NE(notices[0].strText.find("low latency not supported"), std::string::npos) << notices[0].strText;
}

// ---------------------------------------------------------------------------
// A port the user may not open: the group that may.

TEST(SerialPermission, NamesTheGroupThatOwnsThePort)
{
    // Changing the port's owner and becoming another user both need root.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make a port another user may not open";
    PtyMaster master;
    ASSERT_FALSE(master.slave().empty());
    const gid_t gidPort = 20; // dialout on Debian
    // Owner root, group 20 and mode 0660 leave all others without access, so the child's open
    // fails on permissions alone.
    ASSERT_EQ(chown(master.slave().c_str(), 0, gidPort), 0);
    ASSERT_EQ(chmod(master.slave().c_str(), 0660), 0);
    int aPipe[2];
    ASSERT_EQ(pipe(aPipe), 0);
    // Giving up root cannot be undone, so it happens in a child process and the parent keeps its
    // rights for the tests that follow.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A user outside the port's group.
        ::close(aPipe[0]);
        // The order matters: once setuid has given up root, the groups can no longer be changed.
        // The extra groups are dropped as well, since one of them could be the port's.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        PosixSerialPort port;
        const unsigned long ulBaud = 38400;
        const SerXInterface::Parity parity = SerXInterface::B_NOPARITY;
        const int nErr = port.open(master.slave().c_str(), ulBaud, parity, nullptr);
        // An assertion that fails in the child would not reach the parent's results, so the code
        // and the text travel through the pipe and are compared there.
        const std::string strText = std::to_string(nErr) + " " + port.lastError();
        if (::write(aPipe[1], strText.data(), strText.size()) < 0)
            _exit(3);
        // _exit leaves without running the exit handlers or flushing the output buffers copied
        // from the parent, which would otherwise print twice.
        _exit(0);
    }
    ::close(aPipe[1]);
    std::string strGot;
    char buf[512];
    // Reads until end of file, which comes only when every write end is closed. That is why the
    // parent closes its own first; otherwise this loop would never end.
    for (ssize_t n; (n = ::read(aPipe[0], buf, sizeof(buf))) > 0;)
        strGot.append(buf, static_cast<size_t>(n));
    ::close(aPipe[0]);
    int nStatus = 0;
    waitpid(pid, &nStatus, 0);
    // Exit code 2 means the change of user failed and 3 that the pipe did; either way there is no
    // answer worth comparing.
    ASSERT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << "the child could not become another user";
    struct group* pGroup = getgrgid(gidPort);
    // A system without a name for group 20 gives a null pointer; the number is then expected in
    // place of the name.
    const std::string strGroup = pGroup ? pGroup->gr_name : std::to_string(gidPort);
    // The code is written out as 32 and not by its constant, so the test also holds that number
    // fixed.
    EXPECT_EQ(strGot, "32 Permission denied: the port belongs to group " + strGroup +
                          "; add yourself to it: sudo usermod -aG " + strGroup + " $USER, then log in again");
}

} // namespace
