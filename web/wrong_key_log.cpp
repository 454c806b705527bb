/*
 * Decides for each wrong-key request whether a line is written. Each remembered address gets a
 * line at most once per window, and the ones held back are counted into its next line. When the
 * map is full, expired addresses are dropped first; if it is still full, the request joins one
 * shared count for all other addresses.
 */
#include "web/wrong_key_log.h"

#include "common/format.h"

namespace kora::web {

namespace {

std::string heldBackText(uint32_t count) {
    return count == 0 ? std::string() : format(" (%u more held back)", count);
}

}  // namespace

std::optional<std::string> WrongKeyLog::admit(const std::string& address, uint64_t nowMs) {
    auto it = seen_.find(address);
    if (it == seen_.end()) {
        if (seen_.size() >= kMaxAddresses) forgetExpired(nowMs);
        if (seen_.size() >= kMaxAddresses) return admitOther(nowMs);
        seen_[address] = Seen{nowMs, 0};
        return format("Web: a request from %s with a wrong key was refused", address.c_str());
    }
    Seen& seen = it->second;
    if (nowMs - seen.writtenAtMs < kWindowMs) {
        ++seen.heldBack;
        return std::nullopt;
    }
    const uint32_t held = seen.heldBack;
    seen = Seen{nowMs, 0};
    return format("Web: a request from %s with a wrong key was refused%s", address.c_str(),
                  heldBackText(held).c_str());
}

std::optional<std::string> WrongKeyLog::admitOther(uint64_t nowMs) {
    // Without othersWritten_, the zeroed others_ would hold back the first overflow line whenever
    // nowMs is below kWindowMs.
    if (othersWritten_ && nowMs - others_.writtenAtMs < kWindowMs) {
        ++others_.heldBack;
        return std::nullopt;
    }
    const uint32_t held = others_.heldBack;
    others_ = Seen{nowMs, 0};
    othersWritten_ = true;
    return format("Web: requests from many addresses with a wrong key were refused%s",
                  heldBackText(held).c_str());
}

void WrongKeyLog::forgetExpired(uint64_t nowMs) {
    // erase returns the following iterator, so the loop stays valid while removing.
    for (auto it = seen_.begin(); it != seen_.end();)
        it = nowMs - it->second.writtenAtMs >= kWindowMs ? seen_.erase(it) : std::next(it);
}

}  // namespace kora::web
