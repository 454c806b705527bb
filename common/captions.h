// Captions of the message boxes the programs show.
#pragma once

namespace kora {

inline constexpr const char* kErrorCaption = "! Error !";

}  // namespace kora
