// The message boxes the driver shows an operator (in a window or on standard
// error when it runs without one).
#pragma once

#include <string_view>

namespace kora {

enum class BoxIcon { kError, kInformation };

class MessageBoxes {
  public:
    virtual ~MessageBoxes() = default;
    virtual void show(std::string_view caption, std::string_view text, BoxIcon icon) = 0;
};

}  // namespace kora
