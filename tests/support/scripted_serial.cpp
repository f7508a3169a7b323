/*
 * Plays a mount controller behind a serial port for the driver under test. A write is recorded,
 * checked against the injected faults and matched to a scripted reply, whose bytes go into one
 * queue that later reads empty byte by byte. Script, faults, queue and records share m_mutex, so a
 * test can inspect or change them while another thread talks to the port, and the observers return
 * copies. The end supplies a ready script for a normal connect.
 */
#include "scripted_serial.h"

#include <algorithm>

ScriptedSerial::ScriptedSerial(CallLogPtr log) : m_log(std::move(log))
{}

ScriptedSerial::~ScriptedSerial()
{
    logCall(m_log, "~serial");
}

void ScriptedSerial::on(const std::string& command, Reply reply)
{
    // A list of one, so the same reply answers each later write of the command.
    onSequence(command, {std::move(reply)});
}

void ScriptedSerial::onSequence(const std::string& command, std::vector<Reply> replies)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // replyFor indexes with size() - 1, which would wrap round on an empty list, so a silent reply
    // stands in.
    if (replies.empty())
        replies.push_back(Reply::silence());
    m_exact[command] = std::move(replies);
    // Scripting a command again restarts its sequence at the first reply.
    m_seen[command] = 0;
}

void ScriptedSerial::onPrefix(const std::string& prefix, Reply reply)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_prefix[prefix] = std::move(reply);
}

void ScriptedSerial::setDefault(Reply reply)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_default = std::move(reply);
}

// Drops the exact and the prefix entry of this text. A fault set through failWriteOf stays.
void ScriptedSerial::forget(const std::string& command)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_exact.erase(command);
    m_seen.erase(command);
    m_prefix.erase(command);
}

void ScriptedSerial::failOpen(int code)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_failOpen = code;
}

void ScriptedSerial::failWrite(int code)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_failWrite = code;
}

void ScriptedSerial::failWriteOf(const std::string& command, int code)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Zero must erase the entry: writeFile returns whatever code it finds here, so a stored 0
    // would report success without queueing a reply.
    if (code == 0)
        m_failWriteOf.erase(command);
    else
        m_failWriteOf[command] = code;
}

void ScriptedSerial::failRead(int code)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_failRead = code;
}

// The pointer is kept, not owned: the mutex must outlive the writes, or be replaced by null first.
void ScriptedSerial::watchMutex(const FakeMutex* mutex)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_watched = mutex;
}

std::vector<std::string> ScriptedSerial::commands() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<std::string> out;
    out.reserve(m_writes.size());
    for (const auto& w : m_writes)
        out.push_back(w.command);
    return out;
}

std::vector<ScriptedSerial::Write> ScriptedSerial::writes() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_writes;
}

// With no mutex watched, mutexHeld is false for each write and all of them are listed.
std::vector<std::string> ScriptedSerial::writesWithoutMutex() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<std::string> out;
    for (const auto& w : m_writes)
        if (!w.mutexHeld)
            out.push_back(w.command);
    return out;
}

std::vector<ScriptedSerial::Read> ScriptedSerial::reads() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_reads;
}

std::vector<ScriptedSerial::Open> ScriptedSerial::opens() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_opens;
}

int ScriptedSerial::openCalls() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_openCalls;
}

int ScriptedSerial::closeCalls() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_closeCalls;
}

int ScriptedSerial::openWhileOpen() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_openWhileOpen;
}

int ScriptedSerial::openPorts() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_openPorts;
}

int ScriptedSerial::purgeCalls() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_purges;
}

int ScriptedSerial::flushCalls() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_flushes;
}

std::size_t ScriptedSerial::pendingBytes() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_queue.size();
}

void ScriptedSerial::clearRecords()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_writes.clear();
    m_reads.clear();
    m_opens.clear();
    // m_openPorts is left out because it is state, not a record. The positions in m_seen stay too,
    // so sequences go on where they were.
    m_openCalls = m_closeCalls = m_openWhileOpen = m_purges = m_flushes = 0;
}

int ScriptedSerial::open(const char* pszPort, const unsigned long& dwBaudRate, const Parity& parity,
                         const char* pszSession)
{
    // A std::string must not be built from a null pointer, so a null port is recorded as text.
    const std::string port = pszPort ? pszPort : "(null)";
    std::string entry =
        "serial.open " + port + " " + std::to_string(dwBaudRate) + " " + std::to_string(static_cast<int>(parity));
    if (pszSession)
        entry += std::string(" ") + pszSession;
    logCall(m_log, entry);

    std::lock_guard<std::mutex> guard(m_mutex);
    // Counted and recorded before the fault check, so refused attempts show up in opens() as well.
    ++m_openCalls;
    m_opens.push_back({port, dwBaudRate, static_cast<int>(parity), pszSession == nullptr});
    if (m_openPorts > 0)
        ++m_openWhileOpen;
    if (m_failOpen != 0)
        return m_failOpen;
    // Only a successful open gets here; it starts with no bytes or read error left from earlier
    // traffic.
    ++m_openPorts;
    m_queue.clear();
    m_pendingError = 0;
    return 0;
}

