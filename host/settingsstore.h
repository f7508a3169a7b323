#pragma once

#include <map>
#include <memory>
#include <string>

#include "basiciniutilinterface.h"

class QSettings;

namespace tarvion {

// The plug-in's settings store: an INI file, one section per plug-in section.
// Every write reaches the file at once, so a crash loses nothing.
class IniSettingsStore : public BasicIniUtilInterface
{
public:
    explicit IniSettingsStore(const std::string& strPath);
    ~IniSettingsStore() override;

    IniSettingsStore(const IniSettingsStore&) = delete;
    IniSettingsStore& operator=(const IniSettingsStore&) = delete;

    int readInt(const char* pszSection, const char* pszKey, const int& nDefault) override;
    int writeInt(const char* pszSection, const char* pszKey, const int& nValue) override;
    double readDouble(const char* pszSection, const char* pszKey, const double& dDefault) override;
    int writeDouble(const char* pszSection, const char* pszKey, const double& dValue) override;
    int readString(const char* pszSection, const char* pszKey, const char* pszDefault, char* pszOut,
                   int nOutMaxSize) override;
    int writeString(const char* pszSection, const char* pszKey, const char* pszValue) override;

    // A string this run reads in place of the stored one (e.g. the port given
    // on the command line); the file keeps its own value.
    void overrideString(const std::string& strSection, const std::string& strKey, const std::string& strValue);

    const std::string& path() const { return strFile; }

    // The store's default file: $XDG_CONFIG_HOME/tarvion-host/settings.ini,
    // ~/.config/tarvion-host/settings.ini without it.
    static std::string defaultPath();

private:
    int finishWrite();

    std::string strFile;
    std::unique_ptr<QSettings> pSettings;
    std::map<std::string, std::string> overrides;
};

} // namespace tarvion
