/*
 * Opens, closes and reports a device's link.
 */
#pragma once

#include "x2identifiers.h"

#define LinkInterface_Name X2_IDENTIFIER(LinkInterface)

class LinkInterface
{
public:
    virtual ~LinkInterface() {}

    virtual int establishLink() = 0;
    virtual int terminateLink() = 0;
    virtual bool isLinked() const = 0;
    /* Not pure: a driver that doesn't override it answers no. */
    virtual bool isEstablishLinkAbortable() { return false; }
};
