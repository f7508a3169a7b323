#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "basiciniutilinterface.h"

namespace tarvion {

// The plug-in's settings store: an INI file, one section per plug-in section.
// Writes made inside a batch (one plug-in call) are held in memory and saved
// together when the batch ends; a write outside a batch is saved at once.
// Each save writes a new file beside the old one, flushes it to disk, reads
// it back, and only then renames it over the old one and flushes the folder:
// a full disk, a killed host or a power cut leaves either the old settings
// or the new, never a mix and never an empty file.
class IniSettingsStore : public BasicIniUtilInterface
{
public:
    explicit IniSettingsStore(const std::string& strPath);
    // Saves what is still held; a failure here has no one left to tell.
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

    // Writes from here to endBatch are held and saved once.
    void beginBatch();
    // Saves the held writes: 0, or non-zero with strError naming the file and the reason.
    int endBatch(std::string& strError);
    // "KEY=value" for every value the last save changed.
    const std::vector<std::string>& lastChanges() const { return changes; }
    // The reason the last save failed, empty when it did not.
    const std::string& saveProblem() const { return strSaveProblem; }

    // Why the file exists but could not be read as settings (empty when it
    // was read, or does not exist yet). Such a file is treated as empty and
    // never written over.
    const std::string& loadProblem() const { return strLoadProblem; }
    // A line for each stored number that is not a finite number or lies
    // outside its range (naming the file, the key, the value and the range):
    // the store does not hand it out, so the plug-in's own default applies.
    const std::vector<std::string>& loadWarnings() const { return warnings; }
    // What every host tells its user once the file is loaded: the load
    // problem (naming the file) and each load warning; empty when all is well.
    std::vector<std::string> loadNotes() const;
    // Whether the file holds a value for the key (an override does not count).
    bool contains(const std::string& strSection, const std::string& strKey) const;

    const std::string& path() const { return strFile; }

    // The store's default file: $XDG_CONFIG_HOME/tarvion-host/settings.ini,
    // ~/.config/tarvion-host/settings.ini without it.
    static std::string defaultPath();
    // The file of a simulated run, beside the default one: simulator.ini.
    static std::string simulatorPath();

private:
    int write(const char* pszSection, const char* pszKey, const std::string& strValue);
    bool save(std::string& strError);
    // Writes strText as the file: false with the reason, the old file untouched.
    bool replaceFile(const std::string& strText, std::string& strWhy);
    std::string value(const char* pszSection, const char* pszKey, bool& bFound) const;
    void load();
    void checkStoredValues();

    std::string strFile;
    // What the file holds, by "section/key", in text form.
    std::map<std::string, std::string> stored;
    std::map<std::string, std::string> overrides;
    // Held writes by "section/key", in text form.
    std::map<std::string, std::string> pending;
    int nBatchDepth;
    std::vector<std::string> changes;
    std::string strLoadProblem;
    std::string strSaveProblem;
    // A write of this batch that was refused (not UTF-8 text), empty when none was.
    std::string strRefused;
    std::vector<std::string> warnings;
    // Stored values that failed their range check, by "section/key".
    std::set<std::string> unusable;
};

} // namespace tarvion
