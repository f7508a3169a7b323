#include "plugin_loader.h"

#ifndef TARVION_PLUGIN_PATH
#error "TARVION_PLUGIN_PATH must name the built plug-in"
#endif

PluginLibrary& builtPlugin()
{
    static PluginLibrary library;
    static const bool once = library.load(builtPluginPath());
    (void)once;
    return library;
}

const char* builtPluginPath()
{
    return TARVION_PLUGIN_PATH;
}

QueryResult queryRaw(DriverRootInterface* root, const char* id)
{
    static int primed;
    void* out = &primed;
    const int code = root->queryAbstraction(id, &out);
    // Left untouched, the primed value stays non-null and fails a null check.
    return {code, out};
}
