// A window handle on the desktop message bus.
#pragma once

#include <cstdint>

namespace kora {

using Hwnd = uint32_t;  // 0 = none

}  // namespace kora
