/*
 * Builds a dialog from a .ui file at run time and gives a driver access to its widgets by object
 * name, with int result codes instead of exceptions. The service is a thin shell around one
 * Exchange, which holds the dialog, the driver's event sink and the message handler. Loading comes
 * first: until it succeeds exchange() gives null and a run is refused. While exec() blocks, a
 * click goes from the button's lambda to the driver's uiEvent(), which receives the same Exchange
 * and can read or change widgets through it. Loading, running and the built-in message box are
 * refused off the GUI thread.
 */
#include "qtdialogservice.h"

#include <QAbstractButton>
#include <QApplication>
#include <QByteArray>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QThread>
#include <QUiLoader>
#include <QVBoxLayout>
#include <QVariant>

#include <utility>

namespace tarvion {

QApplication* ensureQApplication()
{
    // Qt allows one application object per process, so an existing one is used or nothing is. The
    // cast gives null for a plain QCoreApplication, which load() reports as
    // QTDIALOG_NO_APPLICATION.
    if (QCoreApplication* pCore = QCoreApplication::instance())
        return qobject_cast<QApplication*>(pCore);
    // QApplication keeps references to both for its whole life.
    static int nArgc = 1;
    // A writable array, because argv is char* and not const char*. The count of 1 matches this one
    // name, and the list ends in null like main's.
    static char szName[] = "tarvion-dialog";
    static char* aszArgv[] = {szName, nullptr};
    // Never deleted: other code may still hold widgets at exit.
    static QApplication* pApp = new QApplication(nArgc, aszArgv);
    return pApp;
}

namespace {

// The GUI thread is the one the application object belongs to. False without an application too,
// so callers need no separate test for that.
bool onGuiThread()
{
    QCoreApplication* pApp = QCoreApplication::instance();
    return pApp && QThread::currentThread() == pApp->thread();
}

// Declared properties, inherited ones included, are found through the meta-object. Dynamic ones,
// such as those a form adds, are known only to the object itself, so both places are searched.
bool hasProperty(const QObject* pObject, const char* pszProperty)
{
    return pObject->metaObject()->indexOfProperty(pszProperty) >= 0 ||
           pObject->dynamicPropertyNames().contains(QByteArray(pszProperty));
}

} // namespace

// The button lambdas capture this object's address, so it has to outlive its dialog and must not
// move; the service keeps it on the heap for its whole life.
class QtDialogService::Exchange : public X2GUIExchangeInterface
{
public:
    Exchange(X2GUIEventInterface* pEventsIn, std::string strFolder)
        : pEvents(pEventsIn), strUiFolder(std::move(strFolder))
    {}

    // QPointer does not own what it points to, so the dialog is deleted by hand. If Qt has already
    // destroyed it the pointer is null and the delete does nothing.
    ~Exchange() override { delete pDialog.data(); }

    int load(const char* pszFileName);
    int run(bool& bAccepted);

    int setEnabled(const char* pszObject, const bool& bEnabled) override;
    int setChecked(const char* pszObject, const int& nChecked) override;
    int isChecked(const char* pszObject) override;
    int messageBox(const char* pszTitle, const char* pszMessage) override;
    int setPropertyInt(const char* pszObject, const char* pszProperty, const int& nValue) override;
    int propertyInt(const char* pszObject, const char* pszProperty, int& nValue) override;
    int setPropertyDouble(const char* pszObject, const char* pszProperty, const double& dValue) override;
    int propertyDouble(const char* pszObject, const char* pszProperty, double& dValue) override;

    QWidget* widget(const char* pszObject) const;
    int setProperty(const char* pszObject, const char* pszProperty, const QVariant& value);
    int property(const char* pszObject, const char* pszProperty, QVariant& value) const;
    void connectButtons();

