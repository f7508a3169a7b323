#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

// Sets an environment variable (or unsets it) for one scope and restores the
// previous state afterwards.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const char* value); // null value unsets
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_previous;
};

// A fresh HOME for the test process (the plug-in writes its diagnostic log
// there), removed again at the end of the scope.
class TempHome
{
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::string& path() const { return m_path; }
    std::string logPath() const;
    bool logExists() const;
    std::string logText() const;
    // Lines of the diagnostic log, each with its leading "[<time stamp>] " removed.
    std::vector<std::string> logLines() const;
    std::vector<std::string> rawLogLines() const;
    // True when every line starts with "[Www Mmm dd hh:mm:ss yyyy] "; the
    // first line that does not is put into *bad.
    bool everyLineStamped(std::string* bad = nullptr) const;

private:
    std::string m_path;
    std::unique_ptr<ScopedEnv> m_env;
};

// The asctime form "Www Mmm dd hh:mm:ss yyyy" (day blank-padded) in brackets.
bool hasTimeStamp(const std::string& line);
std::string withoutTimeStamp(const std::string& line);
