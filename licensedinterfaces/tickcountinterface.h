/*
 * Pure interface for a tick counter read as an int.
 */
#pragma once

class TickCountInterface
{
public:
    virtual ~TickCountInterface() {}

    virtual int elapsed() = 0;
};
