/*
 * Gives a test its own HOME directory and reads the diagnostic log written there. TempHome creates
 * the directory and points HOME at it through a ScopedEnv, and its destructor undoes both. The log
 * helpers build on one another, from raw text to lines to lines without time stamps.
 */
#include "temp_home.h"

#include "text_files.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

ScopedEnv::ScopedEnv(const char* name, const char* value) : m_name(name)
{
    // Copied, because setenv may invalidate the pointer from getenv. An empty m_previous means the
    // variable was unset, which differs from an empty value.
    if (const char* old = std::getenv(name))
        m_previous = old;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
    if (m_previous)
        setenv(m_name.c_str(), m_previous->c_str(), 1);
    else
        unsetenv(m_name.c_str());
}

static void removeTree(const std::string& path)
{
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            const std::string child = path + "/" + name;
            // unlink fails on a directory, which leads to the recursion; a symbolic link is
            // removed itself and not followed.
            if (unlink(child.c_str()) != 0)
                removeTree(child);
        }
        closedir(dir);
    }
    rmdir(path.c_str());
}

TempHome::TempHome()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarvion-home-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, terminated buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw std::runtime_error("mkdtemp failed for " + pattern);
    m_path = buffer.data();
    m_env = std::make_unique<ScopedEnv>("HOME", m_path.c_str());
}

TempHome::~TempHome()
{
    // HOME is restored first, so it does not name a directory being deleted.
    m_env.reset();
    removeTree(m_path);
}

std::string TempHome::logPath() const
{
    return m_path + "/TarvionLog.txt";
}

bool TempHome::logExists() const
{
    return access(logPath().c_str(), F_OK) == 0;
}

std::string TempHome::logText() const
{
    return readFile(logPath());
}

std::vector<std::string> TempHome::rawLogLines() const
{
    return splitLines(logText());
}

std::vector<std::string> TempHome::logLines() const
{
    std::vector<std::string> lines = rawLogLines();
    for (auto& line : lines)
        line = withoutTimeStamp(line);
    return lines;
}

// A missing or empty log has no lines and gives true.
bool TempHome::everyLineStamped(std::string* bad) const
{
    for (const auto& line : rawLogLines()) {
        if (!hasTimeStamp(line)) {
            if (bad)
                *bad = line;
            return false;
        }
    }
    return true;
}

static const std::regex& stampPattern()
{
    // The anchor and the closing blank make the match exactly the prefix that withoutTimeStamp
    // cuts off, 27 characters. "[ 123][0-9]" accepts a blank-padded day such as " 5".
    static const std::regex pattern(
        "^\\[(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "[ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\\] ");
    return pattern;
}

bool hasTimeStamp(const std::string& line)
{
    return std::regex_search(line, stampPattern());
}

std::string withoutTimeStamp(const std::string& line)
{
    std::smatch match;
    if (std::regex_search(line, match, stampPattern()))
        return line.substr(static_cast<size_t>(match.length(0)));
    return line;
}
