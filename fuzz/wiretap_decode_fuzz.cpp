// kora-wiretap's decoder over any input: as lines of a trace or hex, or as
// bytes passing a tap in both directions, in the protocol the first byte
// picks with settings from the second. Every message is also written out
// as a line and as JSON.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/kora-wiretap/decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const auto list = wiretap::protocols();
    wiretap::DecodeOptions options;
    options.protocol = &list[data[0] % list.size()];
    const uint8_t flags = data[1];
    options.settings.minDest = flags & 1 ? 17 : 1;
    options.settings.levels = flags >> 1 & 3;
    options.settings.address = flags & 8 ? 7 : -1;
    options.settings.quartzLevels = flags & 16 ? "V" : "VAB";
    options.port = flags & 32 ? 1 : 0;
    wiretap::Decoder decoder(options, [](wiretap::Message&& message) {
        (void)wiretap::formatLine(message);
        (void)wiretap::jsonLine(message);
    });
    const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    if (flags & 64) {
        // Chunks of a tap: each chunk's first byte gives its length and way.
        for (std::size_t at = 0; at < rest.size();) {
            const auto control = static_cast<uint8_t>(rest[at++]);
            const std::size_t length = std::min<std::size_t>(1 + control % 32, rest.size() - at);
            const auto* first = reinterpret_cast<const uint8_t*>(rest.data() + at);
            decoder.passed(
                control & 0x80 ? wiretap::Direction::kFromRouter : wiretap::Direction::kToRouter,
                wiretap::ByteSpan(first, length), "");
            at += length;
        }
    } else {
        for (std::size_t at = 0; at <= rest.size();) {
            const std::size_t end = std::min(rest.find('\n', at), rest.size());
            decoder.readLine(rest.substr(at, end - at));
            at = end + 1;
        }
    }
    decoder.finish();
    return 0;
}
