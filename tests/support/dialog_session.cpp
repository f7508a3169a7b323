/*
 * Answers the driver's request for a user interface with a fake dialog, then runs the driver's
 * settings dialog and lets a test act on the widgets during the run. The command hook installed by
 * the constructor stores the event interface that run() later passes to the test.
 */
#include "dialog_session.h"

#include "modalsettingsdialoginterface.h"
#include "settings_record.h"

DialogSession::DialogSession(DriverRig& rig) : m_rig(rig)
{
    if (!m_rig.facade)
        return;
    m_rig.facade->setCommandHook([this](int nCommand, void* pIn, void** ppOut) {
        if (nCommand == X2_COMMAND_GET_UI) {
            m_events = static_cast<X2GUIEventInterface*>(pIn);
            *ppOut = static_cast<X2GUIInterface*>(&m_dialog);
            return 0;
        }
        return nCommand == X2_COMMAND_RELEASE_UI ? 0 : 1;
    });
}

DialogSession::~DialogSession()
{
    // The hook captures this session, so it must be replaced before the session goes away.
    if (m_rig.facade)
        m_rig.facade->setCommandHook(FakeFacade::CommandFn());
}

int DialogSession::run(bool accept, During during)
{
    auto* dialogs = m_rig.as<ModalSettingsDialogInterface>(ModalSettingsDialogInterface_Name);
    if (!dialogs)
        return -1;
    m_dialog.setAccepted(accept);
    m_dialog.setExecHook([this, during](FakeExchange& widgets) {
        if (during && m_events)
            during(widgets, *m_events);
    });
    return dialogs->execModalSettingsDialog();
}

int DialogSession::acceptMeridianMode(int mode)
{
    return run(true, [mode](FakeExchange& widgets, X2GUIEventInterface&) {
        // A mode outside 0 to 3 clears all four buttons.
        for (int i = 0; i < 4; i++)
            widgets.putChecked(kMeridianRadios[i], i == mode ? 1 : 0);
    });
}

double DialogSession::doubleOf(const char* widget)
{
    return m_dialog.widgets().doubleOf(widget).value_or(0.0);
}

int DialogSession::intOf(const char* widget)
{
    return m_dialog.widgets().intOf(widget).value_or(0);
}
