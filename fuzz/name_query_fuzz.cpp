// NEXUS's answers to the name query, of any content, as the driver reads
// them out of its buffer: a name is the answer's printable characters up to
// its first NUL, within the buffer, and nothing when NEXUS did not answer.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/message_numbers.h"
#include "core/name_query.h"
#include "fuzz/fuzz_support.h"

using namespace kora;

namespace {

// A NEXUS that writes the fuzz input into the query's buffer and ends the
// send as it is told.
class AnsweringLink : public test::FakeLink {
  public:
    int64_t sendText(Hwnd, uint32_t msg, uint64_t, char* buf, int32_t, uint32_t len) override {
        query.assign(buf, len);
        if (msg == kMsgNameQuery)
            std::memcpy(buf, reply.data(), std::min<size_t>(len, reply.size()));
        return outcome == SendOutcome::kAnswered;
    }
    std::string reply, query;
};

FUZZ_CHECK std::string expectedName(const std::string& reply, size_t buffer) {
    std::string name;
    for (size_t i = 0; i < reply.size() && i < buffer && reply[i] != 0; ++i)
        if (static_cast<unsigned char>(reply[i]) >= 0x20) name += reply[i];
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::ReusedDriver<AnsweringLink> driver(5, 16, 16);
    driver.reset();
    fuzz::Input in(data, size);
    const uint8_t how = in.byte();
    AnsweringLink& link = driver.fx.link;
    static constexpr SendOutcome kOutcomes[] = {SendOutcome::kAnswered, SendOutcome::kTimedOut,
                                                SendOutcome::kNoWindow, SendOutcome::kAnswered};
    link.outcome = kOutcomes[how & 3];
    link.reply = in.take(in.size());
    const NameKind kind = how & 4 ? NameKind::kDestination : NameKind::kSource;
    const int number = how >> 3;
    const std::string name = queryNexusName(driver.fx.driver, kind, number);

    // The query names the device, the kind and the number, in the buffer NEXUS fills.
    const std::string& q = link.query;
    if (q.size() < 6 || q[0] != 5 || q[1] != 0 || q[2] != (how & 4 ? 1 : 0) || q[4] != number)
        std::abort();
    if (link.outcome != SendOutcome::kAnswered) {
        if (!name.empty()) std::abort();
    } else if (name != expectedName(link.reply, q.size())) {
        std::abort();
    }
    return 0;
}
