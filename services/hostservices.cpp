/*
 * Provides a log, a fair mutex, a sleep and a millisecond counter to the plug-in. The mutex rests
 * on two counters guarded by a briefly held internal lock: nServing is the ticket whose turn it
 * is, nNextTicket the next to be issued, so equal counters mean that nobody holds it.
 */
#include "hostservices.h"

#include <cstring>
#include <ctime>
#include <thread>

namespace tarvion {

HostLogger::HostLogger(bool bVerboseIn, const std::string& strFileIn)
    : bVerbose(bVerboseIn), strFile(strFileIn), pFile(nullptr), bOpenFailed(false)
{}

HostLogger::~HostLogger()
{
    if (pFile)
        std::fclose(pFile);
}

int HostLogger::out(const char* pszLine)
{
    const char* pszText = pszLine ? pszLine : "";
    if (bVerbose) {
        std::fprintf(stderr, "plug-in: %s\n", pszText);
        return 0;
    }
    if (strFile.empty())
        return 0;
    // A failed open is remembered, so later lines return 1 without trying the path again.
    if (!pFile && !bOpenFailed) {
        pFile = std::fopen(strFile.c_str(), "a");
        bOpenFailed = pFile == nullptr;
    }
    if (!pFile)
        return 1;
    const time_t tNow = std::time(nullptr);
    struct tm tmLocal;
    std::memset(&tmLocal, 0, sizeof(tmLocal));
    localtime_r(&tNow, &tmLocal);
    char szStamp[32];
    std::strftime(szStamp, sizeof(szStamp), "%Y-%m-%d %H:%M:%S", &tmLocal);
    std::fprintf(pFile, "%s %s\n", szStamp, pszText);
    std::fflush(pFile);
    return 0;
}

int HostMutex::lock()
{
    std::unique_lock<std::mutex> guard(state);
    const unsigned long long nTicket = nNextTicket++;
    // wait() releases the internal lock while blocked, which lets unlock() advance nServing.
    turn.wait(guard, [this, nTicket] { return nServing == nTicket; });
    return 0;
}

int HostMutex::unlock()
{
    {
        std::lock_guard<std::mutex> guard(state);
        if (nServing == nNextTicket)
            return 1;
        nServing++;
    }
    // Every waiter looks; the one whose ticket is up goes on.
    turn.notify_all();
    return 0;
}

bool HostMutex::tryLock()
{
    std::lock_guard<std::mutex> guard(state);
    if (nServing != nNextTicket)
        return false;
    nNextTicket++;
    return true;
}

int HostMutex::waiting() const
{
    std::lock_guard<std::mutex> guard(state);
    // The holder's own ticket is subtracted: with nServing 3 and nNextTicket 5, ticket 3 holds the
    // mutex and one thread waits.
    return nNextTicket > nServing ? static_cast<int>(nNextTicket - nServing - 1) : 0;
}

int HostSleeper::sleep(const int& nMilliseconds)
{
    if (nMilliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(nMilliseconds));
    return 0;
}

int HostTickCount::elapsed()
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The mask keeps the result non-negative in an int; it starts again from 0 after 2^31 ms,
    // about 24.8 days.
    return static_cast<int>(ms & 0x7fffffff);
}

} // namespace tarvion
