/*
 * Keeps settings in an INI file through QSettings, but holds written values in the pending map
 * until save() has checked that the file may be written. A write outside a batch saves at once;
 * inside one, the writes gather until the outermost endBatch(). Reads look in pending before the
 * file, and readString() looks in the overrides before both; save() does not write the overrides.
 * checkFile() runs once, in the constructor, and a problem it finds makes the file count as empty
 * and stops each save. After a failed save the pending values stay readable, and the next save
 * tries them again.
 */
#include "settingsstore.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace tarvion {

namespace {

// Section "Serial" and key "Baud" give "Serial/Baud", where QSettings takes the part before the
// slash as the INI section. Null counts as empty text.
QString keyPath(const char* pszSection, const char* pszKey)
{
    return QString::fromUtf8(pszSection ? pszSection : "") + QLatin1Char('/') + QString::fromUtf8(pszKey ? pszKey : "");
}

// The line feed keeps the pairs apart: "ab" with "c" and "a" with "bc" would otherwise share one
// key.
std::string overrideKey(const std::string& strSection, const std::string& strKey)
{
    return strSection + '\n' + strKey;
}

// "/etc/x.ini" gives "/etc", "x.ini" gives "." and "/x.ini" gives "/", so the result is not empty.
std::string folderOf(const std::string& strPath)
{
    const size_t nSlash = strPath.rfind('/');
    if (nSlash == std::string::npos)
        return ".";
    return nSlash == 0 ? "/" : strPath.substr(0, nSlash);
}

// A variable that is set but empty counts as unset. Without HOME the folder is relative to the
// working directory.
std::string configBase()
{
    const char* pszXdg = std::getenv("XDG_CONFIG_HOME");
    if (pszXdg && *pszXdg)
        return pszXdg;
    const char* pszHome = std::getenv("HOME");
    return std::string(pszHome && *pszHome ? pszHome : ".") + "/.config";
}

// The first line that is neither blank, a comment, a [section] nor key=value; 0 when all are.
size_t firstNonIniLine(const std::string& strText)
{
    if (strText.find('\0') != std::string::npos)
        return 1;
    std::istringstream in(strText);
    std::string strLine;
    size_t nLine = 0;
    while (std::getline(in, strLine)) {
        nLine++;
        const size_t nStart = strLine.find_first_not_of(" \t\r");
        if (nStart == std::string::npos)
            continue;
        const char c = strLine[nStart];
        if (c == ';' || c == '#' || strLine.find('=') != std::string::npos)
            continue;
        // The trailing blanks include the carriage return, so "[Serial]" in a file with CRLF line
        // ends still ends in "]". A non-blank character was found above, so nEnd is a valid
        // position.
        const size_t nEnd = strLine.find_last_not_of(" \t\r");
        if (c == '[' && strLine[nEnd] == ']')
            continue;
        return nLine;
    }
    return 0;
}

// The mask drops the file type bits: 0100444 becomes "0444".
std::string modeText(mode_t mode)
{
    char sz[16];
    snprintf(sz, sizeof(sz), "%04o", static_cast<unsigned>(mode & 07777));
    return sz;
}

} // namespace

IniSettingsStore::IniSettingsStore(const std::string& strPath)
    : strFile(strPath), pSettings(new QSettings(QString::fromStdString(strPath), QSettings::IniFormat)), nBatchDepth(0)
{
    checkFile();
}

// The last try for values an earlier save could not store; nobody is left to take the error text.
IniSettingsStore::~IniSettingsStore()
{
    std::string strError;
    save(strError);
}

