// The fields of a control-system command after its two letters: each as its
// text and its leading decimal number.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kora {

struct CommandField {
    static constexpr int kMaxText = 254;
    std::string text;
    int32_t value = 0;
};

// At most six fields; a command that gives fewer keeps the rest from the
// command before it.
using CommandFields = std::array<CommandField, 6>;

}  // namespace kora
