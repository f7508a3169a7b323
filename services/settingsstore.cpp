/*
 * Keeps settings as text under "section/key" and stores them in an INI file. The file is read and
 * checked once, at construction; lookups then try the pending writes first and the stored record
 * second, passing over values found unusable. A write goes into pending and is saved at once, or
 * at the end of the outermost batch, by building the whole file anew from stored and pending. Only
 * when the file has been replaced does pending become stored, so after a failed save the values
 * can still be read and the next save tries again. A file that could not be loaded blocks saving.
 */
#include "settingsstore.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "filereplace.h"
#include "valueranges.h"

namespace tarvion {

namespace {

// The form of key that pending, stored and unusable share. A null name counts as an empty one.
QString keyPath(const char* pszSection, const char* pszKey)
{
    return QString::fromUtf8(pszSection ? pszSection : "") + QLatin1Char('/') + QString::fromUtf8(pszKey ? pszKey : "");
}

// Joined by a newline, not by the slash of keyPath, so section "a/b" with key "c" and section "a"
// with key "b/c" stay two different overrides.
std::string overrideKey(const std::string& strSection, const std::string& strKey)
{
    return strSection + '\n' + strKey;
}

// A variable that is set but empty counts as unset. Without HOME too, the result is "./.config",
// relative to the working directory.
std::string configBase()
{
    const char* pszXdg = std::getenv("XDG_CONFIG_HOME");
    if (pszXdg && *pszXdg)
        return pszXdg;
    const char* pszHome = std::getenv("HOME");
    return std::string(pszHome && *pszHome ? pszHome : ".") + "/.config";
}

// The first line that holds a NUL byte or is neither blank, a comment, a
// [section] nor key=value, with what is wrong with it; 0 when all are fine.
size_t firstNonIniLine(const std::string& strText, std::string& strWhat)
{
    std::istringstream in(strText);
    std::string strLine;
    size_t nLine = 0;
    // The reason for every bad line but one with a NUL byte; it means nothing when the result is
    // 0.
    strWhat = "is neither [section] nor KEY=value";
    while (std::getline(in, strLine)) {
        nLine++;
        if (strLine.find('\0') != std::string::npos) {
            strWhat = "holds a NUL byte";
            return nLine;
        }
        // "\r" counts as blank, so the empty lines of a file with CRLF line ends pass.
        const size_t nStart = strLine.find_first_not_of(" \t\r");
        if (nStart == std::string::npos)
            continue;
        const char c = strLine[nStart];
        // Only the shape of a line is tested: an "=" anywhere is enough, and the values are
        // checked later.
        if (c == ';' || c == '#' || strLine.find('=') != std::string::npos)
            continue;
        // Cannot be npos, since nStart found a character. Blanks after the bracket are allowed,
        // while "[abc" without its end is reported.
        const size_t nEnd = strLine.find_last_not_of(" \t\r");
        if (c == '[' && strLine[nEnd] == ']')
            continue;
        return nLine;
    }
    return 0;
}

// A key as Qt's INI reader reads it back: letters, digits, "_-." as they
// are, "/" (a subgroup) as "\\", the rest as %XX or %UXXXX.
void appendIniKey(const QString& strKey, std::string& strOut)
{
    static const char HEX[] = "0123456789ABCDEF";
    // "a b/c" becomes "a%20b\c": the space is 0x20, and the slash turns into the backslash that
    // marks a subgroup.
    for (const QChar qc : strKey) {
        unsigned ch = qc.unicode();
        if (ch == '/') {
            strOut += '\\';
        } else if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                   ch == '-' || ch == '.') {
            strOut += static_cast<char>(ch);
        } else if (ch <= 0xFF) {
            strOut += '%';
            strOut += HEX[ch / 16];
            strOut += HEX[ch % 16];
        } else {
            strOut += "%U";
            // A QChar is one 16-bit unit, so four digits are enough; a character beyond U+FFFF
            // comes as two units and is written as two escapes.
            char sz[8];
            snprintf(sz, sizeof(sz), "%04X", ch);
            strOut += sz;
        }
    }
}

// A text value as Qt's INI reader reads it back as that text: control and
// non-ASCII characters escaped, quoted where a comma, ";" or "=" or a space
// at either end would change it, a leading "@" doubled.
void appendIniValue(const QString& strValueIn, std::string& strOut)
{
    // Qt takes a leading "@" as the start of its own typed values, such as @ByteArray(...), so the
    // text "@home" is written as "@@home".
    const QString strValue = strValueIn.startsWith(QLatin1Char('@')) ? QLatin1Char('@') + strValueIn : strValueIn;
    std::string strEscaped;
    bool bQuote = false;
    bool bEscapeNextIfHexDigit = false;
    for (const QChar qc : strValue) {
        const unsigned ch = qc.unicode();
        if (ch == ';' || ch == ',' || ch == '=')
            bQuote = true;
        const bool bHexDigit = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
        // The reader takes every hex digit after "\x" as part of the number, so a digit that
        // follows an escape is escaped too: 0xE9 and "a" become "\xe9\x61", as "\xe9a" would be
        // read as one character. The flag stays set here, so a whole run of such digits is escaped
        // up to the first other character.
        if (bEscapeNextIfHexDigit && bHexDigit) {
            char sz[12];
            snprintf(sz, sizeof(sz), "\\x%x", ch);
            strEscaped += sz;
            continue;
        }
        bEscapeNextIfHexDigit = false;
        switch (ch) {
        case '\a': strEscaped += "\\a"; break;
        case '\b': strEscaped += "\\b"; break;
        case '\f': strEscaped += "\\f"; break;
        case '\n': strEscaped += "\\n"; break;
        case '\r': strEscaped += "\\r"; break;
        case '\t': strEscaped += "\\t"; break;
        case '\v': strEscaped += "\\v"; break;
        case '"':
        case '\\':
            strEscaped += '\\';
            strEscaped += static_cast<char>(ch);
            break;
        default:
            if (ch <= 0x1F || ch >= 0x7F) {
                char sz[12];
                snprintf(sz, sizeof(sz), "\\x%x", ch);
                strEscaped += sz;
                bEscapeNextIfHexDigit = true;
            } else {
                strEscaped += static_cast<char>(ch);
            }
        }
    }
    // Tested on the escaped text: a tab at an end is "\t" by now and needs no quotes.
    if (!strEscaped.empty() && (strEscaped.front() == ' ' || strEscaped.back() == ' '))
        bQuote = true;
    strOut += bQuote ? '"' + strEscaped + '"' : strEscaped;
}

// The whole file, each section's keys together, as Qt's INI writer lays it out.
std::string iniText(const std::map<std::string, std::string>& values)
{
    // Keys without a section can lie between others in the sorted input ("a", "b/x", "c").
    // Gathering them first puts "a" and "c" under one heading instead of two.
    std::map<QString, std::vector<std::pair<QString, QString>>> sections;
    for (const auto& entry : values) {
        const QString strKey = QString::fromStdString(entry.first);
        // Only the first slash parts section from key: "mount/port/name" is key "port/name" in
        // section "mount", written as "port\name".
        const int nSlash = strKey.indexOf(QLatin1Char('/'));
        // Keys outside every section are Qt's [General] (null here); a section of that name is %General.
        sections[nSlash < 0 ? QString() : strKey.left(nSlash)].emplace_back(
            nSlash < 0 ? strKey : strKey.mid(nSlash + 1), QString::fromStdString(entry.second));
    }
    std::string strText;
    for (const auto& section : sections) {
        if (!strText.empty())
            strText += '\n';
        strText += '[';
        if (section.first.isNull())
            strText += "General";
        else if (section.first == QLatin1String("General"))
            strText += "%General";
        else
            appendIniKey(section.first, strText);
        strText += "]\n";
        for (const auto& entry : section.second) {
            appendIniKey(entry.first, strText);
            strText += '=';
            appendIniValue(entry.second, strText);
            strText += '\n';
        }
    }
    return strText;
}

// A stored text in a message, quoted.
std::string quoted(const std::string& strText)
{
    return "\"" + echoText(strText) + "\"";
}

// The mask drops the file type bits, so 0100444 is shown as 0444.
std::string modeText(mode_t mode)
{
    char sz[16];
    snprintf(sz, sizeof(sz), "%04o", static_cast<unsigned>(mode & 07777));
    return sz;
}

} // namespace

