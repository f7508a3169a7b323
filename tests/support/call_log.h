#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One ordered record of calls, shared by every fake of a test, so that a test
// sees the order of calls across services ("mutex.lock", "serial.write :GR#").
class CallLog
{
public:
    void add(std::string entry);

    std::vector<std::string> entries() const;
    // Entries that begin with the prefix, in order.
    std::vector<std::string> withPrefix(const std::string& prefix) const;
    // Entries that do not begin with any of the prefixes, in order.
    std::vector<std::string> without(const std::vector<std::string>& prefixes) const;
    std::size_t count(const std::string& exact) const;
    std::size_t countPrefix(const std::string& prefix) const;
    // Position of the first entry equal to exact, or -1.
    long indexOf(const std::string& exact) const;
    std::size_t size() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_entries;
};

using CallLogPtr = std::shared_ptr<CallLog>;

// Appends when the log exists; fakes built without a log stay silent.
inline void logCall(const CallLogPtr& log, std::string entry)
{
    if (log)
        log->add(std::move(entry));
}
