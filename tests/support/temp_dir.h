#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

// A fresh folder under /tmp for one test, removed with everything in it.
class TempDir
{
public:
    TempDir()
    {
        char szTemplate[] = "/tmp/tarvion-host-test-XXXXXX";
        const char* pszDir = mkdtemp(szTemplate);
        if (pszDir)
            strPath = pszDir;
    }
    ~TempDir()
    {
        // Nothing was made when mkdtemp failed: never remove anything else.
        if (!strPath.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(strPath, ec);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return strPath; }

private:
    std::string strPath;
};
