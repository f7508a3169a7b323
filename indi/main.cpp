// indi_tarvion_telescope: the Tarvion plug-in as an INDI telescope driver.

#include <unistd.h>

#include <indidevapi.h>

#include "stopsignals.h"
#include "tarvion_telescope.h"

namespace {

tarvion::TarvionTelescope& telescope();

// From the event loop, not the signal handler: the driver stops any move or
// guide pulse and unlinks, then ends as the signal would have ended it.
void onStopRequested(int fd, void*)
{
    char byte = 0;
    if (read(fd, &byte, 1) != 1)
        return;
    telescope().shutDown();
    tarvion::endAsSignal(static_cast<unsigned char>(byte));
}

void stopCleanlyOnSignals()
{
    const int fd = tarvion::stopSignalsToPipe();
    if (fd >= 0)
        IEAddCallback(fd, onStopRequested, nullptr);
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
