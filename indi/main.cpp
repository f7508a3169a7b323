// indi_tarvion_telescope: the Tarvion plug-in as an INDI telescope driver.

#include <indidevapi.h>

#include "tarvion_telescope.h"

namespace {

// Made at the first call from INDI, ended (and the mount unlinked) at exit.
tarvion::TarvionTelescope& telescope()
{
    static tarvion::TarvionTelescope instance;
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
