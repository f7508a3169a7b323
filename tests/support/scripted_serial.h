#pragma once
// The command set, reply modes and reply forms: docs/protocol.md.

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "serxinterface.h"

#include "call_log.h"
#include "fakes.h"

// What the scripted controller sends back after one command.
struct Reply
{
    std::string bytes; // handed out one byte per read; may be empty (silence)
    int readError = 0; // when non-zero, the read after the last byte fails with it

    static Reply text(std::string s) { return Reply{std::move(s), 0}; }
    static Reply silence() { return Reply{}; }
    static Reply nak() { return Reply{std::string(1, '\x15'), 0}; }
    static Reply ack() { return Reply{std::string(1, '\x06'), 0}; }
    static Reply failingAfter(std::string s, int code) { return Reply{std::move(s), code}; }
};

// A controller behind a fake serial port. Every command written is looked up
// in the script (exact text first, then the longest matching prefix, then the
// default, which is silence unless set) and its reply is queued. readFile
// hands out one queued byte per call; with nothing queued it returns 0 bytes
// and result 0 at once, which the driver sees as its time-out, so time-outs
// cost nothing. purgeTxRx drops whatever is queued.
//
// Call-log entries: "serial.open <port> <baud> <parity>[ <session>]",
// "serial.close", "serial.purge", "serial.write <command>", "serial.flush",
// "serial.read", "~serial".
class ScriptedSerial : public SerXInterface
{
public:
    struct Write
    {
        std::string command;
        bool mutexHeld; // only meaningful when a mutex is watched
    };
    struct Read
    {
        unsigned long total;
        unsigned long timeoutMs;
    };
    struct Open
    {
        std::string port;
        unsigned long baud;
        int parity;
        bool sessionNull;
    };

    explicit ScriptedSerial(CallLogPtr log = nullptr);
    ~ScriptedSerial() override;

    // ---- the script
    void on(const std::string& command, Reply reply);
    // The k-th write of the command gets replies[k]; the last one repeats.
    void onSequence(const std::string& command, std::vector<Reply> replies);
    void onPrefix(const std::string& prefix, Reply reply);
    void setDefault(Reply reply);
    void forget(const std::string& command);

    // ---- faults (0 clears)
    void failOpen(int code);
    void failWrite(int code);                               // every write
    void failWriteOf(const std::string& command, int code); // writes of one command
    void failRead(int code);                                // every read

    // Records, at each write, whether this mutex was held.
    void watchMutex(const FakeMutex* mutex);

    // ---- observations
    std::vector<std::string> commands() const;
    std::vector<Write> writes() const;
    std::vector<std::string> writesWithoutMutex() const;
    std::vector<Read> reads() const;
    std::vector<Open> opens() const;
    int openCalls() const;
    int closeCalls() const;
    int openWhileOpen() const; // opens attempted while a port was open
    int openPorts() const;     // ports opened and not closed again
    bool isOpen() const { return openPorts() > 0; }
    int purgeCalls() const;
    int flushCalls() const;
    std::size_t pendingBytes() const;
    // Forgets the records (not the script, not the open state).
    void clearRecords();

    // ---- SerXInterface
    int open(const char* pszPort, const unsigned long& dwBaudRate, const Parity& parity,
             const char* pszSession) override;
    int close() override;
    int flushTx() override;
    int purgeTxRx() override;
    // Hands out at most one byte per call, whatever dwTotal asks.
    int readFile(void* lpBuf, const unsigned long dwTotal, unsigned long& dwRead,
                 const unsigned long& nTimeOutMs) override;
    int writeFile(void* lpBuf, const unsigned long& dwTotal, unsigned long& dwWritten) override;

private:
    Reply replyFor(const std::string& command);

    CallLogPtr m_log;
    mutable std::mutex m_mutex;
    std::map<std::string, std::vector<Reply>> m_exact;
    std::map<std::string, std::size_t> m_seen;
    std::map<std::string, Reply> m_prefix;
    Reply m_default;
    int m_failOpen = 0;
    int m_failWrite = 0;
    int m_failRead = 0;
    std::map<std::string, int> m_failWriteOf;
    const FakeMutex* m_watched = nullptr;

    std::deque<char> m_queue;
    int m_pendingError = 0;

    std::vector<Write> m_writes;
    std::vector<Read> m_reads;
    std::vector<Open> m_opens;
    int m_openCalls = 0;
    int m_closeCalls = 0;
    int m_openWhileOpen = 0;
    int m_openPorts = 0;
    int m_purges = 0;
    int m_flushes = 0;
};

// The controller's answers to the firmware query "#:YV#", as sent: the
// typical controller's, and an old one's, which counts the centre, find, slew
// and go-to rates tenfold on the wire.
extern const char* const kBannerV5;
extern const char* const kBannerV4;

// The answers of a controller that accepts the connect sequence: banner
// "TARVIO V5.74a", refraction off accepted, rates 3,3 / 20,20 / 100,100 /
// 800,800, and tracking stopped ("#:YGS#" -> "0#") so that a position read
// makes exactly one exchange beyond ":GR#" and ":GD#".
void scriptTypicalController(ScriptedSerial& serial);

// The commands a good connect writes when neither date, time nor site are sent.
std::vector<std::string> typicalConnectCommands();
