/*
 * Stands in for the host's services behind their interfaces, so that a driver can run in a test
 * without the real host. A test sets answers in advance, the driver calls the overridden methods,
 * and these write a trace line, keep their own record and return what was set; the test then reads
 * the records back. Facade, settings, logger and exchange guard their state with a private
 * non-recursive mutex, the mutex, sleeper and tick-count fakes count with atomics, while string
 * and dialog have no lock and must stay on one thread at a time. Expected trace texts depend on
 * the formats produced by formatNumber and textOf.
 */
#include "fakes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Ten significant digits with trailing zeros dropped, so rounding noise stays out of expected
// texts: 0.1 + 0.2 prints as "0.3" and 20.0 as "20". Two values that differ only beyond the tenth
// digit give the same text.
std::string formatNumber(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// Makes a C string safe to put in a std::string, which must not be built from a null pointer. A
// null shows up as "(null)" in traces and also in map keys, so it shares its entry with a caller
// that passes that literal text.
static std::string textOf(const char* p)
{
    return p ? std::string(p) : std::string("(null)");
}

// ---------------------------------------------------------------- facade

FakeFacade::FakeFacade(CallLogPtr log) : m_log(std::move(log))
{}

FakeFacade::~FakeFacade()
{
    logCall(m_log, "~facade");
}

void FakeFacade::setLatitude(double degrees)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_latitude = degrees;
}

void FakeFacade::setLongitude(double degrees)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_longitude = degrees;
}

void FakeFacade::setHourAngle(double hours)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // The value is captured by copy and the argument ignored, so hourAngle() needs only one path
    // for the fixed and the computed answer.
    m_hourAngle = [hours](double) { return hours; };
}

void FakeFacade::setHourAngle(HourAngleFn fn)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_hourAngle = std::move(fn);
}

void FakeFacade::setDateTime(const std::string& text)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_dateTime = text;
}

void FakeFacade::setCommandHook(CommandFn fn)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_command = std::move(fn);
}

// Returns a copy made under the lock, so the test can walk through it while another thread goes on
// adding commands. The other list accessors here that take the lock work the same way.
std::vector<int> FakeFacade::commands() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_commands;
}

std::vector<double> FakeFacade::hourAngleRequests() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_hourAngleRequests;
}

int FakeFacade::dateTimeCalls() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // There is no separate counter: localDateTime() adds one size per call, even when it gets a
    // null buffer.
    return static_cast<int>(m_dateTimeSizes.size());
}

int FakeFacade::latitudeCalls() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_latitudeCalls;
}

int FakeFacade::longitudeCalls() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_longitudeCalls;
}

std::vector<int> FakeFacade::dateTimeSizes() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_dateTimeSizes;
}

double FakeFacade::latitude()
{
    logCall(m_log, "facade.latitude");
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_latitudeCalls;
    return m_latitude;
}

double FakeFacade::longitude()
{
    logCall(m_log, "facade.longitude");
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_longitudeCalls;
    return m_longitude;
}

// Without a function set, the answer is 0.0. The request is recorded before the function runs, so
// a function that looks at hourAngleRequests() already finds the current one.
double FakeFacade::hourAngle(const double& dRaHours)
{
    logCall(m_log, "facade.hourAngle " + formatNumber(dRaHours));
    HourAngleFn fn;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_hourAngleRequests.push_back(dRaHours);
        // Copied under the lock but called after it is released. m_mutex is not recursive, so a
        // function that calls back into this fake, for example setLatitude(), would otherwise lock
        // up.
        fn = m_hourAngle;
    }
    return fn ? fn(dRaHours) : 0.0;
}

int FakeFacade::localDateTime(char* pszOut, int& nOutMaxSize)
{
    logCall(m_log, "facade.localDateTime " + std::to_string(nOutMaxSize));
    std::lock_guard<std::mutex> guard(m_mutex);
    m_dateTimeSizes.push_back(nOutMaxSize);
    // snprintf cuts the text to the buffer and terminates it: a size of 11 turns "2024-03-05
    // 21:07:43" into "2024-03-05". The result code is 0 whether or not anything was written or
    // cut.
    if (pszOut && nOutMaxSize > 0)
        std::snprintf(pszOut, static_cast<size_t>(nOutMaxSize), "%s", m_dateTime.c_str());
    return 0;
}

