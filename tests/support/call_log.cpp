/*
 * Keeps a mutex-guarded list of call texts in the order they were added, and answers questions
 * about it. Each public method takes the lock once, and the queries return a copy or a number, so
 * a result is a snapshot that later calls do not change.
 */
#include "call_log.h"

#include <algorithm>

void CallLog::add(std::string entry)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_entries.push_back(std::move(entry));
}

std::vector<std::string> CallLog::entries() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_entries;
}

// compare() clamps the length to the text, so a text shorter than the prefix is unequal rather
// than an error; an empty prefix matches every entry. It takes no lock, so the methods can call it
// while holding theirs.
static bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> CallLog::withPrefix(const std::string& prefix) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<std::string> out;
    for (const auto& e : m_entries)
        if (startsWith(e, prefix))
            out.push_back(e);
    return out;
}

std::vector<std::string> CallLog::without(const std::vector<std::string>& prefixes) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<std::string> out;
    for (const auto& e : m_entries) {
        // One matching prefix is enough to drop the entry; with an empty list nothing is dropped.
        const bool drop =
            std::any_of(prefixes.begin(), prefixes.end(), [&e](const std::string& p) { return startsWith(e, p); });
        if (!drop)
            out.push_back(e);
    }
    return out;
}

std::size_t CallLog::count(const std::string& exact) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return static_cast<std::size_t>(std::count(m_entries.begin(), m_entries.end(), exact));
}

std::size_t CallLog::countPrefix(const std::string& prefix) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return static_cast<std::size_t>(std::count_if(m_entries.begin(), m_entries.end(),
                                                  [&prefix](const std::string& e) { return startsWith(e, prefix); }));
}

long CallLog::indexOf(const std::string& exact) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = std::find(m_entries.begin(), m_entries.end(), exact);
    return it == m_entries.end() ? -1 : static_cast<long>(it - m_entries.begin());
}

std::size_t CallLog::size() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_entries.size();
}

void CallLog::clear()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_entries.clear();
}
