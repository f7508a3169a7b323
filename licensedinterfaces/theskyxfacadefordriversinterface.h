#pragma once

class TheSkyXFacadeForDriversInterface
{
public:
    virtual ~TheSkyXFacadeForDriversInterface() {}

    virtual double latitude() = 0;                          // degrees, north positive
    virtual double longitude() = 0;                         // degrees, west positive
    virtual double hourAngle(const double& dRaHours) = 0;   // hours, positive west
    virtual int localDateTime(char* pszOut, int& nOutMaxSize) = 0; // "YYYY-MM-DD hh:mm:ss"
    virtual int doCommand(const int& nCommand, void* pIn, void** ppOut) = 0;
};
