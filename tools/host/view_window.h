// brevanix_host view: one window with the live traces of every channel,
// their signal check, a status line, and recording from the window.
#pragma once

#include "library.h"
#include "options.h"

namespace brx::host {

// The program's exit code. Natively: a message that the view needs Windows.
int RunView(const BrevanixApi& api, const Options& options);

}  // namespace brx::host
