#pragma once

#include <functional>

#include "driver_rig.h"
#include "x2guiinterface.h"

// The driver's settings dialog run the way the host runs it: the facade hands
// out a fake dialog service on command 101, the driver fills the widgets from
// its settings record, and during the modal run a test may change widgets and
// deliver button events through the event interface the driver handed over.
class DialogSession
{
public:
    using During = std::function<void(FakeExchange&, X2GUIEventInterface&)>;

    explicit DialogSession(DriverRig& rig);
    ~DialogSession();
    DialogSession(const DialogSession&) = delete;
    DialogSession& operator=(const DialogSession&) = delete;

    // The dialog's result code; `accept` is what the user answers.
    int run(bool accept, During during = During());
    // Accepts the dialog with only the radio button of `mode` checked.
    int acceptMeridianMode(int mode);

    // What the driver put into the widgets (0 when it put nothing).
    double doubleOf(const char* widget);
    int intOf(const char* widget);
    FakeExchange& widgets() { return m_dialog.widgets(); }

private:
    DriverRig& m_rig;
    FakeDialog m_dialog;
    X2GUIEventInterface* m_events = nullptr;
};
