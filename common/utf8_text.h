// Texts of the driver as UTF-8: names and texts from NEXUS or a profile are
// 8-bit; valid UTF-8 passes through and any other byte is read as Latin-1,
// so what a JSON writer is given is always valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace kora {

std::string utf8Text(std::string_view text);

}  // namespace kora
