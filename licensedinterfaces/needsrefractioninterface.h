/*
 * Yes-or-no query that a mount driver answers; MountDriverInterface inherits it and declares it
 * again.
 */
#pragma once

#include "x2identifiers.h"

#define NeedsRefractionInterface_Name X2_IDENTIFIER(NeedsRefractionInterface)

class NeedsRefractionInterface
{
public:
    virtual ~NeedsRefractionInterface() {}

    // The host's spelling.
    virtual bool needsRefactionAdjustments() = 0;
};
