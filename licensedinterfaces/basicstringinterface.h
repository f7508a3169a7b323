/*
 * Takes text from a C string by assignment, hiding the concrete string type.
 */
#pragma once

class BasicStringInterface
{
public:
    virtual ~BasicStringInterface() {}

    virtual BasicStringInterface& operator=(const char* pszText) = 0;
};