    // Borrowed and not deleted here: it must stay valid for as long as a button can be clicked.
    X2GUIEventInterface* pEvents;
    std::string strUiFolder;
    // Becomes null by itself when the dialog is destroyed elsewhere, and the service then behaves
    // as if nothing were loaded.
    QPointer<QDialog> pDialog;
    MessageHandler messageHandler;
};

int QtDialogService::Exchange::load(const char* pszFileName)
{
    if (!ensureQApplication() || !onGuiThread())
        return QTDIALOG_NO_APPLICATION;
    if (!pszFileName || !*pszFileName)
        return QTDIALOG_NO_FILE;

    // Only files of the plug-in's own folder: the name is not a path.
    const QString strName = QString::fromUtf8(pszFileName);
    // "form.ui" passes, "sub/form.ui" and "..\form.ui" do not. The backslash is refused on every
    // platform, so a name is judged the same way everywhere.
    if (strName.contains(QLatin1Char('/')) || strName.contains(QLatin1Char('\\')) || strName == QLatin1String("..") ||
        strName == QLatin1String("."))
        return QTDIALOG_BAD_FILE;

    const QDir folder(QString::fromStdString(strUiFolder));
    QFile file(folder.filePath(strName));
    if (!QFileInfo(file).isFile() || !file.open(QIODevice::ReadOnly))
        return QTDIALOG_NO_FILE;

    QUiLoader loader;
    // Icons and other resources the form names by relative path are looked up from the plug-in's
    // folder, not from the host's current directory.
    loader.setWorkingDirectory(folder);
    QWidget* pForm = loader.load(&file, nullptr);
    file.close();
    if (!pForm)
        return QTDIALOG_BAD_FILE;

    // A form that is a dialog already is used as it stands, with its own buttons and connections
    // deciding how it closes.
    QDialog* pNewDialog = qobject_cast<QDialog*>(pForm);
    if (!pNewDialog) {
        pNewDialog = new QDialog;
        // Once inside the dialog the form is no window any more, so its title would not be seen
        // unless copied.
        pNewDialog->setWindowTitle(pForm->windowTitle());
        auto* pLayout = new QVBoxLayout(pNewDialog);
        // The layout makes the form a child of the dialog, so deleting the dialog deletes the form
        // with it.
        pLayout->addWidget(pForm);
        auto* pBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, pNewDialog);
        pLayout->addWidget(pBox);
        QObject::connect(pBox, &QDialogButtonBox::accepted, pNewDialog, &QDialog::accept);
        QObject::connect(pBox, &QDialogButtonBox::rejected, pNewDialog, &QDialog::reject);
    }

    // The error returns all lie above this line, so the old dialog is given up only when its
    // replacement is complete. Widget pointers taken from the old one end here.
    delete pDialog.data();
    pDialog = pNewDialog;
    // Has to follow the assignment, since it searches pDialog. The widgets are new, so no button
    // is connected twice.
    connectButtons();
    return QTDIALOG_OK;
}

void QtDialogService::Exchange::connectButtons()
{
    // The observatory program delivers clicks under the names Qt's auto-connection
    // would use; buttons without a name (those of a button box) have none.
    const QList<QPushButton*> buttons = pDialog->findChildren<QPushButton*>();
    for (QPushButton* pButton : buttons) {
        const QString strObject = pButton->objectName();
        if (strObject.isEmpty())
            continue;
        const std::string strEvent = "on_" + strObject.toStdString() + "_clicked";
        // A button named "parkButton" sends "on_parkButton_clicked". The lambda holds its own copy
        // of the string, and the button as context object ends the connection when it is
        // destroyed.
        QObject::connect(pButton, &QAbstractButton::clicked, pButton, [this, strEvent]() {
            if (pEvents)
                pEvents->uiEvent(this, strEvent.c_str());
        });
    }
}

int QtDialogService::Exchange::run(bool& bAccepted)
{
    // Set before the checks, so an error return can't be taken for an OK.
    bAccepted = false;
    if (!pDialog)
        return QTDIALOG_NOT_LOADED;
    if (!onGuiThread())
        return QTDIALOG_NO_APPLICATION;
    bAccepted = pDialog->exec() == QDialog::Accepted;
    return QTDIALOG_OK;
}

QWidget* QtDialogService::Exchange::widget(const char* pszObject) const
{
    // An empty name is refused here, so that it can't match some widget that has no name.
    if (!pDialog || !pszObject || !*pszObject)
        return nullptr;
    const QString strObject = QString::fromUtf8(pszObject);
    // findChild() searches below the dialog only, so the dialog's own name is compared first.
    if (pDialog->objectName() == strObject)
        return pDialog.data();
    return pDialog->findChild<QWidget*>(strObject);
}

int QtDialogService::Exchange::setEnabled(const char* pszObject, const bool& bEnabled)
{
    QWidget* pWidget = widget(pszObject);
    if (!pWidget)
        return QTDIALOG_NO_WIDGET;
    pWidget->setEnabled(bEnabled);
    return QTDIALOG_OK;
}

int QtDialogService::Exchange::setChecked(const char* pszObject, const int& nChecked)
{
    QWidget* pWidget = widget(pszObject);
    if (!pWidget)
        return QTDIALOG_NO_WIDGET;
    // Buttons and group boxes share no checkable base class, hence two branches. An ordinary push
    // button is a QAbstractButton but not checkable, so it ends as QTDIALOG_WRONG_KIND. A count
    // other than 0 means checked.
    if (auto* pButton = qobject_cast<QAbstractButton*>(pWidget)) {
        if (!pButton->isCheckable())
            return QTDIALOG_WRONG_KIND;
        pButton->setChecked(nChecked != 0);
        return QTDIALOG_OK;
    }
    if (auto* pGroup = qobject_cast<QGroupBox*>(pWidget)) {
        if (!pGroup->isCheckable())
            return QTDIALOG_WRONG_KIND;
        pGroup->setChecked(nChecked != 0);
        return QTDIALOG_OK;
    }
    return QTDIALOG_WRONG_KIND;
}

