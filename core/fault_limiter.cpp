/*
 * Remembers, for each cause, when its line was last written and how many were held back since, and
 * decides on each call whether to write. A new cause is always written, and at most kMaxTexts
 * causes are kept.
 */
#include "core/fault_limiter.h"

#include <algorithm>

namespace kora {

std::optional<std::string> FaultLimiter::admit(std::string_view cause, std::string_view text,
                                               uint64_t nowMs) {
    auto it = seen_.find(cause);
    if (it == seen_.end()) {
        if (seen_.size() >= kMaxTexts) forgetOldest();
        seen_.emplace(std::string(cause), Seen{nowMs, 0});
        return std::string(text);
    }
    Seen& seen = it->second;
    // Unsigned difference. With a 60000 ms window and a write at 1000, a call at 30000 is held
    // back, while one at 61000 is written with its count.
    if (nowMs - seen.writtenAtMs < windowMs_) {
        ++seen.heldBack;
        return std::nullopt;
    }
    std::string line(text);
    if (seen.heldBack > 0)
        line += " (" + std::to_string(seen.heldBack) + " more like it held back)";
    // The window restarts from this write.
    seen = Seen{nowMs, 0};
    return line;
}

std::string withoutNumbers(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // Each run of digits becomes a single '#', so "route 12 to 305" gives "route # to #".
        if (!digit)
            out += text[i];
        else if (i == 0 || text[i - 1] < '0' || text[i - 1] > '9')
            out += '#';
    }
    return out;
}

void FaultLimiter::forgetOldest() {
    // Linear scan for the smallest writtenAtMs; it runs only when a new cause arrives while the
    // map is full.
    auto oldest = std::min_element(seen_.begin(), seen_.end(), [](const auto& a, const auto& b) {
        return a.second.writtenAtMs < b.second.writtenAtMs;
    });
    if (oldest != seen_.end()) seen_.erase(oldest);
}

}  // namespace kora