// Records the command number, then lets the hook decide the result code and what goes into ppOut.
// Without a hook ppOut is left untouched.
int FakeFacade::doCommand(const int& nCommand, void* pIn, void** ppOut)
{
    logCall(m_log, "facade.doCommand " + std::to_string(nCommand));
    CommandFn fn;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_commands.push_back(nCommand);
        // Same pattern as in hourAngle(): the hook runs on a copy with the lock released, so it
        // may read commands() or replace itself through setCommandHook().
        fn = m_command;
    }
    return fn ? fn(nCommand, pIn, ppOut) : 1;
}

// -------------------------------------------------------------- settings

FakeSettings::FakeSettings(CallLogPtr log) : m_log(std::move(log))
{}

FakeSettings::~FakeSettings()
{
    logCall(m_log, "~settings");
}

void FakeSettings::setInt(const std::string& section, const std::string& key, int value)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_ints[{section, key}] = value;
}

void FakeSettings::setDouble(const std::string& section, const std::string& key, double value)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_doubles[{section, key}] = value;
}

void FakeSettings::setString(const std::string& section, const std::string& key, const std::string& value)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_strings[{section, key}] = value;
}

// Looks straight into the table without recording an access, so a test's own checks don't show up
// among the driver's. An empty optional tells "never stored" apart from a stored 0.
std::optional<int> FakeSettings::storedInt(const std::string& section, const std::string& key) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_ints.find({section, key});
    if (it == m_ints.end())
        return std::nullopt;
    return it->second;
}

std::optional<double> FakeSettings::storedDouble(const std::string& section, const std::string& key) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_doubles.find({section, key});
    if (it == m_doubles.end())
        return std::nullopt;
    return it->second;
}

std::optional<std::string> FakeSettings::storedString(const std::string& section, const std::string& key) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_strings.find({section, key});
    if (it == m_strings.end())
        return std::nullopt;
    return it->second;
}

std::vector<FakeSettings::Access> FakeSettings::accesses() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_accesses;
}

void FakeSettings::clearAccesses()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_accesses.clear();
}

// Expects the caller to hold m_mutex and must not lock it itself, since a second lock by the same
// thread would hang. Writing the trace under that lock too keeps the order of settings entries in
// the call log equal to the order in m_accesses.
void FakeSettings::record(const char* op, const char* section, const char* key, const std::string& value)
{
    logCall(m_log, std::string("settings.") + op + " " + textOf(section) + " " + textOf(key) + " " + value);
    m_accesses.push_back({op, textOf(section), textOf(key), value});
}

// A miss returns the default without storing it, so storedInt() stays empty until something is set
// or written. The access records the default, not the value returned: with 5 stored, a read with
// default 1 returns 5 and records "1".
int FakeSettings::readInt(const char* pszSection, const char* pszKey, const int& nDefault)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    record("readInt", pszSection, pszKey, std::to_string(nDefault));
    auto it = m_ints.find({textOf(pszSection), textOf(pszKey)});
    return it == m_ints.end() ? nDefault : it->second;
}

int FakeSettings::writeInt(const char* pszSection, const char* pszKey, const int& nValue)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    record("writeInt", pszSection, pszKey, std::to_string(nValue));
    m_ints[{textOf(pszSection), textOf(pszKey)}] = nValue;
    return 0;
}

double FakeSettings::readDouble(const char* pszSection, const char* pszKey, const double& dDefault)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    record("readDouble", pszSection, pszKey, formatNumber(dDefault));
    auto it = m_doubles.find({textOf(pszSection), textOf(pszKey)});
    return it == m_doubles.end() ? dDefault : it->second;
}

int FakeSettings::writeDouble(const char* pszSection, const char* pszKey, const double& dValue)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    record("writeDouble", pszSection, pszKey, formatNumber(dValue));
    m_doubles[{textOf(pszSection), textOf(pszKey)}] = dValue;
    return 0;
}