int QtDialogService::Exchange::isChecked(const char* pszObject)
{
    QWidget* pWidget = widget(pszObject);
    // A missing widget needs no test: the cast of null is null, and both branches fall through to
    // 0.
    if (auto* pButton = qobject_cast<QAbstractButton*>(pWidget))
        return pButton->isChecked() ? 1 : 0;
    if (auto* pGroup = qobject_cast<QGroupBox*>(pWidget))
        return pGroup->isCheckable() && pGroup->isChecked() ? 1 : 0;
    return 0;
}

int QtDialogService::Exchange::messageBox(const char* pszTitle, const char* pszMessage)
{
    const std::string strTitle = pszTitle ? pszTitle : "";
    const std::string strText = pszMessage ? pszMessage : "";
    // The handler comes before the thread check, so it runs on the caller's thread and needs no
    // application.
    if (messageHandler) {
        messageHandler(strTitle, strText);
        return QTDIALOG_OK;
    }
    if (!onGuiThread())
        return QTDIALOG_NO_APPLICATION;
    QMessageBox::warning(pDialog.data(), QString::fromStdString(strTitle), QString::fromStdString(strText));
    return QTDIALOG_OK;
}

int QtDialogService::Exchange::setProperty(const char* pszObject, const char* pszProperty, const QVariant& value)
{
    QWidget* pWidget = widget(pszObject);
    if (!pWidget)
        return QTDIALOG_NO_WIDGET;
    // QObject::setProperty would quietly add a dynamic property for a name the widget lacks.
    if (!pszProperty || !hasProperty(pWidget, pszProperty))
        return QTDIALOG_NO_PROPERTY;
    // QObject::setProperty() returns false for a dynamic property even though it stores the value.
    // The result therefore counts as a failure only for a declared property, where it means that
    // the value did not convert.
    const bool bDynamic = pWidget->metaObject()->indexOfProperty(pszProperty) < 0;
    if (!pWidget->setProperty(pszProperty, value) && !bDynamic)
        return QTDIALOG_NO_PROPERTY;
    return QTDIALOG_OK;
}

int QtDialogService::Exchange::property(const char* pszObject, const char* pszProperty, QVariant& value) const
{
    QWidget* pWidget = widget(pszObject);
    if (!pWidget)
        return QTDIALOG_NO_WIDGET;
    if (!pszProperty || !hasProperty(pWidget, pszProperty))
        return QTDIALOG_NO_PROPERTY;
    value = pWidget->property(pszProperty);
    return value.isValid() ? QTDIALOG_OK : QTDIALOG_NO_PROPERTY;
}

int QtDialogService::Exchange::setPropertyInt(const char* pszObject, const char* pszProperty, const int& nValue)
{
    return setProperty(pszObject, pszProperty, QVariant(nValue));
}

int QtDialogService::Exchange::propertyInt(const char* pszObject, const char* pszProperty, int& nValue)
{
    QVariant value;
    const int nErr = property(pszObject, pszProperty, value);
    if (nErr)
        return nErr;
    bool bOk = false;
    // A text property holding "12" reads as 12, while "abc" leaves bOk false and the caller's
    // value alone.
    const int nRead = value.toInt(&bOk);
    if (!bOk)
        return QTDIALOG_NO_PROPERTY;
    nValue = nRead;
    return QTDIALOG_OK;
}

int QtDialogService::Exchange::setPropertyDouble(const char* pszObject, const char* pszProperty, const double& dValue)
{
    return setProperty(pszObject, pszProperty, QVariant(dValue));
}

int QtDialogService::Exchange::propertyDouble(const char* pszObject, const char* pszProperty, double& dValue)
{
    QVariant value;
    const int nErr = property(pszObject, pszProperty, value);
    if (nErr)
        return nErr;
    bool bOk = false;
    const double dRead = value.toDouble(&bOk);
    if (!bOk)
        return QTDIALOG_NO_PROPERTY;
    dValue = dRead;
    return QTDIALOG_OK;
}

QtDialogService::QtDialogService(X2GUIEventInterface* pEvents, std::string strUiFolder)
    : pExchange(new Exchange(pEvents, std::move(strUiFolder)))
{}

// Defined here because the unique_ptr must see the whole Exchange class to delete it, and the
// header only declares it.
QtDialogService::~QtDialogService() = default;

int QtDialogService::loadUserInterface(const char* pszFileName, const int& /*nDeviceType*/, const int& /*nInstance*/)
{
    return pExchange->load(pszFileName);
}

X2GUIExchangeInterface* QtDialogService::exchange()
{
    // The same Exchange serves each dialog loaded in turn, so a pointer handed out earlier stays
    // good after a reload.
    return pExchange->pDialog ? pExchange.get() : nullptr;
}

int QtDialogService::exec(bool& bAccepted)
{
    return pExchange->run(bAccepted);
}

void QtDialogService::setMessageHandler(MessageHandler handler)
{
    pExchange->messageHandler = std::move(handler);
}

QDialog* QtDialogService::dialog() const
{
    return pExchange->pDialog.data();
}

} // namespace tarvion
