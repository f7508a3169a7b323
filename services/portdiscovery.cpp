/*
 * Lists serial ports by scanning a fixed table of folders and name prefixes. Each place's entries
 * are filtered and sorted on their own, then resolved with stat() and added unless the same node
 * was already taken. The table's order therefore decides both the order of the result and which
 * name a port keeps. A folder that cannot be opened adds nothing.
 */
#include "portdiscovery.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>

namespace tarvion {

namespace {

struct Place
{
    const char* pszFolder;
    const char* pszPrefix; // empty: every entry
};

// The by-id folder must stay first: the first path to reach a node wins, so the stable name is
// kept and its ttyUSB twin dropped.
const Place PLACES[] = {
    {"/dev/serial/by-id", ""},
    {"/dev", "ttyUSB"},
    {"/dev", "ttyACM"},
};

// "ttyUSB2" before "ttyUSB10": runs of digits compare by their value.
bool naturalLess(const std::string& strA, const std::string& strB)
{
    // The two positions move separately because equal numbers may differ in length: in a7b and
    // a007c the runs match, and the comparison goes on at b and c.
    size_t i = 0;
    size_t j = 0;
    while (i < strA.size() && j < strB.size()) {
        const bool bDigitA = std::isdigit(static_cast<unsigned char>(strA[i])) != 0;
        const bool bDigitB = std::isdigit(static_cast<unsigned char>(strB[j])) != 0;
        if (bDigitA && bDigitB) {
            size_t nEndA = i;
            size_t nEndB = j;
            while (nEndA < strA.size() && std::isdigit(static_cast<unsigned char>(strA[nEndA])))
                nEndA++;
            while (nEndB < strB.size() && std::isdigit(static_cast<unsigned char>(strB[nEndB])))
                nEndB++;
            // Leading zeros aside, the longer run is the larger number.
            std::string strRunA = strA.substr(i, nEndA - i);
            std::string strRunB = strB.substr(j, nEndB - j);
            // For a run of zeros find_first_not_of gives npos; the cap at size - 1 then leaves one
            // digit, so 000 becomes 0, while 007 becomes 7.
            strRunA.erase(0, std::min(strRunA.find_first_not_of('0'), strRunA.size() - 1));
            strRunB.erase(0, std::min(strRunB.find_first_not_of('0'), strRunB.size() - 1));
            if (strRunA.size() != strRunB.size())
                return strRunA.size() < strRunB.size();
            // At equal length, text order is number order, so runs too long for an integer type
            // still compare correctly.
            if (strRunA != strRunB)
                return strRunA < strRunB;
            i = nEndA;
            j = nEndB;
            continue;
        }
        if (strA[i] != strB[j])
            return strA[i] < strB[j];
        i++;
        j++;
    }
    // Equal so far: the one that ended first is the lesser.
    return i == strA.size() && j < strB.size();
}

std::vector<std::string> entriesOf(const std::string& strFolder, const std::string& strPrefix)
{
    std::vector<std::string> names;
    DIR* pDir = opendir(strFolder.c_str());
    if (!pDir)
        return names;
    while (const struct dirent* pEntry = readdir(pDir)) {
        const std::string strName = pEntry->d_name;
        // An empty prefix matches every name, so by-id entries pass here and skip the digits test
        // below.
        if (strName == "." || strName == ".." || strName.compare(0, strPrefix.size(), strPrefix) != 0)
            continue;
        // "ttyUSB" alone, or "ttyUSBfoo", is no port of that family.
        if (!strPrefix.empty() && (strName.size() == strPrefix.size() ||
                                   !std::all_of(strName.begin() + static_cast<long>(strPrefix.size()), strName.end(),
                                                [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })))
            continue;
        names.push_back(strName);
    }
    closedir(pDir);
    std::sort(names.begin(), names.end(), naturalLess);
    return names;
}

} // namespace

std::vector<std::string> serialPortsPresent(const std::string& strRoot)
{
    std::vector<std::string> ports;
    std::vector<std::pair<dev_t, ino_t>> seen;
    for (const Place& place : PLACES) {
        const std::string strFolder = strRoot + place.pszFolder;
        for (const std::string& strName : entriesOf(strFolder, place.pszPrefix)) {
            std::string strPath = strFolder;
            strPath += "/";
            strPath += strName;
            struct stat st;
            std::memset(&st, 0, sizeof(st));
            // Follows a by-id link: a link whose adapter is gone leads nowhere and is left out.
            if (stat(strPath.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
                continue;
            // Device and inode number together identify what the path finally leads to, whichever
            // name was used.
            const std::pair<dev_t, ino_t> id(st.st_dev, st.st_ino);
            if (std::find(seen.begin(), seen.end(), id) != seen.end())
                continue;
            seen.push_back(id);
            ports.push_back(strPath);
        }
    }
    return ports;
}

std::string serialPortPlaces()
{
    std::string strPlaces;
    for (const Place& place : PLACES) {
        // The separator goes in front of each place but the first; an empty prefix leaves just the
        // star after the slash.
        strPlaces += strPlaces.empty() ? "" : ", ";
        strPlaces += place.pszFolder;
        strPlaces += "/";
        strPlaces += place.pszPrefix;
        strPlaces += "*";
    }
    return strPlaces;
}

} // namespace tarvion