// Reports no failure itself: a file that cannot be used is remembered in strLoadProblem and told
// by loadNotes.
IniSettingsStore::IniSettingsStore(const std::string& strPath) : strFile(strPath), nBatchDepth(0)
{
    load();
}

// A last try for values left by a failed save or an unfinished batch. There is no caller left to
// tell, so the error text is dropped; with nothing pending the file is not touched.
IniSettingsStore::~IniSettingsStore()
{
    std::string strError;
    save(strError);
}

// Each early return leaves stored empty, so the built-in settings apply. What differs is
// strLoadProblem: it stays empty for a missing file, which save may then create, and is set in the
// other cases, which keeps save from writing over content that was not taken in.
void IniSettingsStore::load()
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
    // Reading a pipe or a device could block or never end, so only a regular file goes further.
    if (!S_ISREG(st.st_mode)) {
        strLoadProblem = "it is not a regular file";
        return;
    }
    std::string strText;
    if (!readWholeFile(strFile, strText)) {
        // errno may be 0 if the read failed without setting it, and the message would then say
        // "Success"; EACCES stands in for that case.
        strLoadProblem = std::strerror(errno ? errno : EACCES);
        return;
    }
    std::string strWhat;
    // QSettings reports only a status, so this check supplies the line number for the message.
    const size_t nBadLine = firstNonIniLine(strText, strWhat);
    // Read once; from here on the store keeps its own record of the file.
    const QSettings settings(QString::fromStdString(strFile), QSettings::IniFormat);
    // One bad line refuses the whole file. A save rebuilds the file from stored, so an entry that
    // was not understood would vanish with the first write.
    if (nBadLine != 0 || settings.status() == QSettings::FormatError) {
        strLoadProblem = "it is not an INI file";
        if (nBadLine != 0)
            strLoadProblem += " (line " + std::to_string(nBadLine) + " " + strWhat + ")";
        return;
    }
    if (settings.status() != QSettings::NoError) {
        strLoadProblem = "it could not be read";
        return;
    }
    for (const QString& strKey : settings.allKeys()) {
        // A line name=a,b arrives as a list of "a" and "b" and is stored as "a,b".
        const QVariant read = settings.value(strKey);
        // The INI reader splits a text at its commas: join it again.
        stored[strKey.toStdString()] = read.type() == QVariant::StringList
                                           ? read.toStringList().join(QLatin1Char(',')).toStdString()
                                           : read.toString().toStdString();
    }
    checkStoredValues();
}