// Returns 0 on a hit, a miss and a cut text alike. A null default counts as the empty string here,
// not as "(null)".
int FakeSettings::readString(const char* pszSection, const char* pszKey, const char* pszDefault, char* pszOut,
                             int nOutMaxSize)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Copy the default first: the caller may pass its output buffer as default.
    const std::string fallback = pszDefault ? std::string(pszDefault) : std::string();
    // The recorded value is the default, a space and the buffer size: default "abc" with size 64
    // gives "abc 64". A null or empty default leaves a leading space, as in " 64".
    record("readString", pszSection, pszKey, fallback + " " + std::to_string(nOutMaxSize));
    auto it = m_strings.find({textOf(pszSection), textOf(pszKey)});
    // Refers to the map entry itself instead of a copy; this holds because the lock is kept until
    // the text has been copied out.
    const std::string& text = it == m_strings.end() ? fallback : it->second;
    if (pszOut && nOutMaxSize > 0) {
        // One byte is kept for the terminator: "abcdef" with size 5 gives n = 4 and "abcd". The
        // size check above must come first, as a size of 0 or less would wrap to a huge count in
        // size_t.
        const size_t n = std::min(text.size(), static_cast<size_t>(nOutMaxSize) - 1);
        std::memcpy(pszOut, text.data(), n);
        pszOut[n] = '\0';
    }
    return 0;
}

// Unlike a null default in readString(), a null value is stored as the text "(null)", and a later
// read returns that text.
int FakeSettings::writeString(const char* pszSection, const char* pszKey, const char* pszValue)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    record("writeString", pszSection, pszKey, textOf(pszValue));
    m_strings[{textOf(pszSection), textOf(pszKey)}] = textOf(pszValue);
    return 0;
}

// ---------------------------------------------------------------- logger

FakeLogger::FakeLogger(CallLogPtr log) : m_log(std::move(log))
{}

FakeLogger::~FakeLogger()
{
    logCall(m_log, "~logger");
}

std::vector<std::string> FakeLogger::lines() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_lines;
}

void FakeLogger::clear()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_lines.clear();
}

int FakeLogger::out(const char* pszLine)
{
    const std::string line = textOf(pszLine);
    logCall(m_log, "logger.out " + line);
    std::lock_guard<std::mutex> guard(m_mutex);
    m_lines.push_back(line);
    return 0;
}

// ----------------------------------------------------------------- mutex

FakeMutex::FakeMutex(CallLogPtr log, bool blocking) : m_log(std::move(log)), m_blocking(blocking)
{}

FakeMutex::~FakeMutex()
{
    logCall(m_log, "~mutex");
}

// The current depth is kept, because a lock may be held at this moment and its unlock still has to
// match. The maximum restarts from that depth: reset while held once, it reads 1, not 0. The
// following unlock then counts as one unlock with no lock, but not as unbalanced.
void FakeMutex::resetCounts()
{
    m_locks = 0;
    m_unlocks = 0;
    m_maxDepth = m_depth.load();
    m_unbalanced = 0;
}

// In blocking mode the real lock is taken first, so the trace entry and the counts appear when the
// lock is obtained, not when a thread starts to wait for it.
int FakeMutex::lock()
{
    if (m_blocking)
        m_real.lock();
    logCall(m_log, "mutex.lock");
    ++m_locks;
    const int depth = ++m_depth;
    int seen = m_maxDepth.load();
    // Raises the maximum without a lock. A failed exchange reloads seen with the present maximum,
    // so the loop ends once this depth is stored or another thread has stored one at least as
    // high. With depth 2 and seen 1 it stores 2; with depth 1 and seen 2 it does nothing.
    while (depth > seen && !m_maxDepth.compare_exchange_weak(seen, depth)) {}
    return 0;
}

