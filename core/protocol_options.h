// A protocol's own profile keys: read from the device profile by the
// protocol's reader (its line in the protocol list names it) and kept by key,
// so that a protocol with options needs no field of its own in the settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace kora {

// The values the protocols' readers took from the profile, by key. A module
// asks with the value it runs with when its key was never read (a device
// state made without a profile).
class ProtocolOptions {
  public:
    void setNumber(std::string_view key, int32_t value) {
        values_[std::string(key)].number = value;
    }
    void setText(std::string_view key, std::string value) {
        values_[std::string(key)].text = std::move(value);
    }
    int32_t number(std::string_view key, int32_t unread) const {
        auto it = values_.find(key);
        return it == values_.end() ? unread : it->second.number;
    }
    std::string text(std::string_view key, std::string_view unread) const {
        auto it = values_.find(key);
        return it == values_.end() ? std::string(unread) : it->second.text;
    }

  private:
    struct Value {
        int32_t number = 0;
        std::string text;
    };
    std::map<std::string, Value, std::less<>> values_;
};

// Rejects a number read from the profile: the key is then written back.
using Refuse = std::function<bool(int32_t)>;

inline Refuse equals(int32_t n) {
    return [n](int32_t v) { return v == n; };
}
inline Refuse outside(int32_t lo, int32_t hi) {
    return [lo, hi](int32_t v) { return v < lo || v > hi; };
}

// Section VXR of the device profile, as a protocol's reader sees it. Keys
// written back reach a fresh profile in the order they are written.
class ProfileSection {
  public:
    virtual ~ProfileSection() = default;

    // The key's text, `unset` when missing; at most maxChars characters.
    virtual std::string read(std::string_view key, std::string_view unset,
                             size_t maxChars = 8) const = 0;
    virtual void write(std::string_view key, std::string_view value) = 0;
    // A numeric key: the value read, or `used` after writing `written` back
    // when `refuse` rejects it.
    virtual int32_t number(std::string_view key, std::string_view unset, const Refuse& refuse,
                           std::string_view written, int32_t used) = 0;
    // A "<VX>-" line, written only when DebugMode is non-zero.
    virtual void debug(const std::string& line) = 0;
};

// A protocol's reader of its own keys.
using ProtocolOptionsReader = void (*)(ProfileSection&, ProtocolOptions&);

}  // namespace kora
