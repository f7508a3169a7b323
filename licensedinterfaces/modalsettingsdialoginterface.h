/*
 * Pure interface that splits a modal settings dialog into an init call and an exec call.
 */
#pragma once

#include "x2identifiers.h"

#define ModalSettingsDialogInterface_Name X2_IDENTIFIER(ModalSettingsDialogInterface)

class ModalSettingsDialogInterface
{
public:
    virtual ~ModalSettingsDialogInterface() {}

    virtual int initModalSettingsDialog() = 0;
    virtual int execModalSettingsDialog() = 0;
};