// Leaves strLoadProblem empty when the file is usable or does not exist yet. Any other text there
// blocks reading and saving for the life of the object.
void IniSettingsStore::checkFile()
{
    struct stat st;
    std::memset(&st, 0, sizeof(st));
    if (stat(strFile.c_str(), &st) != 0) {
        // Not there yet is the normal first run; anything else hides the file.
        if (errno == ENOTDIR)
            strLoadProblem = "a part of its path is a file, not a folder";
        else if (errno != ENOENT)
            strLoadProblem = std::strerror(errno);
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        strLoadProblem = "it is a folder, not a file";
        return;
    }
    // Must come before the file is opened: opening a named pipe, for one, would wait for a writer.
    if (!S_ISREG(st.st_mode)) {
        strLoadProblem = "it is not a regular file";
        return;
    }
    std::ifstream in(strFile, std::ios::binary);
    if (!in) {
        // A stream that fails to open need not set errno, so 0 is replaced to avoid a reason that
        // reads "Success".
        strLoadProblem = std::strerror(errno ? errno : EACCES);
        return;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    // The scan supplies the line number for the message, which the QSettings status does not
    // carry.
    const size_t nBadLine = firstNonIniLine(ss.str());
    if (nBadLine != 0 || pSettings->status() == QSettings::FormatError) {
        strLoadProblem = "it is not an INI file";
        if (nBadLine != 0)
            strLoadProblem += " (line " + std::to_string(nBadLine) + " is neither [section] nor KEY=value)";
        return;
    }
    if (pSettings->status() != QSettings::NoError)
        strLoadProblem = "it could not be read";
}

std::string IniSettingsStore::defaultPath()
{
    return configBase() + "/tarvion-host/settings.ini";
}

std::string IniSettingsStore::simulatorPath()
{
    return configBase() + "/tarvion-host/simulator.ini";
}

void IniSettingsStore::overrideString(const std::string& strSection, const std::string& strKey,
                                      const std::string& strValue)
{
    overrides[overrideKey(strSection, strKey)] = strValue;
}

// A value still waiting to be saved counts as present; an override does not.
bool IniSettingsStore::contains(const std::string& strSection, const std::string& strKey) const
{
    const QString strPathKey = keyPath(strSection.c_str(), strKey.c_str());
    return pending.count(strPathKey.toStdString()) != 0 || (strLoadProblem.empty() && pSettings->contains(strPathKey));
}

void IniSettingsStore::beginBatch()
{
    nBatchDepth++;
}

// Batches nest: after two beginBatch() calls the first endBatch() only lowers the depth to 1 and
// returns 0, and the second saves. The depth does not go below 0, so a surplus call is just a
// save.
int IniSettingsStore::endBatch(std::string& strError)
{
    if (nBatchDepth > 0)
        nBatchDepth--;
    if (nBatchDepth > 0)
        return 0;
    changes.clear();
    return save(strError) ? 0 : 1;
}

// All the refusals come before QSettings is given a value, because it would otherwise write its
// changes by itself later. The reason also goes to strSaveProblem, since write() and the
// destructor drop strError.
bool IniSettingsStore::save(std::string& strError)
{
    if (pending.empty())
        return true;
    const std::string strWhere = strFile + " ";
    if (!strLoadProblem.empty()) {
        strError = strWhere + "could not be read (" + strLoadProblem + "), so it is not written over";
        strSaveProblem = strError;
        return false;
    }
    struct stat st;
    std::memset(&st, 0, sizeof(st));
    const bool bExists = stat(strFile.c_str(), &st) == 0;
    // A file nobody may write is one the user wants left alone, also when root could.
    if (bExists && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        strError = strWhere + "is read-only (mode " + modeText(st.st_mode) + ")";
        strSaveProblem = strError;
        return false;
    }
    const std::string strFolder = folderOf(strFile);
    if (!QDir().mkpath(QString::fromStdString(strFolder))) {
        struct stat stFolder;
        std::string strWhy = "it cannot be made";
        if (stat(strFolder.c_str(), &stFolder) == 0 && !S_ISDIR(stFolder.st_mode))
            strWhy = "something that is not a folder is in its place";
        strError = strWhere + "has no folder " + strFolder + " (" + strWhy + ")";
        strSaveProblem = strError;
        return false;
    }
    // The folder needs both rights: writing to create a file in it, searching to reach one. The
    // tests stop at the first that fails, so errno belongs to that one.
    if (access(strFolder.c_str(), W_OK | X_OK) != 0 || (bExists && access(strFile.c_str(), W_OK) != 0)) {
        strError = strWhere + "cannot be written: " + std::strerror(errno);
        strSaveProblem = strError;
        return false;
    }

    // Collected apart and added to changes only after the sync succeeded, so a failed save reports
    // no change.
    std::vector<std::string> newChanges;
    for (const auto& entry : pending) {
        const QString strKey = QString::fromStdString(entry.first);
        const QString strNew = QString::fromStdString(entry.second);
        // Compared before setValue(), which would make both sides equal. For "Serial/Baud" changed
        // to 9600 the entry reads "Baud=9600".
        if (pSettings->value(strKey).toString() != strNew) {
            const std::string strName = entry.first.substr(entry.first.find('/') + 1);
            newChanges.push_back(strName + "=" + entry.second);
        }
        pSettings->setValue(strKey, strNew);
    }
    // Forces the write now, so that status() can tell whether it worked.
    pSettings->sync();
    if (pSettings->status() != QSettings::NoError) {
        strError = strWhere + "could not be written (disk full?)";
        strSaveProblem = strError;
        return false;
    }
    pending.clear();
    changes.insert(changes.end(), newChanges.begin(), newChanges.end());
    strSaveProblem.clear();
    return true;
}

// Inside a batch 0 means only that the value was accepted; storing it is up to endBatch(). Outside
// one, 1 means the save failed, and the value stays pending.
int IniSettingsStore::write(const char* pszSection, const char* pszKey, const std::string& strValue)
{
    pending[keyPath(pszSection, pszKey).toStdString()] = strValue;
    if (nBatchDepth > 0)
        return 0;
    std::string strError;
    changes.clear();
    return save(strError) ? 0 : 1;
}

// bFound tells a missing key from an empty value: a pending empty text is found, an invalid
// QVariant is not.
std::string IniSettingsStore::value(const char* pszSection, const char* pszKey, bool& bFound) const
{
    const QString strKey = keyPath(pszSection, pszKey);
    auto it = pending.find(strKey.toStdString());
    bFound = true;
    if (it != pending.end())
        return it->second;
    // A file that could not be read counts as empty.
    const QVariant value = strLoadProblem.empty() ? pSettings->value(strKey) : QVariant();
    bFound = value.isValid();
    // The INI reader splits a text at its commas: join it again.
    if (value.type() == QVariant::StringList)
        return value.toStringList().join(QLatin1Char(',')).toStdString();
    return value.toString().toStdString();
}

// The whole text must be a number: "12" gives 12, while "12.5" or "abc" gives the default, as a
// missing key does. Overrides are not looked at here.
int IniSettingsStore::readInt(const char* pszSection, const char* pszKey, const int& nDefault)
{
    bool bFound = false;
    const QString strValue = QString::fromStdString(value(pszSection, pszKey, bFound));
    bool bOk = false;
    const int nValue = strValue.toInt(&bOk);
    return bFound && bOk ? nValue : nDefault;
}

int IniSettingsStore::writeInt(const char* pszSection, const char* pszKey, const int& nValue)
{
    return write(pszSection, pszKey, std::to_string(nValue));
}

// QString converts with the C locale, so the decimal sign is a point whatever the user's language.
double IniSettingsStore::readDouble(const char* pszSection, const char* pszKey, const double& dDefault)
{
    bool bFound = false;
    const QString strValue = QString::fromStdString(value(pszSection, pszKey, bFound));
    bool bOk = false;
    const double dValue = strValue.toDouble(&bOk);
    return bFound && bOk ? dValue : dDefault;
}

int IniSettingsStore::writeDouble(const char* pszSection, const char* pszKey, const double& dValue)
{
    // Qt's shortest form: 0.3 is stored as 0.3.
    return write(pszSection, pszKey, QVariant(dValue).toString().toStdString());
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
        bool bFound = false;
        const std::string strStored = value(pszSection, pszKey, bFound);
        if (bFound)
            strValue = strStored;
    }
    // One byte is kept for the end mark: a text of 10 bytes in a buffer of 8 is cut to 7, and the
    // call still returns 0.
    const size_t nCopy = std::min(strValue.size(), static_cast<size_t>(nOutMaxSize - 1));
    std::memcpy(pszOut, strValue.data(), nCopy);
    pszOut[nCopy] = 0;
    return 0;
}

// Null is stored as empty text. The key then exists, so a later readString() gives the empty text
// and not its default.
int IniSettingsStore::writeString(const char* pszSection, const char* pszKey, const char* pszValue)
{
    return write(pszSection, pszKey, pszValue ? pszValue : "");
}

} // namespace tarvion
