// The program's pictures as pixel data, so that every toolkit shows the same pixels. The data
// in Pictures.cpp is made by tools/velora-pictures; change the drawing there and run it again.
#pragma once

#include <vector>

#include "platform/forms/Graphics.h"

namespace velora {

// A rounded orange button bearing the word Donate, 93 x 27.
TRgbaImage DonatePicture();
// A navy tile with three piano keys and a yellow pressure arrow, 16, 32 and 48 pixels square.
std::vector<TRgbaImage> WindowIcon();

}  // namespace velora
