#pragma once

// A dialog service on Qt Widgets for hosts of the plug-in: it renders a
// plug-in's Qt Designer description (.ui) and gives the plug-in widget access
// by object name, the way the observatory program does.
//
// Typical host use, on the thread that owns the QApplication:
//
//     // facade command 101: pIn is the driver's X2GUIEventInterface*
//     auto* pService = new tarvion::QtDialogService(
//         static_cast<X2GUIEventInterface*>(pIn), pluginFolder);
//     *ppOut = static_cast<X2GUIInterface*>(pService);
//     // facade command 102: ppOut is the address of the held X2GUIInterface*
//     delete static_cast<X2GUIInterface*>(*ppOut);
//     *ppOut = nullptr;
//
// Hand the service out as X2GUIInterface* (the static_cast above): the driver
// converts the void* it receives back to exactly that type.

#include <functional>
#include <memory>
#include <string>

#include "x2guiinterface.h"

class QApplication;
class QDialog;

namespace tarvion {

// Result codes of the service (0 is success). Kept clear of the driver's own
// codes, since the driver passes load and run failures on unchanged.
enum QtDialogResult {
    QTDIALOG_OK = 0,
    QTDIALOG_NO_FILE = 1001,        // the .ui file is missing or unreadable
    QTDIALOG_BAD_FILE = 1002,       // not a form Qt can build, or a name with a path in it
    QTDIALOG_NOT_LOADED = 1003,     // nothing loaded yet
    QTDIALOG_NO_WIDGET = 1004,      // no widget of that object name
    QTDIALOG_WRONG_KIND = 1005,     // the widget cannot be checked
    QTDIALOG_NO_PROPERTY = 1006,    // no such property, or its value does not convert
    QTDIALOG_NO_APPLICATION = 1007, // no QApplication, or called off its thread
};

// Returns the process's QApplication, creating one (kept for the rest of the
// process) when none exists. Null when a QCoreApplication that is not a
// QApplication already runs. Call it on the thread that is to run the GUI.
QApplication* ensureQApplication();

class QtDialogService : public X2GUIInterface
{
public:
    // Receives the title and text of every message box instead of showing it.
    using MessageHandler = std::function<void(const std::string& strTitle, const std::string& strText)>;

    // pEvents: the driver's event sink (may be null: clicks then go nowhere).
    // strUiFolder: the folder that holds the .ui files (the plug-in's folder).
    QtDialogService(X2GUIEventInterface* pEvents, std::string strUiFolder);
    ~QtDialogService() override;

    QtDialogService(const QtDialogService&) = delete;
    QtDialogService& operator=(const QtDialogService&) = delete;

    // Builds the dialog from <folder>/<pszFileName> (a bare file name), replacing
    // any dialog loaded before. A form whose top widget is not a QDialog is
    // placed in one with OK and Cancel. Every QPushButton with an object name
    // then reports its clicks to the driver as "on_<objectName>_clicked".
    // A failed load leaves the service as it was. Device type and instance are
    // accepted and not used.
    int loadUserInterface(const char* pszFileName, const int& nDeviceType, const int& nInstance) override;

    // Widget access of the loaded dialog; null before a successful load.
    // Widgets are found by object name (the dialog itself included):
    // - setEnabled: any widget.
    // - setChecked / isChecked: a QAbstractButton or a checkable QGroupBox;
    //   isChecked gives 1 or 0, and 0 for a widget it cannot find or check.
    // - setPropertyInt/Double, propertyInt/Double: QObject properties (e.g.
    //   "value"), converted by QVariant; a property the widget lacks is an error.
    // - messageBox: the handler, or a warning box over the dialog.
    // Unknown widget: QTDIALOG_NO_WIDGET; out-values stay untouched on error.
    X2GUIExchangeInterface* exchange() override;

    // Runs the dialog modally; bAccepted tells whether the user accepted.
    // The widgets keep their values afterwards, for the driver to read back.
    int exec(bool& bAccepted) override;

    // Replaces the message box (QMessageBox::warning) with a handler; an empty
    // handler restores the box. Tests and scripted hosts use it.
    void setMessageHandler(MessageHandler handler);

    // The loaded dialog, or null (for tests and screenshots).
    QDialog* dialog() const;

private:
    class Exchange;
    std::unique_ptr<Exchange> pExchange;
};

} // namespace tarvion
