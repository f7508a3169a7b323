/*
 * Stands in for a dialog window with a map from object names to plain values. Loading comes first,
 * since it empties the map and exec() refuses to run without it. exec() then hands this same
 * object to the host's session, which reads and changes the widgets and may call press(), so the
 * plug-in's event handler runs before exec() returns.
 */
#include "headlessdialog.h"

#include <cmath>
#include <limits>

#include "TarvionResultCodes.h"

namespace tarvion {

HeadlessDialog::HeadlessDialog(X2GUIEventInterface* pEventsIn, Session sessionIn)
    : pEvents(pEventsIn), session(std::move(sessionIn))
{}

int HeadlessDialog::loadUserInterface(const char* pszFileName, const int& /*nDeviceType*/, const int& /*nInstance*/)
{
    if (!pszFileName || !*pszFileName)
        return ERR_NOUIAVAILABLE;
    bLoaded = true;
    widgets.clear();
    shownMessages.clear();
    return 0;
}

int HeadlessDialog::exec(bool& bAccepted)
{
    bAccepted = false;
    if (!bLoaded)
        return ERR_NOUIAVAILABLE;
    // Without a session the dialog counts as cancelled, yet the call itself succeeds.
    bAccepted = session ? session(*this) : false;
    return 0;
}

HeadlessDialog::Widget& HeadlessDialog::widget(const char* pszObject)
{
    // operator[] creates a missing widget with zero values, so only the setters come through here;
    // the readers use find() and leave the map unchanged.
    return widgets[pszObject ? pszObject : ""];
}

int HeadlessDialog::setEnabled(const char* pszObject, const bool& /*bEnabled*/)
{
    return pszObject ? 0 : ERR_NOFIELDS;
}

int HeadlessDialog::setChecked(const char* pszObject, const int& nChecked)
{
    if (!pszObject)
        return ERR_NOFIELDS;
    widget(pszObject).nChecked = nChecked ? 1 : 0;
    return 0;
}

int HeadlessDialog::isChecked(const char* pszObject)
{
    if (!pszObject)
        return 0;
    auto it = widgets.find(pszObject);
    return it == widgets.end() ? 0 : it->second.nChecked;
}

int HeadlessDialog::messageBox(const char* pszTitle, const char* pszMessage)
{
    std::string strText = pszTitle && *pszTitle ? std::string(pszTitle) + ": " : std::string();
    strText += pszMessage ? pszMessage : "";
    shownMessages.push_back(strText);
    return 0;
}

// The property name is checked for null but not stored: a widget has a single number, so an int
// written here is also what propertyDouble() returns.
int HeadlessDialog::setPropertyInt(const char* pszObject, const char* pszProperty, const int& nValue)
{
    if (!pszObject || !pszProperty)
        return ERR_NOFIELDS;
    widget(pszObject).dValue = nValue;
    return 0;
}

int HeadlessDialog::propertyInt(const char* pszObject, const char* pszProperty, int& nValue)
{
    if (!pszObject || !pszProperty)
        return ERR_NOFIELDS;
    auto it = widgets.find(pszObject);
    if (it == widgets.end())
        return ERR_NOFIELDS;
    // A whole-number spin box holds an int; a value set as a double is rounded like one.
    const double dValue = std::round(it->second.dValue);
    // Written so that NaN, which fails both comparisons, is refused too; casting it or an
    // out-of-range value to int is undefined. A stored 2.6 has become 3 and passes.
    if (!(dValue >= std::numeric_limits<int>::min() && dValue <= std::numeric_limits<int>::max()))
        return ERR_NOFIELDS;
    nValue = static_cast<int>(dValue);
    return 0;
}

int HeadlessDialog::setPropertyDouble(const char* pszObject, const char* pszProperty, const double& dValue)
{
    if (!pszObject || !pszProperty)
        return ERR_NOFIELDS;
    widget(pszObject).dValue = dValue;
    return 0;
}

int HeadlessDialog::propertyDouble(const char* pszObject, const char* pszProperty, double& dValue)
{
    if (!pszObject || !pszProperty)
        return ERR_NOFIELDS;
    auto it = widgets.find(pszObject);
    if (it == widgets.end())
        return ERR_NOFIELDS;
    dValue = it->second.dValue;
    return 0;
}

void HeadlessDialog::press(const char* pszEvent)
{
    if (pEvents && pszEvent)
        pEvents->uiEvent(this, pszEvent);
}

} // namespace tarvion
