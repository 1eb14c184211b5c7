// The shell's "open" verb: a web address goes to the user's browser, a file to its program.
#pragma once

#include <functional>
#include <string>

namespace velora {

class TForm;

// Asks the shell to open `target`, with `owner` (may be null) as the owner window, no
// parameters, no working folder and the default show state. False when the shell refused.
bool ShellOpen(const std::string& target, TForm* owner);

// Replaces the shell (tests record instead); empty restores it.
using TShellOpenHandler = std::function<bool(const std::string& target, TForm* owner)>;
void SetShellOpenHandler(TShellOpenHandler handler);

}  // namespace velora
