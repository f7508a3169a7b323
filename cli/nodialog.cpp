// The host built without Qt Widgets or UiTools: no settings dialog.

#include "dialogsupport.h"

namespace tarvion {

std::string dialogProblem()
{
    return "this tarvion-host was built without Qt Widgets and UiTools, so it has no settings dialog "
           "(install them and build again, or set the values in the settings file)";
}

HostFacade::DialogFactory makeDialogFactory(const std::string&, const std::shared_ptr<DialogAnswer>&, FILE*)
{
    return HostFacade::DialogFactory();
}

} // namespace tarvion
