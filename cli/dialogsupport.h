#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "facade.h"

namespace tarvion {

// Why the plug-in's settings dialog cannot be shown on this machine, with
// what to do about it; empty when it can. May start a short-lived probe
// process: call it before any thread is started.
std::string dialogProblem();

// What the last settings dialog was closed with.
enum class DialogAnswer { Unknown, Ok, Cancel };

// Whether the answer is known, and then whether it was OK.
inline bool dialogAnswered(DialogAnswer answer, bool& bAccepted)
{
    bAccepted = answer == DialogAnswer::Ok;
    return answer != DialogAnswer::Unknown;
}

// The facade's dialog factory: renders the plug-in's .ui files from
// strUiFolder, records how the dialog was closed in *pAnswer, and says on
// pErr what each of the dialog's buttons did. Empty when this host has no
// dialog.
HostFacade::DialogFactory makeDialogFactory(const std::string& strUiFolder,
                                            const std::shared_ptr<DialogAnswer>& pAnswer, FILE* pErr);

} // namespace tarvion
