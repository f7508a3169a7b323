#pragma once
// The plug-in of this build, loaded through the shared loader as the host
// loads it. Tests reach the driver only through the object the factory hands
// out and the pointers that its queryAbstraction hands out.

#include "driverrootinterface.h"
#include "pluginloader.h"

using tarvion::PluginLibrary;
using tarvion::PluginServices;

// The library of this build, opened once for the whole process; loaded()
// and error() tell whether that worked.
PluginLibrary& builtPlugin();
const char* builtPluginPath();

// queryAbstraction as the host calls it: *out is primed with a non-null value
// so that a driver that forgets to clear it is seen.
struct QueryResult
{
    int code;
    void* pointer;
};
QueryResult queryRaw(DriverRootInterface* root, const char* id);

template <class T> T* query(DriverRootInterface* root, const char* id)
{
    return static_cast<T*>(queryRaw(root, id).pointer);
}