// Looks only at the keys in STORED_SETTINGS; others are kept unchecked. A bad value is marked
// unusable, not removed: value() then reports it as not found, while later saves still write its
// text to the file, until the plug-in writes that key itself.
void IniSettingsStore::checkStoredValues()
{
    for (const StoredSetting& setting : STORED_SETTINGS) {
        const std::string strKey = std::string(setting.pszSection) + "/" + setting.pszKey;
        const auto it = stored.find(strKey);
        if (it == stored.end())
            continue;
        bool bNumber = false;
        const double dValue = QString::fromStdString(it->second).trimmed().toDouble(&bNumber);
        const std::string strWhy =
            bNumber && std::isfinite(dValue)
                ? checkStoredSetting(setting.pszSection, setting.pszKey, dValue)
                : checkValue(setting.value, std::nan(""), std::string(setting.pszKey) + " " + quoted(it->second));
        if (strWhy.empty())
            continue;
        unusable.insert(strKey);
        warnings.push_back("the settings file " + strFile + ": " + strWhy +
                           "; not used: the plug-in's built-in value applies");
    }
}

// A load problem and value warnings do not occur together, since the values are checked only after
// the file has loaded.
std::vector<std::string> IniSettingsStore::loadNotes() const
{
    std::vector<std::string> notes;
    if (!strLoadProblem.empty())
        notes.push_back("cannot use the settings file " + strFile + ": " + strLoadProblem +
                        "; running on the plug-in's built-in settings, and the file will not be written");
    notes.insert(notes.end(), warnings.begin(), warnings.end());
    return notes;
}

