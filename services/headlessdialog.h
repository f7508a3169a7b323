#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "x2guiinterface.h"

namespace tarvion {

// The plug-in's settings dialog without a window, for hosts that have none
// (the INDI driver, the Alpaca server). The widgets are plain values; what a
// user does between opening and closing the dialog is the host's session
// function, run inside exec() as a user's clicks would be.
class HeadlessDialog : public X2GUIInterface, public X2GUIExchangeInterface
{
public:
    // Reads and sets widgets, presses buttons; true accepts the dialog.
    using Session = std::function<bool(HeadlessDialog&)>;

    HeadlessDialog(X2GUIEventInterface* pEventsIn, Session sessionIn);

    // X2GUIInterface
    int loadUserInterface(const char* pszFileName, const int& nDeviceType, const int& nInstance) override;
    X2GUIExchangeInterface* exchange() override { return this; }
    int exec(bool& bAccepted) override;

    // X2GUIExchangeInterface
    int setEnabled(const char* pszObject, const bool& bEnabled) override;
    int setChecked(const char* pszObject, const int& nChecked) override;
    int isChecked(const char* pszObject) override;
    int messageBox(const char* pszTitle, const char* pszMessage) override;
    int setPropertyInt(const char* pszObject, const char* pszProperty, const int& nValue) override;
    int propertyInt(const char* pszObject, const char* pszProperty, int& nValue) override;
    int setPropertyDouble(const char* pszObject, const char* pszProperty, const double& dValue) override;
    int propertyDouble(const char* pszObject, const char* pszProperty, double& dValue) override;

    // For the session: a button press, as the plug-in's event name.
    void press(const char* pszEvent);
    // Message boxes the plug-in showed since the dialog opened.
    const std::vector<std::string>& messages() const { return shownMessages; }

private:
    struct Widget
    {
        int nChecked = 0;
        double dValue = 0.0; // spin boxes: an integer one keeps a whole number here
    };
    Widget& widget(const char* pszObject);

    X2GUIEventInterface* pEvents;
    Session session;
    bool bLoaded = false;
    std::map<std::string, Widget> widgets;
    std::vector<std::string> shownMessages;
};

} // namespace tarvion
