#include "stopsignals.h"

#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

namespace tarvion {

namespace {

std::atomic<int>* g_pFlag = nullptr;
const char* g_pszLaterNote = nullptr;
int g_anPipe[2] = {-1, -1};

void toFlag(int nSignal)
{
    int nNone = 0;
    if (!g_pFlag->compare_exchange_strong(nNone, nSignal) && g_pszLaterNote) {
        if (write(STDERR_FILENO, g_pszLaterNote, std::strlen(g_pszLaterNote)) < 0) {
            // nowhere left to say it
        }
    }
}

// Only a byte into the pipe: the stop itself runs in the event loop.
void toPipe(int nSignal)
{
    const char cByte = static_cast<char>(nSignal);
    if (write(g_anPipe[1], &cByte, 1) < 0) {
        // the pipe is full of earlier signals: the loop stops already
    }
}

void handleWith(void (*handler)(int))
{
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    // No SA_RESETHAND: a second signal must not end the program before the stop is sent.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int nSignal : STOP_SIGNALS)
        sigaction(nSignal, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

sigset_t stopSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int nSignal : STOP_SIGNALS)
        sigaddset(&set, nSignal);
    return set;
}

} // namespace

int exitStatusForSignal(int nSignal)
{
    return 128 + nSignal;
}

void stopSignalsToFlag(std::atomic<int>& nSignal, const char* pszLaterNote)
{
    g_pFlag = &nSignal;
    g_pszLaterNote = pszLaterNote;
    handleWith(toFlag);
}

int stopSignalsToPipe()
{
    if (g_anPipe[0] < 0 && pipe(g_anPipe) != 0)
        return -1;
    for (const int fd : g_anPipe)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    // A handler never waits on a full pipe.
    fcntl(g_anPipe[1], F_SETFL, fcntl(g_anPipe[1], F_GETFL) | O_NONBLOCK);
    handleWith(toPipe);
    return g_anPipe[0];
}

void blockStopSignals()
{
    const sigset_t set = stopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int waitForStopSignal()
{
    const sigset_t set = stopSet();
    int nSignal = 0;
    while (sigwait(&set, &nSignal) != 0) {}
    return nSignal;
}

void endAsSignal(int nSignal)
{
    signal(nSignal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, nSignal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    kill(getpid(), nSignal);
    // Should the signal not end the program after all, the status says it the same way.
    std::_Exit(exitStatusForSignal(nSignal));
}

} // namespace tarvion
