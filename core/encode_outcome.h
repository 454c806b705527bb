// What a route or poll encoder did with its command: sent it; refused it, so
// that the router is as it was (a number the wire cannot carry is refused
// before anything is written; a router may answer that it did not take a
// command); or could not write it. The route request keeps the driver-side
// tally only for a route that went out.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace kora {

struct EncodeOutcome {
    enum class Kind : uint8_t { kSent, kRefused, kWriteFailed };

    Kind kind = Kind::kSent;
    // Why nothing went out, for an operator to read; empty when sent.
    std::string reason;
    // The protocol word of the encoder ("SONY"), filled in by the port framework.
    std::string protocol;

    static EncodeOutcome sent() { return {}; }
    static EncodeOutcome refused(std::string why) { return {Kind::kRefused, std::move(why), {}}; }
    static EncodeOutcome writeFailed(std::string what) {
        return {Kind::kWriteFailed, std::move(what), {}};
    }

    bool wentOut() const { return kind == Kind::kSent; }
    bool wasRefused() const { return kind == Kind::kRefused; }

    // For a command of several messages: the first one that did not go out
    // decides the outcome of the whole.
    EncodeOutcome& then(EncodeOutcome next) {
        if (wentOut()) *this = std::move(next);
        return *this;
    }
};

}  // namespace kora
