/*
 * Finds out whether a settings dialog can be shown on this machine and builds the dialog that
 * reports on its buttons. dialogProblem reads the environment first and then lets a forked child
 * try the display. The factory from makeDialogFactory wraps the driver's event sink in a
 * ButtonFeedback and hands that to a HostDialog, which owns it. A button event passes through
 * ButtonFeedback to the driver, whose messages come back through the service's message handler;
 * their count decides whether success is announced. How the dialog was closed goes into the
 * DialogAnswer shared with the factory's caller.
 */
#include "dialogsupport.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QString>

#include "qtdialogservice.h"

namespace tarvion {

namespace {

std::string envText(const char* pszName)
{
    const char* pszValue = std::getenv(pszName);
    return pszValue ? pszValue : "";
}

// Qt ends the process when it cannot reach the display: try it in a child.
bool displayAnswers()
{
    // The child gets only the calling thread: a lock held by another one would stay locked in it,
    // so no other threads may run yet.
    const pid_t pid = fork();
    if (pid < 0)
        return true; // cannot tell: let Qt try
    if (pid == 0) {
        // Qt aborts when it cannot connect: no core file for that.
        struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        const int nNull = open("/dev/null", O_WRONLY);
        if (nNull >= 0)
            dup2(nNull, 2);
        // _exit skips the exit handlers and the stdio buffers copied from the parent, whose
        // pending output could otherwise appear twice.
        _exit(ensureQApplication() ? 0 : 1);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int nStatus = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &nStatus, WNOHANG);
        if (done == pid)
            break;
        if (done < 0)
            return false;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this wait is short; it reaps the child, which would
            // otherwise stay a zombie.
            waitpid(pid, &nStatus, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A child that Qt aborted was ended by a signal, not by an exit, and counts as no display.
    return WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
}

// Runs the driver's button events and says what came of each.
class ButtonFeedback : public X2GUIEventInterface
{
public:
    ButtonFeedback(X2GUIEventInterface* pDriverIn, FILE* pErrIn) : pDriver(pDriverIn), pErr(pErrIn) {}

    // Comes after construction, because the service needs this object's address first; until then
    // uiEvent reports no success.
    void setService(QtDialogService* pServiceIn)
    {
        pService = pServiceIn;
        pService->setMessageHandler([this](const std::string& strTitle, const std::string& strText) {
            ++*pMessagesShown;
            std::fprintf(pErr, "settings: %s: %s\n", strTitle.c_str(), strText.c_str());
            // Flushed now, because the box below blocks until the user closes it.
            std::fflush(pErr);
            QMessageBox::warning(pService->dialog(), QString::fromStdString(strTitle), QString::fromStdString(strText));
        });
    }

    void uiEvent(X2GUIExchangeInterface* pExchange, const char* pszEvent) override
    {
        const unsigned nMessagesBefore = *pMessagesShown;
        if (pDriver)
            pDriver->uiEvent(pExchange, pszEvent);
        // The driver speaks up only on a failure: say that the button did its work.
        const std::string strEvent = pszEvent ? pszEvent : "";
        const std::string strPrefix = "on_";
        const std::string strSuffix = "_clicked";
        // "on_" and "_clicked" take 11 characters, so "on_park_clicked" leaves "park"; a shorter
        // event holds no name and would make the unsigned subtraction below wrap.
        if (*pMessagesShown != nMessagesBefore || !pService || !pService->dialog() ||
            strEvent.size() <= strPrefix.size() + strSuffix.size())
            return;
        const QString strObject = QString::fromStdString(
            strEvent.substr(strPrefix.size(), strEvent.size() - strPrefix.size() - strSuffix.size()));
        auto* pButton = pService->dialog()->findChild<QPushButton*>(strObject);
        if (!pButton)
            return;
        QString strWhat = pButton->text().remove(QLatin1Char('&'));
        // The row's label says which of several "Set" buttons it was.
        if (auto* pGrid =
                pButton->parentWidget() ? qobject_cast<QGridLayout*>(pButton->parentWidget()->layout()) : nullptr) {
            int nRow = 0, nColumn = 0, nRowSpan = 0, nColumnSpan = 0;
            const int nIndex = pGrid->indexOf(pButton);
            if (nIndex >= 0) {
                pGrid->getItemPosition(nIndex, &nRow, &nColumn, &nRowSpan, &nColumnSpan);
                QLayoutItem* pItem = pGrid->itemAtPosition(nRow, 0);
                if (auto* pLabel = pItem ? qobject_cast<QLabel*>(pItem->widget()) : nullptr) {
                    QString strLabel = pLabel->text().remove(QLatin1Char('&')).trimmed();
                    if (strLabel.endsWith(QLatin1Char(':')))
                        strLabel.chop(1);
                    // A row label "Rate:" and a button "Set" give "Rate Set"; a group box
                    // "Guiding" around them makes it "Guiding: Rate Set".
                    strWhat = strLabel + QLatin1Char(' ') + strWhat;
                }
            }
        }
        for (QObject* pParent = pButton->parent(); pParent; pParent = pParent->parent()) {
            if (auto* pGroup = qobject_cast<QGroupBox*>(pParent)) {
                strWhat = pGroup->title().remove(QLatin1Char('&')) + QLatin1String(": ") + strWhat;
                break;
            }
        }
        const QString strDone = strWhat + QLatin1String(": done, the controller accepted it");
        std::fprintf(pErr, "settings: %s\n", strDone.toLocal8Bit().constData());
        std::fflush(pErr);
        pButton->setToolTip(strDone);
        // Kept from the first success on; reading the title each time would pile up one note after
        // another.
        if (strBaseTitle.isEmpty())
            strBaseTitle = pService->dialog()->windowTitle();
        pService->dialog()->setWindowTitle(strBaseTitle + QLatin1String(" - ") + strDone);
    }

private:
    X2GUIEventInterface* pDriver;
    FILE* pErr;
    QtDialogService* pService = nullptr;
    // The driver's message boxes, counted: a button that raised none did its work.
    std::shared_ptr<unsigned> pMessagesShown = std::make_shared<unsigned>(0);
    QString strBaseTitle;
};

// The service with the answer recorded and the feedback sink it reports to.
class HostDialog : public QtDialogService
{
public:
    // The base is built before the members, so it gets the raw pointer while pFeedbackIn still
    // owns the object; the move then passes ownership to pFeedback.
    HostDialog(std::unique_ptr<ButtonFeedback> pFeedbackIn, const std::string& strUiFolder,
               std::shared_ptr<DialogAnswer> pAnswerIn)
        : QtDialogService(pFeedbackIn.get(), strUiFolder),
          pFeedback(std::move(pFeedbackIn)),
          pAnswer(std::move(pAnswerIn))
    {
        pFeedback->setService(this);
    }

    int exec(bool& bAccepted) override
    {
        const int nErr = QtDialogService::exec(bAccepted);
        if (pAnswer)
            *pAnswer = nErr != 0 ? DialogAnswer::Unknown : bAccepted ? DialogAnswer::Ok : DialogAnswer::Cancel;
        return nErr;
    }

private:
    std::unique_ptr<ButtonFeedback> pFeedback;
    std::shared_ptr<DialogAnswer> pAnswer;
};

} // namespace

std::string dialogProblem()
{
    const std::string strPlatform = envText("QT_QPA_PLATFORM");
    // The platform name ends at the colon before its parameters: "offscreen:a=b" is matched as
    // "offscreen". Without a colon, find returns npos and the whole text is kept.
    const std::string strName = strPlatform.substr(0, strPlatform.find(':'));
    // These draw into memory or nowhere: a modal dialog there never returns.
    for (const char* pszHidden : {"offscreen", "minimal", "minimalegl"}) {
        if (strName == pszHidden)
            return "the Qt platform \"" + strName +
                   "\" (QT_QPA_PLATFORM) cannot show a window: unset QT_QPA_PLATFORM, or set it to xcb or wayland";
    }
    const std::string strDisplay = envText("DISPLAY");
    const std::string strWayland = envText("WAYLAND_DISPLAY");
    // A platform named in QT_QPA_PLATFORM passes this check without either display variable; the
    // probe below then decides.
    if (strName.empty() && strDisplay.empty() && strWayland.empty())
        return "no display (DISPLAY is not set): run it on the desktop, or over ssh -X";
    if (!displayAnswers()) {
        const std::string strWhich = !strDisplay.empty()   ? "DISPLAY=" + strDisplay
                                     : !strWayland.empty() ? "WAYLAND_DISPLAY=" + strWayland
                                                           : "QT_QPA_PLATFORM=" + strPlatform;
        return "no display answers at " + strWhich + ": is the display server running, and may this user use it?";
    }
    return std::string();
}

HostFacade::DialogFactory makeDialogFactory(const std::string& strUiFolder,
                                            const std::shared_ptr<DialogAnswer>& pAnswer, FILE* pErr)
{
    // Copies of the folder and the shared answer live in the factory, but pErr is a plain pointer
    // and must stay open as long as the factory's dialogs are used.
    return [strUiFolder, pAnswer, pErr](X2GUIEventInterface* pEvents) -> std::unique_ptr<X2GUIInterface> {
        // Qt widgets need an application object first; without one the caller gets null.
        if (!ensureQApplication())
            return nullptr;
        std::unique_ptr<ButtonFeedback> pFeedback(new ButtonFeedback(pEvents, pErr));
        return std::unique_ptr<X2GUIInterface>(new HostDialog(std::move(pFeedback), strUiFolder, pAnswer));
    };
}

} // namespace tarvion
