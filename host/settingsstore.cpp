#include "settingsstore.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace tarvion {

namespace {

QString keyPath(const char* pszSection, const char* pszKey)
{
    return QString::fromUtf8(pszSection ? pszSection : "") + QLatin1Char('/') + QString::fromUtf8(pszKey ? pszKey : "");
}

std::string overrideKey(const std::string& strSection, const std::string& strKey)
{
    return strSection + '\n' + strKey;
}

} // namespace

IniSettingsStore::IniSettingsStore(const std::string& strPath)
    : strFile(strPath), pSettings(new QSettings(QString::fromStdString(strPath), QSettings::IniFormat))
{
}

IniSettingsStore::~IniSettingsStore()
{
    pSettings->sync();
}

std::string IniSettingsStore::defaultPath()
{
    const char* pszXdg = std::getenv("XDG_CONFIG_HOME");
    std::string strBase;
    if (pszXdg && *pszXdg) {
        strBase = pszXdg;
    } else {
        const char* pszHome = std::getenv("HOME");
        strBase = std::string(pszHome && *pszHome ? pszHome : ".") + "/.config";
    }
    return strBase + "/tarvion-host/settings.ini";
}

void IniSettingsStore::overrideString(const std::string& strSection, const std::string& strKey,
                                      const std::string& strValue)
{
    overrides[overrideKey(strSection, strKey)] = strValue;
}

int IniSettingsStore::finishWrite()
{
    pSettings->sync();
    return pSettings->status() == QSettings::NoError ? 0 : 1;
}

int IniSettingsStore::readInt(const char* pszSection, const char* pszKey, const int& nDefault)
{
    const QVariant value = pSettings->value(keyPath(pszSection, pszKey));
    bool bOk = false;
    const int nValue = value.toInt(&bOk);
    return value.isValid() && bOk ? nValue : nDefault;
}

int IniSettingsStore::writeInt(const char* pszSection, const char* pszKey, const int& nValue)
{
    pSettings->setValue(keyPath(pszSection, pszKey), nValue);
    return finishWrite();
}

double IniSettingsStore::readDouble(const char* pszSection, const char* pszKey, const double& dDefault)
{
    const QVariant value = pSettings->value(keyPath(pszSection, pszKey));
    bool bOk = false;
    const double dValue = value.toDouble(&bOk);
    return value.isValid() && bOk ? dValue : dDefault;
}

int IniSettingsStore::writeDouble(const char* pszSection, const char* pszKey, const double& dValue)
{
    pSettings->setValue(keyPath(pszSection, pszKey), dValue);
    return finishWrite();
}

int IniSettingsStore::readString(const char* pszSection, const char* pszKey, const char* pszDefault, char* pszOut,
                                 int nOutMaxSize)
{
    if (!pszOut || nOutMaxSize <= 0)
        return 1;
    // The default and the out buffer may be one buffer: take the text first.
    std::string strValue = pszDefault ? pszDefault : "";
    auto it = overrides.find(overrideKey(pszSection ? pszSection : "", pszKey ? pszKey : ""));
    if (it != overrides.end()) {
        strValue = it->second;
    } else {
        const QVariant value = pSettings->value(keyPath(pszSection, pszKey));
        // The INI reader splits a text at its commas: join it again.
        if (value.type() == QVariant::StringList)
            strValue = value.toStringList().join(QLatin1Char(',')).toStdString();
        else if (value.isValid())
            strValue = value.toString().toStdString();
    }
    const size_t nCopy = std::min(strValue.size(), static_cast<size_t>(nOutMaxSize - 1));
    std::memcpy(pszOut, strValue.data(), nCopy);
    pszOut[nCopy] = 0;
    return 0;
}

int IniSettingsStore::writeString(const char* pszSection, const char* pszKey, const char* pszValue)
{
    pSettings->setValue(keyPath(pszSection, pszKey), QString::fromUtf8(pszValue ? pszValue : ""));
    return finishWrite();
}

} // namespace tarvion
