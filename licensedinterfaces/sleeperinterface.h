/*
 * Pure interface for pausing, with the duration given in whole milliseconds.
 */
#pragma once

class SleeperInterface
{
public:
    virtual ~SleeperInterface() {}

    virtual int sleep(const int& nMilliseconds) = 0;
};
