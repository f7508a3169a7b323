/*
 * Connects a driver to the host's dialogs. X2ModalUIUtil asks the driver for its event interface
 * and passes that to the facade, which answers with an X2GUIInterface; through it a dialog is
 * loaded and run, and its widgets are reached by object name through the exchange interface.
 * Dialog events come back to the driver through uiEvent. The helper gives the service back when
 * its scope ends.
 */
#pragma once

#include "driverrootinterface.h"
#include "theskyxfacadefordriversinterface.h"
#include "x2identifiers.h"

#define X2GUIEventInterface_Name X2_IDENTIFIER(X2GUIEventInterface)

// Widget access of an open dialog.
class X2GUIExchangeInterface
{
public:
    virtual ~X2GUIExchangeInterface() {}

    virtual int setEnabled(const char* pszObject, const bool& bEnabled) = 0;
    virtual int setChecked(const char* pszObject, const int& nChecked) = 0;
    virtual int isChecked(const char* pszObject) = 0;
    virtual int messageBox(const char* pszTitle, const char* pszMessage) = 0;
    virtual int setPropertyInt(const char* pszObject, const char* pszProperty, const int& nValue) = 0;
    virtual int propertyInt(const char* pszObject, const char* pszProperty, int& nValue) = 0;
    virtual int setPropertyDouble(const char* pszObject, const char* pszProperty, const double& dValue) = 0;
    virtual int propertyDouble(const char* pszObject, const char* pszProperty, double& dValue) = 0;
};

// The host's dialog service.
class X2GUIInterface
{
public:
    virtual ~X2GUIInterface() {}

    virtual int loadUserInterface(const char* pszFileName, const int& nDeviceType, const int& nInstance) = 0;
    virtual X2GUIExchangeInterface* exchange() = 0;
    virtual int exec(bool& bAccepted) = 0;
};

// Implemented by the driver; the host delivers dialog events through it.
class X2GUIEventInterface
{
public:
    virtual void uiEvent(X2GUIExchangeInterface* pExchange, const char* pszEvent) = 0;
};

// Facade commands that obtain and release the dialog service.
enum { X2_COMMAND_GET_UI = 101, X2_COMMAND_RELEASE_UI = 102 };

// Obtains the host's dialog service for one scope and releases it at the end.
class X2ModalUIUtil
{
public:
    // Both pointers may be null: without a caller no event receiver is passed on, and without a
    // facade X2UI returns null. The facade must outlive this object, as the destructor calls it.
    X2ModalUIUtil(DriverRootInterface* pCaller, TheSkyXFacadeForDriversInterface* pFacade)
        : m_pFacade(pFacade), m_pX2UI(nullptr), m_pEvents(nullptr)
    {
        if (pCaller) {
            void* pEvents = nullptr;
            pCaller->queryAbstraction(X2GUIEventInterface_Name, &pEvents);
            // The void pointer is cast straight to X2GUIEventInterface, so queryAbstraction has to
            // store exactly that base pointer, not the address of the driver object.
            m_pEvents = static_cast<X2GUIEventInterface*>(pEvents);
        }
        X2UI();
    }

    ~X2ModalUIUtil()
    {
        if (m_pFacade && m_pX2UI) {
            const int nCommand = X2_COMMAND_RELEASE_UI;
            m_pFacade->doCommand(nCommand, nullptr, reinterpret_cast<void**>(&m_pX2UI));
        }
    }

    // A copy would release the same service twice.
    X2ModalUIUtil(const X2ModalUIUtil&) = delete;
    X2ModalUIUtil& operator=(const X2ModalUIUtil&) = delete;

    // Returns the cached service, or asks the facade for it; a failed request leaves the cache
    // null, so the next call tries again.
    X2GUIInterface* X2UI()
    {
        if (m_pX2UI)
            return m_pX2UI;
        if (!m_pFacade)
            return nullptr;
        const int nCommand = X2_COMMAND_GET_UI;
        void* pUI = nullptr;
        if (m_pFacade->doCommand(nCommand, m_pEvents, &pUI) == 0)
            m_pX2UI = static_cast<X2GUIInterface*>(pUI);
        return m_pX2UI;
    }

private:
    TheSkyXFacadeForDriversInterface* m_pFacade;
    X2GUIInterface* m_pX2UI;
    X2GUIEventInterface* m_pEvents;
};