std::string IniSettingsStore::defaultPath()
{
    return configBase() + "/tarvion-host/settings.ini";
}

std::string IniSettingsStore::simulatorPath()
{
    return configBase() + "/tarvion-host/simulator.ini";
}

// Takes effect in readString alone: readInt, readDouble and contains do not look at overrides, and
// save does not write them to the file.
void IniSettingsStore::overrideString(const std::string& strSection, const std::string& strKey,
                                      const std::string& strValue)
{
    overrides[overrideKey(strSection, strKey)] = strValue;
}

// Tells whether the key is there, not whether its value is used: true also for a stored value
// marked unusable, for which the read calls give the default.
bool IniSettingsStore::contains(const std::string& strSection, const std::string& strKey) const
{
    const QString strPathKey = keyPath(strSection.c_str(), strKey.c_str());
    return pending.count(strPathKey.toStdString()) != 0 || stored.count(strPathKey.toStdString()) != 0;
}

// Batches may nest; until the outermost one ends, writes only collect in pending.
void IniSettingsStore::beginBatch()
{
    nBatchDepth++;
}

// With two batches open, the first call brings the depth to 1 and returns 0 without saving; the
// second brings it to 0 and saves for both. Called without a batch, it leaves the depth at 0 and
// just saves.
int IniSettingsStore::endBatch(std::string& strError)
{
    if (nBatchDepth > 0)
        nBatchDepth--;
    if (nBatchDepth > 0)
        return 0;
    // save only appends to this list, so it is emptied first and then holds what this batch
    // changed.
    changes.clear();
    const bool bSaved = save(strError);
    // A refused write fails the call it came in, though the others are saved.
    if (bSaved && !strRefused.empty())
        strError = strRefused;
    // Noted before the text is cleared, as a later batch must not fail for this one's refusal. If
    // the save itself failed, strError keeps that reason instead.
    const bool bRefused = !strRefused.empty();
    strRefused.clear();
    return bSaved && !bRefused ? 0 : 1;
}

// With nothing pending it returns true and leaves the disk and strSaveProblem alone. The tests
// that can refuse come before any change to memory, so on false pending and stored are as they
// were, and the reason is in both strError and strSaveProblem.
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
    // mkpath also succeeds when the folder exists already, so this fails only where it can be
    // neither found nor made.
    if (!QDir().mkpath(QString::fromStdString(strFolder))) {
        struct stat stFolder;
        std::string strWhy = "it cannot be made";
        if (stat(strFolder.c_str(), &stFolder) == 0 && !S_ISDIR(stFolder.st_mode))
            strWhy = "something that is not a folder is in its place";
        strError = strWhere + "has no folder " + strFolder + " (" + strWhy + ")";
        strSaveProblem = strError;
        return false;
    }
    // The chain stops at the first test that fails, so errno in the message belongs to that one. A
    // file that does not exist yet is not asked about.
    if (access(strFolder.c_str(), W_OK | X_OK) != 0 || (bExists && access(strFile.c_str(), W_OK) != 0)) {
        strError = strWhere + "cannot be written: " + std::strerror(errno);
        strSaveProblem = strError;
        return false;
    }

    // Kept apart from changes until the file has been replaced, so a failed save reports no
    // change.
    std::vector<std::string> newChanges;
    std::map<std::string, std::string> next = stored;
    for (const auto& entry : pending) {
        auto it = stored.find(entry.first);
        // A key not stored so far counts as empty text: writing "" to a new key puts it in the
        // file but does not list it as a change.
        if ((it == stored.end() ? std::string() : it->second) != entry.second) {
            // The section is cut off for display: "mount/port" is listed as "port".
            const std::string strName = entry.first.substr(entry.first.find('/') + 1);
            newChanges.push_back(strName + "=" + entry.second);
        }
        next[entry.first] = entry.second;
    }
    std::string strWhy;
    if (!replaceFile(iniText(next), strWhy)) {
        strError = strWhere + "could not be saved: " + strWhy;
        strSaveProblem = strError;
        return false;
    }
    // Memory follows only now that the new file is in place; swapped earlier, a failed replacement
    // would leave stored claiming values the file does not have.
    stored.swap(next);
    // A value the plug-in wrote again is its own, and good.
    for (const auto& entry : pending)
        unusable.erase(entry.first);
    pending.clear();
    changes.insert(changes.end(), newChanges.begin(), newChanges.end());
    strSaveProblem.clear();
    return true;
}

