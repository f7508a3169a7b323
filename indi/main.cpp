// indi_tarvion_telescope: the Tarvion plug-in as an INDI telescope driver.

#include <csignal>
#include <cstdlib>

#include <unistd.h>

#include <indidevapi.h>

#include "tarvion_telescope.h"

namespace {

int stopPipe[2] = {-1, -1};

void onStopSignal(int)
{
    const char byte = 0;
    const ssize_t written = write(stopPipe[1], &byte, 1);
    (void)written;
}

// From the event loop, not the signal handler: exit() runs the driver's
// destructor, which stops any move and unlinks.
void onStopRequested(int fd, void*)
{
    char byte = 0;
    const ssize_t got = read(fd, &byte, 1);
    (void)got;
    std::exit(0);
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
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

// Made at the first call from INDI, ended (and the mount unlinked) at exit.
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
