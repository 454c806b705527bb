// The router's side of the protocols whose messages run from '.' to CR: the
// framing and the field readers they share.
#pragma once

#include <string>
#include <string_view>

#include "tools/routersim/router_protocol.h"

namespace routersim {

Bytes toBytes(std::string_view text);

// A decimal number without sign from the front of text; the rest is left.
bool takeNumber(std::string_view& text, long& value);
// `expected` at the front of text, taken off.
bool takeText(std::string_view& text, std::string_view expected);

class DotLineRouter : public RouterProtocol {
  public:
    DotLineRouter(CrosspointTable& table, RouterEvents& events) : table_(table), events_(events) {}

    // A '.' always begins a new message; bytes before one are noise.
    Bytes receive(std::span<const std::uint8_t> bytes) override;

  protected:
    // One message without its '.' and CR; the answer, if any, goes to `answer`.
    virtual void handleMessage(std::string_view text, Bytes& answer) = 0;

    // The message being handled is rejected: no answer, an event.
    void reject(std::string_view why);
    static void append(Bytes& to, std::string_view text);

    CrosspointTable& table_;
    RouterEvents& events_;

  private:
    void takeByte(std::uint8_t byte, Bytes& answer);

    std::string frame_;  // from its '.' on; empty between messages
};

}  // namespace routersim
