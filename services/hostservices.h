#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "basicstringinterface.h"
#include "loggerinterface.h"
#include "mutexinterface.h"
#include "sleeperinterface.h"
#include "tickcountinterface.h"

namespace tarvion {

// The host log: stderr when verbose, otherwise appended to a file.
class HostLogger : public LoggerInterface
{
public:
    // An empty path with bVerbose false drops every line.
    HostLogger(bool bVerbose, const std::string& strFile);
    ~HostLogger() override;

    HostLogger(const HostLogger&) = delete;
    HostLogger& operator=(const HostLogger&) = delete;

    int out(const char* pszLine) override;

private:
    bool bVerbose;
    std::string strFile;
    FILE* pFile;
    bool bOpenFailed;
};

// First come, first served: each lock() takes a ticket and waits its turn,
// so a thread that unlocks and locks again queues behind those already
// waiting. The plug-in holds it for every exchange with the controller, and
// a plain mutex lets one busy thread take it back again and again while
// another waits for seconds.
class HostMutex : public MutexInterface
{
public:
    int lock() override;
    // 1, and nothing changed, for an unlock without a lock.
    int unlock() override;
    // Takes it only when it is free and nobody waits.
    bool tryLock();
    // Threads waiting for it now.
    int waiting() const;

private:
    mutable std::mutex state;
    std::condition_variable turn;
    unsigned long long nNextTicket = 0;
    unsigned long long nServing = 0;
};

class HostSleeper : public SleeperInterface
{
public:
    int sleep(const int& nMilliseconds) override;
};

// Milliseconds since the service was built.
class HostTickCount : public TickCountInterface
{
public:
    HostTickCount() : start(std::chrono::steady_clock::now()) {}
    int elapsed() override;

private:
    std::chrono::steady_clock::time_point start;
};

// A string out-parameter that keeps its own copy.
class HostString : public BasicStringInterface
{
public:
    BasicStringInterface& operator=(const char* pszText) override
    {
        strValue = pszText ? pszText : "";
        return *this;
    }
    const std::string& str() const { return strValue; }

private:
    std::string strValue;
};

} // namespace tarvion