bool IniSettingsStore::replaceFile(const std::string& strText, std::string& strWhy)
{
    // Qt's own writer does not report a full disk, and renames an empty file
    // over the old one: every step is checked instead.
    return replaceFileWhole(strFile, strText, strWhy);
}

// Returns 0 for success and 1 for failure. Within a batch 0 means only that the value was
// accepted; whether it reached the file is told by endBatch.
int IniSettingsStore::write(const char* pszSection, const char* pszKey, const std::string& strValue)
{
    // The file is read back as UTF-8: other bytes would come back as U+FFFD,
    // a value nobody gave. Refused, the stored value stays as it was.
    const std::string strWhy = checkUtf8(std::string(pszKey ? pszKey : ""), strValue);
    if (!strWhy.empty()) {
        strSaveProblem = strFile + ": " + strWhy + "; not stored, the old value is kept";
        // Lets endBatch fail as well, in case the caller ignores this result. Only the last
        // refusal of a batch is kept.
        if (nBatchDepth > 0)
            strRefused = strSaveProblem;
        return 1;
    }
    pending[keyPath(pszSection, pszKey).toStdString()] = strValue;
    if (nBatchDepth > 0)
        return 0;
    std::string strError;
    // The list then covers this save alone, including values still pending from an earlier save
    // that failed.
    changes.clear();
    return save(strError) ? 0 : 1;
}

// A caller must look at bFound, because an empty text can be a real stored value. A pending value
// wins and is not tested against unusable: that mark concerns the old text in the file, which the
// new value is about to replace.
std::string IniSettingsStore::value(const char* pszSection, const char* pszKey, bool& bFound) const
{
    const std::string strKey = keyPath(pszSection, pszKey).toStdString();
    auto it = pending.find(strKey);
    bFound = true;
    if (it != pending.end())
        return it->second;
    // A file that could not be read counts as empty.
    it = stored.find(strKey);
    bFound = it != stored.end() && unusable.count(strKey) == 0;
    return bFound ? it->second : std::string();
}

// The default applies when the key is missing or unusable, and also when the text is not a whole
// number within int: "12" gives 12, "12.5" the default.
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

// Numbers are read with a point in every locale, which matches the way writeDouble stores them;
// "0,3" gives the default.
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

// An override wins over a pending or stored value, and the default comes last. The text is cut to
// fit and ends with a zero: with room for 4, "abcdef" gives "abc", and the result is still 0.
// Without a usable buffer nothing is written and the result is 1.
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
    const size_t nCopy = std::min(strValue.size(), static_cast<size_t>(nOutMaxSize - 1));
    std::memcpy(pszOut, strValue.data(), nCopy);
    pszOut[nCopy] = 0;
    return 0;
}

// A null value is stored as an empty text, which later reads find as a value and not as a missing
// key.
int IniSettingsStore::writeString(const char* pszSection, const char* pszKey, const char* pszValue)
{
    return write(pszSection, pszKey, pszValue ? pszValue : "");
}

} // namespace tarvion
