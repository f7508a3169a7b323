// indi_tarvion_telescope: the Tarvion plug-in as an INDI telescope driver.

#include <csignal>
#include <cstdlib>

#include <unistd.h>

#include <indidevapi.h>

#include "steps.h"
#include "tarvion_telescope.h"

namespace {

int stopPipe[2] = {-1, -1};

// Only a byte into the pipe: the stop itself runs in the event loop, and a
// second signal while it runs cannot cut it short.
void onStopSignal(int signalNumber)
{
    const char byte = static_cast<char>(signalNumber);
    const ssize_t written = write(stopPipe[1], &byte, 1);
    (void)written;
}

tarvion::TarvionTelescope& telescope();

// From the event loop, not the signal handler: the driver stops any move or
// guide pulse and unlinks, then ends as the signal would have ended it.
void onStopRequested(int fd, void*)
{
    char byte = 0;
    if (read(fd, &byte, 1) != 1)
        return;
    telescope().shutDown();
    const int signalNumber = static_cast<unsigned char>(byte);
    std::signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

void stopCleanlyOnSignals()
{
    if (pipe(stopPipe) != 0)
        return;
    IEAddCallback(stopPipe[0], onStopRequested, nullptr);
    struct sigaction action
    {
    };
    action.sa_handler = onStopSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    // A closed terminal or SSH session hangs up the driver and its server together.
    for (const int signalNumber : tarvion::STOP_SIGNALS)
        sigaction(signalNumber, &action, nullptr);
    // With the server gone, a message to it must fail, not end the driver before the stop is sent.
    std::signal(SIGPIPE, SIG_IGN);
}

// Made at the first call from INDI, ended (and the mount unlinked) at exit,
// which is also how INDI ends the driver when its server has gone.
tarvion::TarvionTelescope& telescope()
{
    static tarvion::TarvionTelescope instance;
    static const bool handled = (stopCleanlyOnSignals(), true);
    (void)handled;
    return instance;
}

} // namespace

void ISGetProperties(const char* dev)
{
    telescope().ISGetProperties(dev);
}

void ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[], int n)
{
    telescope().ISNewSwitch(dev, name, states, names, n);
}

void ISNewText(const char* dev, const char* name, char* texts[], char* names[], int n)
{
    telescope().ISNewText(dev, name, texts, names, n);
}

void ISNewNumber(const char* dev, const char* name, double values[], char* names[], int n)
{
    telescope().ISNewNumber(dev, name, values, names, n);
}

void ISNewBLOB(const char* dev, const char* name, int sizes[], int blobsizes[], char* blobs[], char* formats[],
               char* names[], int n)
{
    telescope().ISNewBLOB(dev, name, sizes, blobsizes, blobs, formats, names, n);
}

void ISSnoopDevice(XMLEle* root)
{
    telescope().ISSnoopDevice(root);
}