int FakeMutex::unlock()
{
    logCall(m_log, "mutex.unlock");
    ++m_unlocks;
    // An extra unlock is only counted. The depth must not go below zero, and m_real must not be
    // released without being held, which is undefined for a recursive_mutex.
    if (m_depth.load() <= 0) {
        ++m_unbalanced;
        return 0;
    }
    // Lowered while m_real is still held, so in blocking mode the next thread to get the lock
    // starts from the right depth and does not raise the maximum by mistake.
    --m_depth;
    if (m_blocking)
        m_real.unlock();
    return 0;
}

// -------------------------------------------------------- sleeper, ticks

FakeSleeper::FakeSleeper(CallLogPtr log) : m_log(std::move(log))
{}

FakeSleeper::~FakeSleeper()
{
    logCall(m_log, "~sleeper");
}

int FakeSleeper::sleep(const int& nMilliseconds)
{
    logCall(m_log, "sleeper.sleep " + std::to_string(nMilliseconds));
    ++m_calls;
    return 0;
}

FakeTickCount::FakeTickCount(CallLogPtr log) : m_log(std::move(log))
{}

FakeTickCount::~FakeTickCount()
{
    logCall(m_log, "~tickcount");
}

int FakeTickCount::elapsed()
{
    logCall(m_log, "tickcount.elapsed");
    // The counter is both the number of calls and the next tick: the first call returns 0 and
    // leaves calls() at 1. Time thus moves by one per query, however long the test really takes.
    return m_calls++;
}

// ---------------------------------------------------------------- string

FakeString::FakeString(CallLogPtr log) : m_log(std::move(log))
{}

FakeString::~FakeString()
{
    logCall(m_log, "~string");
}

BasicStringInterface& FakeString::operator=(const char* pszText)
{
    m_value = pszText ? std::string(pszText) : std::string();
    ++m_assignments;
    logCall(m_log, "string.assign " + m_value);
    return *this;
}

// -------------------------------------------------------------- exchange

FakeExchange::FakeExchange(CallLogPtr log) : m_log(std::move(log))
{}

FakeExchange::~FakeExchange()
{
    logCall(m_log, "~exchange");
}

// Builds the key for one property of a widget, for example "box" and "value" give "box.value". The
// put and read-back helpers append ".value" by hand and must keep to this format.
std::string FakeExchange::slot(const char* object, const char* property)
{
    return textOf(object) + "." + textOf(property);
}

// Sets what propertyInt() answers for this object's "value" property. It shares the table with
// setPropertyInt(), so the later of the two wins.
void FakeExchange::putInt(const std::string& object, int value)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_ints[object + ".value"] = value;
}

void FakeExchange::putDouble(const std::string& object, double value)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_doubles[object + ".value"] = value;
}

// Checked states are keyed by the bare object name, without a property, and shared with
// setChecked() and isChecked().
void FakeExchange::putChecked(const std::string& object, int checked)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_checked[object] = checked;
}

// Sees only the "value" property; an int set under another property name is not found, nor is a
// value set as double.
std::optional<int> FakeExchange::intOf(const std::string& object) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_ints.find(object + ".value");
    if (it == m_ints.end())
        return std::nullopt;
    return it->second;
}

std::optional<double> FakeExchange::doubleOf(const std::string& object) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_doubles.find(object + ".value");
    if (it == m_doubles.end())
        return std::nullopt;
    return it->second;
}

std::optional<int> FakeExchange::checkedOf(const std::string& object) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_checked.find(object);
    if (it == m_checked.end())
        return std::nullopt;
    return it->second;
}

std::optional<bool> FakeExchange::enabledOf(const std::string& object) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_enabled.find(object);
    if (it == m_enabled.end())
        return std::nullopt;
    return it->second;
}

std::vector<std::pair<std::string, std::string>> FakeExchange::messageBoxes() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_messages;
}

int FakeExchange::setEnabled(const char* pszObject, const bool& bEnabled)
{
    logCall(m_log, "ui.setEnabled " + textOf(pszObject) + " " + (bEnabled ? "1" : "0"));
    std::lock_guard<std::mutex> guard(m_mutex);
    m_enabled[textOf(pszObject)] = bEnabled;
    return 0;
}

