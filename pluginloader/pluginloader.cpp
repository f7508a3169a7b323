/*
 * Opens the plug-in's shared library, looks up its two entry points and calls them for the host.
 * load() has to succeed first: until then both function pointers are null, name() returns an empty
 * string and callFactory() returns -1. createDriver() goes through callFactory() and adds the
 * ownership rule, deleting the services when no driver came back. The destructor closes the
 * library, which unmaps the code a living driver still runs on.
 */
#include "pluginloader.h"

#include <climits>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvion {

namespace {

#ifdef __APPLE__
const char* const kLibraryFile = "libTarvion.dylib";
#else
const char* const kLibraryFile = "libTarvion.so";
#endif

bool isFile(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string executableDir()
{
    char buffer[PATH_MAX];
    // readlink writes no terminating zero, so the string below is built from the returned length.
    // A link that can't be read gives the current folder.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return ".";
    const std::string path(buffer, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Receives the name: the plug-in assigns to it through the host's string interface during the call
// in name().
class NameText : public BasicStringInterface
{
public:
    BasicStringInterface& operator=(const char* text) override
    {
        // Assigning a null pointer to std::string is undefined, so null becomes empty text.
        value = text ? text : "";
        return *this;
    }
    std::string value;
};

} // namespace

void deleteServices(PluginServices& services)
{
    delete services.serial;
    delete services.facade;
    delete services.sleeper;
    delete services.settings;
    delete services.logger;
    delete services.mutex;
    delete services.tickCount;
    // Deleting null does nothing, so a partly filled set is fine, and this reset makes a second
    // call harmless.
    services = PluginServices();
}

PluginLibrary::~PluginLibrary()
{
    if (m_handle)
        dlclose(m_handle);
}

std::string PluginLibrary::defaultPath()
{
    const std::string dir = executableDir();
    const std::string candidates[] = {dir + "/" + kLibraryFile, dir + "/../plugin/" + kLibraryFile,
                                      dir + "/../lib/tarvion/" + kLibraryFile};
    for (const std::string& candidate : candidates) {
        if (isFile(candidate))
            return candidate;
    }
    return candidates[1];
}

bool PluginLibrary::load(const std::string& path)
{
    if (m_handle) {
        m_error = "a plug-in is already loaded";
        return false;
    }
    // A bare file name would make dlopen search the system paths instead.
    const std::string open = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a later call.
    m_handle = dlopen(open.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
        const char* why = dlerror();
        m_error = why ? why : "dlopen failed";
        return false;
    }
    // POSIX allows converting dlsym's object pointer to a function pointer.
    m_name = reinterpret_cast<PlugInNameFn>(dlsym(m_handle, "sbPlugInName2"));
    m_factory = reinterpret_cast<PlugInFactoryFn>(dlsym(m_handle, "sbPlugInFactory2"));
    if (!m_name || !m_factory) {
        m_error = path + ": sbPlugInName2 or sbPlugInFactory2 missing";
        // Back to the unloaded state, so load() may be tried again and the destructor doesn't
        // close the handle twice.
        dlclose(m_handle);
        m_handle = nullptr;
        m_name = nullptr;
        m_factory = nullptr;
        return false;
    }
    m_path = path;
    m_error.clear();
    return true;
}

std::string PluginLibrary::name() const
{
    if (!m_name)
        return std::string();
    NameText text;
    m_name(text);
    return text.value;
}

int PluginLibrary::callFactory(const PluginServices& services, void** out, const char* selection, int instance) const
{
    if (!m_factory)
        return -1;
    return m_factory(selection, instance, services.serial, services.facade, services.sleeper, services.settings,
                     services.logger, services.mutex, services.tickCount, out);
}

MountDriverInterface* PluginLibrary::createDriver(const PluginServices& services, std::string& error,
                                                  int instance) const
{
    // Starts as null so that a factory reporting success without storing an object counts as a
    // failure.
    void* object = nullptr;
    if (callFactory(services, &object, "", instance) != 0 || !object) {
        error = m_factory ? "the plug-in's factory failed" : "no plug-in loaded";
        // The caller's struct is const, so a copy is cleared; the caller's own pointers dangle
        // from here on.
        PluginServices unowned = services;
        deleteServices(unowned);
        return nullptr;
    }
    // The factory hands out the driver's primary interface.
    return static_cast<MountDriverInterface*>(object);
}

} // namespace tarvion
