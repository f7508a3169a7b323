/*
 * Pure interface for line logging, whose identifier carries the extra "Components." segment.
 */
#pragma once

#include "x2identifiers.h"

#define LoggerInterface_Name X2_COMPONENT_IDENTIFIER(LoggerInterface)

class LoggerInterface
{
public:
    virtual ~LoggerInterface() {}

    virtual int out(const char* pszLine) = 0;
};
