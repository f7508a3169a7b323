/*
 * Exports the two C entry points through which the host learns the plug-in's display name and
 * obtains a driver object; the factory passes the host's interfaces straight to X2Mount, which
 * keeps them and later deletes them.
 */
#include "main.h"

#include <new>

#include "x2mount.h"

#define PLUGIN_DISPLAY_NAME "Mount Plug In Version 1.0"

extern "C" PLUGIN_EXPORT int sbPlugInName2(BasicStringInterface& str)
{
    str = PLUGIN_DISPLAY_NAME;
    return 0;
}

extern "C" PLUGIN_EXPORT int sbPlugInFactory2(const char* pszSelection, const int& nInstanceIndex,
                                              SerXInterface* pSerXIn, TheSkyXFacadeForDriversInterface* pTheSkyXIn,
                                              SleeperInterface* pSleeperIn, BasicIniUtilInterface* pIniUtilIn,
                                              LoggerInterface* pLoggerIn, MutexInterface* pIOMutexIn,
                                              TickCountInterface* pTickCountIn, void** ppObjectOut)
{
    *ppObjectOut = nullptr;
    // The nothrow form gives a null pointer when memory runs out, so that failure leaves as a
    // return code instead of an exception crossing the C boundary.
    X2Mount* pMount = new (std::nothrow) X2Mount(pszSelection, nInstanceIndex, pSerXIn, pTheSkyXIn, pSleeperIn,
                                                 pIniUtilIn, pLoggerIn, pIOMutexIn, pTickCountIn);
    if (!pMount)
        return ERR_CMDFAILED;
    // The host holds the driver by its primary interface.
    *ppObjectOut = static_cast<MountDriverInterface*>(pMount);
    return 0;
}
