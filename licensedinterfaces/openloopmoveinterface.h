/*
 * Interface for manual moves at an indexed rate, reusing the direction enum of
 * MountDriverInterface.
 */
#pragma once

#include "mountdriverinterface.h"
#include "x2identifiers.h"

#define OpenLoopMoveInterface_Name X2_IDENTIFIER(OpenLoopMoveInterface)

class OpenLoopMoveInterface
{
public:
    virtual ~OpenLoopMoveInterface() {}

    virtual int startOpenLoopMove(const MountDriverInterface::MoveDir& Dir, const int& nRateIndex) = 0;
    virtual int endOpenLoopMove() = 0;
    virtual bool allowDiagonalMoves() = 0;
    virtual int rateCountOpenLoopMove() const = 0;
    /* The index counts from zero, and nOutMaxSize gives the size of pszOut. */
    virtual int rateNameFromIndexOpenLoopMove(const int& nZeroBasedIndex, char* pszOut, const int& nOutMaxSize) = 0;
    virtual int rateIndexOpenLoopMove() = 0;
};