int FakeExchange::setChecked(const char* pszObject, const int& nChecked)
{
    logCall(m_log, "ui.setChecked " + textOf(pszObject) + " " + std::to_string(nChecked));
    std::lock_guard<std::mutex> guard(m_mutex);
    m_checked[textOf(pszObject)] = nChecked;
    return 0;
}

// A widget never set reads as 0, the same as one set to 0; checkedOf() tells the two apart.
int FakeExchange::isChecked(const char* pszObject)
{
    logCall(m_log, "ui.isChecked " + textOf(pszObject));
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_checked.find(textOf(pszObject));
    return it == m_checked.end() ? 0 : it->second;
}

int FakeExchange::messageBox(const char* pszTitle, const char* pszMessage)
{
    logCall(m_log, "ui.messageBox " + textOf(pszTitle) + " " + textOf(pszMessage));
    std::lock_guard<std::mutex> guard(m_mutex);
    m_messages.emplace_back(textOf(pszTitle), textOf(pszMessage));
    return 0;
}

int FakeExchange::setPropertyInt(const char* pszObject, const char* pszProperty, const int& nValue)
{
    logCall(m_log, "ui.setPropertyInt " + slot(pszObject, pszProperty) + " " + std::to_string(nValue));
    std::lock_guard<std::mutex> guard(m_mutex);
    m_ints[slot(pszObject, pszProperty)] = nValue;
    return 0;
}

int FakeExchange::propertyInt(const char* pszObject, const char* pszProperty, int& nValue)
{
    logCall(m_log, "ui.propertyInt " + slot(pszObject, pszProperty));
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_ints.find(slot(pszObject, pszProperty));
    // The output is overwritten on a miss too, so the caller's earlier value does not survive, and
    // the result code is 0 either way.
    nValue = it == m_ints.end() ? 0 : it->second;
    return 0;
}

int FakeExchange::setPropertyDouble(const char* pszObject, const char* pszProperty, const double& dValue)
{
    logCall(m_log, "ui.setPropertyDouble " + slot(pszObject, pszProperty) + " " + formatNumber(dValue));
    std::lock_guard<std::mutex> guard(m_mutex);
    m_doubles[slot(pszObject, pszProperty)] = dValue;
    return 0;
}

int FakeExchange::propertyDouble(const char* pszObject, const char* pszProperty, double& dValue)
{
    logCall(m_log, "ui.propertyDouble " + slot(pszObject, pszProperty));
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_doubles.find(slot(pszObject, pszProperty));
    dValue = it == m_doubles.end() ? 0.0 : it->second;
    return 0;
}

// ---------------------------------------------------------------- dialog

FakeDialog::FakeDialog(CallLogPtr log) : m_log(log), m_exchange(log)
{}

// The log entry comes before the members go, so the trace shows "~dialog" followed by "~exchange".
FakeDialog::~FakeDialog()
{
    logCall(m_log, "~dialog");
}

// The attempt is recorded as file name, device type and instance, for example "a.ui 3 0", also
// when the preset result is a failure.
int FakeDialog::loadUserInterface(const char* pszFileName, const int& nDeviceType, const int& nInstance)
{
    const std::string entry = textOf(pszFileName) + " " + std::to_string(nDeviceType) + " " + std::to_string(nInstance);
    logCall(m_log, "ui.load " + entry);
    m_loads.push_back(entry);
    return m_loadResult;
}

// The returned object is a member of the dialog: it lives as long as the dialog and must not be
// deleted by the caller.
X2GUIExchangeInterface* FakeDialog::exchange()
{
    logCall(m_log, "ui.exchange");
    return m_noExchange ? nullptr : &m_exchange;
}

int FakeDialog::exec(bool& bAccepted)
{
    logCall(m_log, "ui.exec");
    ++m_execCalls;
    // The hook gets the widgets directly, so it runs even when exchange() is set to return null,
    // and before a failing result is returned.
    if (m_hook)
        m_hook(m_exchange);
    // On a non-zero result the caller's flag keeps the value it came with. The hook has run by
    // now, so what it changes in m_accepted or m_execResult still counts for this call.
    if (m_execResult == 0)
        bAccepted = m_accepted;
    return m_execResult;
}
