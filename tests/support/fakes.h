#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "basiciniutilinterface.h"
#include "basicstringinterface.h"
#include "loggerinterface.h"
#include "mutexinterface.h"
#include "sleeperinterface.h"
#include "theskyxfacadefordriversinterface.h"
#include "tickcountinterface.h"
#include "x2guiinterface.h"

#include "call_log.h"

// Host-service fakes. Each records its calls in the shared CallLog (when it
// has one) and its own destruction ("~facade", "~settings", ...), so a test
// can check ownership and order. None of them blocks or sleeps.

// Formats a double for call-log entries: "0.3", "20", "-75.5".
std::string formatNumber(double value);

class FakeFacade : public TheSkyXFacadeForDriversInterface
{
public:
    using HourAngleFn = std::function<double(double)>;
    using CommandFn = std::function<int(int, void*, void**)>;

    explicit FakeFacade(CallLogPtr log = nullptr);
    ~FakeFacade() override;

    void setLatitude(double degrees);
    void setLongitude(double degrees);
    void setHourAngle(double hours);   // the same answer for every right ascension
    void setHourAngle(HourAngleFn fn); // computed from the right ascension
    void setDateTime(const std::string& text);
    // Answers doCommand; without a hook every command returns 1 (refused).
    void setCommandHook(CommandFn fn);

    std::vector<int> commands() const; // doCommand numbers, in order
    std::vector<double> hourAngleRequests() const;
    int dateTimeCalls() const;
    int latitudeCalls() const;
    int longitudeCalls() const;
    std::vector<int> dateTimeSizes() const; // nOutMaxSize passed to localDateTime

    double latitude() override;
    double longitude() override;
    double hourAngle(const double& dRaHours) override;
    int localDateTime(char* pszOut, int& nOutMaxSize) override;
    int doCommand(const int& nCommand, void* pIn, void** ppOut) override;

private:
    CallLogPtr m_log;
    mutable std::mutex m_mutex;
    double m_latitude = 0.0;
    double m_longitude = 0.0;
    HourAngleFn m_hourAngle;
    std::string m_dateTime = "2024-03-05 21:07:43";
    CommandFn m_command;
    std::vector<int> m_commands;
    std::vector<double> m_hourAngleRequests;
    std::vector<int> m_dateTimeSizes;
    int m_latitudeCalls = 0;
    int m_longitudeCalls = 0;
};

class FakeSettings : public BasicIniUtilInterface
{
public:
    struct Access
    {
        std::string op; // "readInt", "writeDouble", "readString", ...
        std::string section;
        std::string key;
        std::string value; // the default for reads, the value for writes
    };

    explicit FakeSettings(CallLogPtr log = nullptr);
    ~FakeSettings() override;

    // Stored values, one table per type: a value stored as int is not found by
    // readDouble, as a typed store would not convert it either.
    void setInt(const std::string& section, const std::string& key, int value);
    void setDouble(const std::string& section, const std::string& key, double value);
    void setString(const std::string& section, const std::string& key, const std::string& value);
    std::optional<int> storedInt(const std::string& section, const std::string& key) const;
    std::optional<double> storedDouble(const std::string& section, const std::string& key) const;
    std::optional<std::string> storedString(const std::string& section, const std::string& key) const;

    std::vector<Access> accesses() const;
    void clearAccesses();

    int readInt(const char* pszSection, const char* pszKey, const int& nDefault) override;
    int writeInt(const char* pszSection, const char* pszKey, const int& nValue) override;
    double readDouble(const char* pszSection, const char* pszKey, const double& dDefault) override;
    int writeDouble(const char* pszSection, const char* pszKey, const double& dValue) override;
    // Copies the stored text or the default, bounded by the size and always
    // terminated; a size of 0 or less writes nothing. The default may be the
    // output buffer itself.
    int readString(const char* pszSection, const char* pszKey, const char* pszDefault, char* pszOut,
                   int nOutMaxSize) override;
    int writeString(const char* pszSection, const char* pszKey, const char* pszValue) override;

private:
    using Key = std::pair<std::string, std::string>;
    void record(const char* op, const char* section, const char* key, const std::string& value);

    CallLogPtr m_log;
    mutable std::mutex m_mutex;
    std::map<Key, int> m_ints;
    std::map<Key, double> m_doubles;
    std::map<Key, std::string> m_strings;
    std::vector<Access> m_accesses;
};

class FakeLogger : public LoggerInterface
{
public:
    explicit FakeLogger(CallLogPtr log = nullptr);
    ~FakeLogger() override;

    std::vector<std::string> lines() const;
    void clear();

    int out(const char* pszLine) override;

private:
    CallLogPtr m_log;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

class FakeMutex : public MutexInterface
{
public:
    // A blocking mutex really excludes other threads (recursively, so that a
    // nested lock shows up in depth() instead of dead-locking the test).
    explicit FakeMutex(CallLogPtr log = nullptr, bool blocking = false);
    ~FakeMutex() override;

