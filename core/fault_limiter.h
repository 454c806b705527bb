// Fault lines that repeat (a port that still will not open, a route refused
// again and again) must not flood the journal: the first line of a cause is
// written, the same cause again within the window is held back and counted,
// and the first one after the window says how many were held back. The cause
// is the text itself, or a key the writer gives: a refusal keyed without its
// numbers holds back a salvo's refusals of other routes for the same reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kora {

class FaultLimiter {
  public:
    static constexpr uint64_t kDefaultWindowMs = 60'000;
    // Texts remembered at most; the one written longest ago is forgotten first.
    static constexpr size_t kMaxTexts = 256;

    explicit FaultLimiter(uint64_t windowMs = kDefaultWindowMs) : windowMs_(windowMs) {}

    // The line to write now for `text` at time nowMs, or nothing when it is
    // held back.
    std::optional<std::string> admit(std::string_view text, uint64_t nowMs) {
        return admit(text, text, nowMs);
    }
    // The same, with `cause` telling which texts are alike.
    std::optional<std::string> admit(std::string_view cause, std::string_view text, uint64_t nowMs);

  private:
    struct Seen {
        uint64_t writtenAtMs = 0;
        uint32_t heldBack = 0;
    };
    void forgetOldest();

    uint64_t windowMs_;
    std::map<std::string, Seen, std::less<>> seen_;
};

// The text with each run of digits as '#': a cause for texts that differ
// only by the numbers they carry.
std::string withoutNumbers(std::string_view text);

}  // namespace kora
