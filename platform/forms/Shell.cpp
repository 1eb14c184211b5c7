/*
 * ShellOpen gives the target to the replacement handler when one is set, otherwise to the native
 * shell. SetShellOpenHandler swaps that handler, and an empty one restores the native path.
 */
#include "platform/forms/Shell.h"

#include <utility>

#include "platform/forms/Native.h"

namespace velora {

namespace {

TShellOpenHandler& Handler() {
  static TShellOpenHandler handler;
  return handler;
}

}  // namespace

bool ShellOpen(const std::string& target, TForm* owner) {
  if (Handler()) return Handler()(target, owner);
  return NativeShellOpen(target, owner);
}

void SetShellOpenHandler(TShellOpenHandler handler) {
  Handler() = std::move(handler);
}

}  // namespace velora
