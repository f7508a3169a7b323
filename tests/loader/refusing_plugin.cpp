// A plug-in whose factory builds nothing: instance 0 refuses with 206,
// instance 1 claims success but hands out no object. Neither takes the
// services.
#include "basiciniutilinterface.h"
#include "basicstringinterface.h"
#include "loggerinterface.h"
#include "mutexinterface.h"
#include "serxinterface.h"
#include "sleeperinterface.h"
#include "theskyxfacadefordriversinterface.h"
#include "tickcountinterface.h"

#define EXPORTED extern "C" __attribute__((visibility("default")))

EXPORTED int sbPlugInName2(BasicStringInterface& str)
{
    str = "Refusing stand-in";
    return 0;
}

EXPORTED int sbPlugInFactory2(const char*, const int& nInstanceIndex, SerXInterface*, TheSkyXFacadeForDriversInterface*,
                              SleeperInterface*, BasicIniUtilInterface*, LoggerInterface*, MutexInterface*,
                              TickCountInterface*, void** ppObjectOut)
{
    *ppObjectOut = nullptr;
    return nInstanceIndex == 0 ? 206 : 0;
}
