/*
 * Declares the plug-in's two exported functions with C linkage, so their symbols carry no C++
 * mangling and can be looked up by plain name.
 */
#pragma once

#include "../../licensedinterfaces/basiciniutilinterface.h"
#include "../../licensedinterfaces/basicstringinterface.h"
#include "../../licensedinterfaces/loggerinterface.h"
#include "../../licensedinterfaces/mutexinterface.h"
#include "../../licensedinterfaces/serxinterface.h"
#include "../../licensedinterfaces/sleeperinterface.h"
#include "../../licensedinterfaces/theskyxfacadefordriversinterface.h"
#include "../../licensedinterfaces/tickcountinterface.h"

/* Keeps a symbol visible in the shared library even when the build hides symbols by default;
   without it such a build would not export the entry points. */
#define PLUGIN_EXPORT __attribute__((visibility("default")))

extern "C" {
PLUGIN_EXPORT int sbPlugInName2(BasicStringInterface& str);

PLUGIN_EXPORT int sbPlugInFactory2(const char* pszSelection, const int& nInstanceIndex, SerXInterface* pSerXIn,
                                   TheSkyXFacadeForDriversInterface* pTheSkyXIn, SleeperInterface* pSleeperIn,
                                   BasicIniUtilInterface* pIniUtilIn, LoggerInterface* pLoggerIn,
                                   MutexInterface* pIOMutexIn, TickCountInterface* pTickCountIn, void** ppObjectOut);
}
