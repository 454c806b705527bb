// Lines about requests with a wrong key: at most one per client address per
// minute, naming the address without its port, with the count of those held
// back since. The addresses remembered are bounded; beyond them the rest are
// counted together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kora::web {

class WrongKeyLog {
  public:
    static constexpr uint64_t kWindowMs = 60'000;
    static constexpr size_t kMaxAddresses = 1024;

    // The line to write for a wrong key from address at nowMs; nothing when
    // it is held back.
    std::optional<std::string> admit(const std::string& address, uint64_t nowMs);

  private:
    struct Seen {
        uint64_t writtenAtMs = 0;
        uint32_t heldBack = 0;
    };
    std::optional<std::string> admitOther(uint64_t nowMs);
    void forgetExpired(uint64_t nowMs);

    std::map<std::string, Seen> seen_;
    Seen others_;  // addresses beyond kMaxAddresses
    bool othersWritten_ = false;
};

}  // namespace kora::web
