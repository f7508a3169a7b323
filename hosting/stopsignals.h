#pragma once

#include <atomic>
#include <csignal>

namespace tarvion {

// The signals that end a host: a closed terminal or SSH session (hang-up),
// Ctrl-C, quit and terminate. Every host stops a moving mount first, unlinks,
// and ends with the shell's status for the signal.
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// 128 plus the signal's number, as a shell reports a program the signal ended.
int exitStatusForSignal(int nSignal);

// The three ways a host waits for a stop signal. Each ignores SIGPIPE as
// well: a closed pipe or a client gone must not end a host before the stop is
// sent. A second signal while the stop is being sent never cuts it short.

// A loop that polls: the first signal is stored in the flag, later ones only
// write pszLaterNote (may be null) to stderr.
void stopSignalsToFlag(std::atomic<int>& nSignal, const char* pszLaterNote);

// An event loop: each signal writes its number as one byte to the pipe whose
// reading end this returns (-1 when no pipe could be made; the signals then
// keep their default action).
int stopSignalsToPipe();

// A thread that waits: the signals are blocked here (call it before any
// thread starts, so every thread inherits the mask) and waitForStopSignal()
// takes the next one.
void blockStopSignals();
int waitForStopSignal();

// Ends the program as the signal would have, once the stop has been sent.
[[noreturn]] void endAsSignal(int nSignal);

} // namespace tarvion
