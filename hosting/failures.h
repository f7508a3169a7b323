#pragma once

#include <string>

#include "TarvionResultCodes.h"

namespace tarvion {

class PosixSerialPort;

// Meaning of a result code from the plug-in, the serial port or the host.
const char* resultText(int nCode);

// The exit status for a result code: the code itself when it fits.
int exitStatusFor(int nCode);

// The codes that mean the line itself is gone (the cable pulled, the adapter
// or the controller switched off): nothing reaches the mount until a new link.
bool isLineLost(int nCode);

// How long a failure report waits for the rest of a refusal the plug-in read
// only the start of.
constexpr int REPLY_WAIT_MS = 100;

// What every host says about a failed plug-in call, whatever its protocol
// makes of it: the code's meaning and, where there is one, the operating
// system's reason for a failed port or the controller's reply to the call's
// last command. beginCall() before the call marks what the call sent.
class CallReport
{
public:
    explicit CallReport(PosixSerialPort* pSerial = nullptr) : pSerial(pSerial) {}

    void beginCall();
    // ": Permission denied" for a port, "; the controller answered \"...\""
    // for a refusal, or nothing.
    std::string detail(int nCode);
    // "Goto failed: error 229, slew refused; the controller answered \"1Object below horizon#\"."
    std::string failure(const std::string& strWhat, int nCode);
    // The controller's reply to the call's last command, empty when the call
    // sent nothing or nothing came back.
    std::string reply();
    // Why the line was lost and what to check, for a code isLineLost() takes.
    std::string lineLostReason(int nCode) const;
    // "the line to the controller on PORT failed: REASON"; each host adds
    // how its user links again.
    std::string lineLost(const std::string& strPort, int nCode) const;

private:
    PosixSerialPort* pSerial;
    unsigned long long ullWrittenBefore = 0;
};

} // namespace tarvion