    int lockCount() const { return m_locks.load(); }
    int unlockCount() const { return m_unlocks.load(); }
    bool held() const { return m_depth.load() > 0; }
    int depth() const { return m_depth.load(); }
    int maxDepth() const { return m_maxDepth.load(); }
    // Unlocks that came without a matching lock.
    int unbalancedUnlocks() const { return m_unbalanced.load(); }
    void resetCounts();

    int lock() override;
    int unlock() override;

private:
    CallLogPtr m_log;
    bool m_blocking;
    std::recursive_mutex m_real;
    std::atomic<int> m_locks{0};
    std::atomic<int> m_unlocks{0};
    std::atomic<int> m_depth{0};
    std::atomic<int> m_maxDepth{0};
    std::atomic<int> m_unbalanced{0};
};

class FakeSleeper : public SleeperInterface
{
public:
    explicit FakeSleeper(CallLogPtr log = nullptr);
    ~FakeSleeper() override;

    int calls() const { return m_calls.load(); }

    int sleep(const int& nMilliseconds) override; // returns at once

private:
    CallLogPtr m_log;
    std::atomic<int> m_calls{0};
};

class FakeTickCount : public TickCountInterface
{
public:
    explicit FakeTickCount(CallLogPtr log = nullptr);
    ~FakeTickCount() override;

    int calls() const { return m_calls.load(); }

    int elapsed() override; // 0, then 1, 2, ... per call

private:
    CallLogPtr m_log;
    std::atomic<int> m_calls{0};
};

class FakeString : public BasicStringInterface
{
public:
    explicit FakeString(CallLogPtr log = nullptr);
    ~FakeString() override;

    const std::string& value() const { return m_value; }
    int assignments() const { return m_assignments; }

    // A null text is kept as the empty string and counted.
    BasicStringInterface& operator=(const char* pszText) override;

private:
    CallLogPtr m_log;
    std::string m_value;
    int m_assignments = 0;
};

// Widget access of an open dialog: remembers what the driver sets, answers
// what the test put in, records message boxes.
class FakeExchange : public X2GUIExchangeInterface
{
public:
    explicit FakeExchange(CallLogPtr log = nullptr);
    ~FakeExchange() override;

    void putInt(const std::string& object, int value);       // property "value"
    void putDouble(const std::string& object, double value); // property "value"
    void putChecked(const std::string& object, int checked);

    std::optional<int> intOf(const std::string& object) const;
    std::optional<double> doubleOf(const std::string& object) const;
    std::optional<int> checkedOf(const std::string& object) const;
    std::optional<bool> enabledOf(const std::string& object) const;
    std::vector<std::pair<std::string, std::string>> messageBoxes() const;

    int setEnabled(const char* pszObject, const bool& bEnabled) override;
    int setChecked(const char* pszObject, const int& nChecked) override;
    int isChecked(const char* pszObject) override;
    int messageBox(const char* pszTitle, const char* pszMessage) override;
    int setPropertyInt(const char* pszObject, const char* pszProperty, const int& nValue) override;
    int propertyInt(const char* pszObject, const char* pszProperty, int& nValue) override;
    int setPropertyDouble(const char* pszObject, const char* pszProperty, const double& dValue) override;
    int propertyDouble(const char* pszObject, const char* pszProperty, double& dValue) override;

private:
    static std::string slot(const char* object, const char* property);

    CallLogPtr m_log;
    mutable std::mutex m_mutex;
    std::map<std::string, int> m_ints;
    std::map<std::string, double> m_doubles;
    std::map<std::string, int> m_checked;
    std::map<std::string, bool> m_enabled;
    std::vector<std::pair<std::string, std::string>> m_messages;
};

// The host's dialog service: load and run results are settable; during exec
// the hook runs (to deliver button events) and then the accept flag is set.
class FakeDialog : public X2GUIInterface
{
public:
    explicit FakeDialog(CallLogPtr log = nullptr);
    ~FakeDialog() override;

    FakeExchange& widgets() { return m_exchange; }
    void setLoadResult(int code) { m_loadResult = code; }
    void setExecResult(int code) { m_execResult = code; }
    void setAccepted(bool accepted) { m_accepted = accepted; }
    void setNoExchange(bool none) { m_noExchange = none; }
    void setExecHook(std::function<void(FakeExchange&)> hook) { m_hook = std::move(hook); }
    std::vector<std::string> loads() const { return m_loads; }
    int execCalls() const { return m_execCalls; }

    int loadUserInterface(const char* pszFileName, const int& nDeviceType, const int& nInstance) override;
    X2GUIExchangeInterface* exchange() override;
    int exec(bool& bAccepted) override;

private:
    CallLogPtr m_log;
    FakeExchange m_exchange;
    int m_loadResult = 0;
    int m_execResult = 0;
    bool m_accepted = true;
    bool m_noExchange = false;
    std::function<void(FakeExchange&)> m_hook;
    std::vector<std::string> m_loads;
    int m_execCalls = 0;
};
