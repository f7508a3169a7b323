/*
 * Reads and writes integers, doubles and text, each value addressed by a section and key.
 */
#pragma once

class BasicIniUtilInterface
{
public:
    virtual ~BasicIniUtilInterface() {}

    /* The return is the number itself, which leaves no separate place for an error code. */
    virtual int readInt(const char* pszSection, const char* pszKey, const int& nDefault) = 0;
    virtual int writeInt(const char* pszSection, const char* pszKey, const int& nValue) = 0;
    virtual double readDouble(const char* pszSection, const char* pszKey, const double& dDefault) = 0;
    virtual int writeDouble(const char* pszSection, const char* pszKey, const double& dValue) = 0;
    /* Text comes back through the caller's buffer, with its size in nOutMaxSize. */
    virtual int readString(const char* pszSection, const char* pszKey,
                           const char* pszDefault, char* pszOut, int nOutMaxSize) = 0;
    virtual int writeString(const char* pszSection, const char* pszKey, const char* pszValue) = 0;
};
