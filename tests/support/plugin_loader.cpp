#include "plugin_loader.h"

#include <dlfcn.h>

#ifndef TARVION_PLUGIN_PATH
#error "TARVION_PLUGIN_PATH must name the built plug-in"
#endif

PluginLibrary& PluginLibrary::instance()
{
    static PluginLibrary library(builtPath());
    return library;
}

const char* PluginLibrary::builtPath()
{
    return TARVION_PLUGIN_PATH;
}

PluginLibrary::PluginLibrary(const std::string& path)
{
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
        const char* why = dlerror();
        m_error = why ? why : "dlopen failed";
        return;
    }
    // POSIX allows converting dlsym's object pointer to a function pointer.
    m_name = reinterpret_cast<PlugInNameFn>(dlsym(m_handle, "sbPlugInName2"));
    m_factory = reinterpret_cast<PlugInFactoryFn>(dlsym(m_handle, "sbPlugInFactory2"));
    if (!m_name || !m_factory)
        m_error = "entry points missing in " + path;
}

PluginLibrary::~PluginLibrary()
{
    if (m_handle)
        dlclose(m_handle);
}

int PluginLibrary::create(const HostServices& s, void** out, const char* selection, int instance) const
{
    if (!m_factory)
        return -1;
    const int index = instance;
    return m_factory(selection, index, s.serial, s.facade, s.sleeper, s.settings, s.logger, s.mutex,
                     s.tickCount, out);
}

MountDriverInterface* PluginLibrary::create(const HostServices& services, int instance) const
{
    void* object = nullptr;
    if (create(services, &object, "", instance) != 0)
        return nullptr;
    return static_cast<MountDriverInterface*>(object);
}

QueryResult queryRaw(DriverRootInterface* root, const char* id)
{
    static int primed;
    void* out = &primed;
    const int code = root->queryAbstraction(id, &out);
    // Left untouched, the primed value stays non-null and fails a null check.
    return {code, out};
}