int ScriptedSerial::close()
{
    logCall(m_log, "serial.close");
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_closeCalls;
    // A surplus close is counted in m_closeCalls but cannot take the number of open ports below
    // zero.
    if (m_openPorts > 0)
        --m_openPorts;
    m_queue.clear();
    m_pendingError = 0;
    return 0;
}

int ScriptedSerial::flushTx()
{
    logCall(m_log, "serial.flush");
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_flushes;
    return 0;
}

int ScriptedSerial::purgeTxRx()
{
    logCall(m_log, "serial.purge");
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_purges;
    m_queue.clear();
    m_pendingError = 0;
    return 0;
}

int ScriptedSerial::readFile(void* lpBuf, const unsigned long dwTotal, unsigned long& dwRead,
                             const unsigned long& nTimeOutMs)
{
    logCall(m_log, "serial.read");
    std::lock_guard<std::mutex> guard(m_mutex);
    m_reads.push_back({dwTotal, nTimeOutMs});
    dwRead = 0;
    if (m_failRead != 0)
        return m_failRead;
    // The scripted error waits until the queue is empty and is delivered once. After
    // failingAfter("3,", 5) the reads give '3', then ',', then code 5, then 0 bytes with result 0.
    if (m_queue.empty()) {
        if (m_pendingError != 0) {
            const int code = m_pendingError;
            m_pendingError = 0;
            return code;
        }
        return 0;
    }
    // The queued byte is kept for the next read when the caller has no room for it.
    if (lpBuf == nullptr || dwTotal == 0)
        return 0;
    *static_cast<char*>(lpBuf) = m_queue.front();
    m_queue.pop_front();
    dwRead = 1;
    return 0;
}

// Picks the reply and advances the command's sequence. The caller must already hold m_mutex, which
// is not recursive; the reply is returned by value, so later script changes do not affect it.
Reply ScriptedSerial::replyFor(const std::string& command)
{
    auto exact = m_exact.find(command);
    if (exact != m_exact.end()) {
        std::size_t& k = m_seen[command];
        const auto& list = exact->second;
        // The index stops at the last reply: with two replies, writes one, two and three get
        // entries 0, 1 and 1.
        const Reply& r = list[std::min(k, list.size() - 1)];
        ++k;
        return r;
    }
    const Reply* best = nullptr;
    std::size_t bestLength = 0;
    for (const auto& p : m_prefix) {
        // With prefixes "#:Y" and "#:YG", the command "#:YGA#" takes the second, as 4 is longer
        // than 3. Testing best as well lets an empty prefix match, whose length 0 is not greater
        // than the initial 0.
        if (command.compare(0, p.first.size(), p.first) == 0 && (!best || p.first.size() > bestLength)) {
            best = &p.second;
            bestLength = p.first.size();
        }
    }
    return best ? *best : m_default;
}

int ScriptedSerial::writeFile(void* lpBuf, const unsigned long& dwTotal, unsigned long& dwWritten)
{
    const std::string command = lpBuf ? std::string(static_cast<const char*>(lpBuf), dwTotal) : std::string();
    logCall(m_log, "serial.write " + command);

    std::lock_guard<std::mutex> guard(m_mutex);
    // Recorded ahead of the fault checks, so commands() also lists writes that then fail. Such
    // writes never reach replyFor and use up no reply of a sequence.
    m_writes.push_back({command, m_watched != nullptr && m_watched->held()});
    dwWritten = 0;
    if (m_failWrite != 0)
        return m_failWrite;
    auto failing = m_failWriteOf.find(command);
    if (failing != m_failWriteOf.end())
        return failing->second;
    dwWritten = dwTotal;
    const Reply reply = replyFor(command);
    // Appended, as a real line would: only the driver's purge drops stale bytes.
    m_queue.insert(m_queue.end(), reply.bytes.begin(), reply.bytes.end());
    // The error belongs to the latest reply: a plain reply resets one that was not yet delivered.
    m_pendingError = reply.readError;
    return 0;
}

const char* const kBannerV5 = "TARVIO V5.74a#";
const char* const kBannerV4 = "TARVIO V4.10b#";

// Adds exact entries only. Anything else still falls to the prefixes and the default, so further
// commands can be scripted before or after.
void scriptTypicalController(ScriptedSerial& serial)
{
    serial.on("#:YV#", Reply::text(kBannerV5));
    serial.on("#:YSR0,0#", Reply::text("1"));
    serial.on("#:YGA#", Reply::text("3,3#"));
    serial.on("#:YGB#", Reply::text("20,20#"));
    serial.on("#:YGC#", Reply::text("100,100#"));
    serial.on("#:YGD#", Reply::text("800,800#"));
    serial.on("#:YGS#", Reply::text("0#"));
}

// "#:YGS#" is scripted above but is no part of the connect sequence, so it is missing here. The
// order is that of the writes.
std::vector<std::string> typicalConnectCommands()
{
    return {"#:YV#", "#:YSR0,0#", "#:YGA#", "#:YGB#", "#:YGC#", "#:YGD#"};
}
