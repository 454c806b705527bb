/*
 * Builds direction-marked hex lines for the decoder, runs a wiretap::Decoder over lines to collect
 * its messages, and trims a message's formatted line to its kind and note so tests can compare it.
 */
#include "tests/tools/wiretap_support.h"

#include <cstdio>

namespace wiretap_test {

namespace {

std::string hexLine(const char* marker, std::string_view bytes) {
    std::string line = marker;
    for (char c : bytes) {
        char hex[4];
        // Each byte becomes a space and two hex digits, so ">" with 0x2e 0x53 gives "> 2e 53"; the
        // unsigned cast keeps 0xff from printing sign-extended.
        std::snprintf(hex, sizeof hex, " %02x", static_cast<unsigned char>(c));
        line += hex;
    }
    return line;
}

}  // namespace

std::string toRouter(std::string_view bytes) {
    return hexLine(">", bytes);
}

std::string fromRouter(std::string_view bytes) {
    return hexLine("<", bytes);
}

std::string toRouterHex(const std::string& hex) {
    return "> " + hex;
}

std::string fromRouterHex(const std::string& hex) {
    return "< " + hex;
}

std::vector<Message> decodeLines(const std::string& word, const wiretap::Settings& settings,
                                 const std::vector<std::string>& lines, int port) {
    std::vector<Message> messages;
    wiretap::DecodeOptions options;
    options.protocol = wiretap::findProtocol(word);
    options.settings = settings;
    options.port = port;
    // The callback appends into messages by reference; finish() after the last line gives any
    // message the input ended inside.
    wiretap::Decoder decoder(options, [&](Message&& m) { messages.push_back(std::move(m)); });
    for (const std::string& line : lines) decoder.readLine(line);
    decoder.finish();
    return messages;
}

std::string summary(const Message& message) {
    Message bare = message;
    // Clearing time and port keeps the formatted line from varying with them.
    bare.time.clear();
    bare.port = 0;
    const std::string line = wiretap::formatLine(bare);
    constexpr std::size_t kWordAt = 12;  // after the direction column
    // The first space at or after index 12 ends the word column; skipping the spaces after it
    // finds the kind, which runs up to the last " | ".
    const std::size_t kindAt = line.find_first_not_of(' ', line.find(' ', kWordAt));
    return line.substr(kindAt, line.rfind(" | ") - kindAt);
}

std::vector<std::string> summaries(const std::vector<Message>& messages) {
    std::vector<std::string> lines;
    for (const Message& message : messages) lines.push_back(summary(message));
    return lines;
}

}  // namespace wiretap_test
