#include "core/fault_limiter.h"

#include <algorithm>

namespace kora {

std::optional<std::string> FaultLimiter::admit(std::string_view text, uint64_t nowMs) {
    auto it = seen_.find(text);
    if (it == seen_.end()) {
        if (seen_.size() >= kMaxTexts) forgetOldest();
        seen_.emplace(std::string(text), Seen{nowMs, 0});
        return std::string(text);
    }
    Seen& seen = it->second;
    if (nowMs - seen.writtenAtMs < windowMs_) {
        ++seen.heldBack;
        return std::nullopt;
    }
    std::string line(text);
    if (seen.heldBack > 0)
        line += " (" + std::to_string(seen.heldBack) + " more like it held back)";
    seen = Seen{nowMs, 0};
    return line;
}

void FaultLimiter::forgetOldest() {
    auto oldest = std::min_element(seen_.begin(), seen_.end(), [](const auto& a, const auto& b) {
        return a.second.writtenAtMs < b.second.writtenAtMs;
    });
    if (oldest != seen_.end()) seen_.erase(oldest);
}

}  // namespace kora
