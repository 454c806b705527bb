/*
 * Renders a decoded Message as one aligned text line or as a JSON object. formatLine pads the
 * direction and protocol to fixed widths so that columns line up, then adds kind, fields, checksum
 * verdict, note in parentheses and, after " | ", the bytes in hex. toJson writes the same parts as
 * keys, with the fields copied to the top level of the object. jsonLine prints that object on one
 * line. hexText and directionName serve both forms.
 */
#include "tools/kora-wiretap/message.h"

#include <cstdio>

namespace wiretap {

namespace {

// Each width is the length of the longest text expected in its column.
constexpr std::size_t kDirectionWidth = 11;  // "from router"
constexpr std::size_t kProtocolWidth = 11;   // "BTSESSWITCH"

std::string padded(std::string text, std::size_t width) {
    // Longer text is left whole, not cut.
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

std::string valueText(const nlohmann::ordered_json& value) {
    // Strings print without quotes; numbers and other values print as JSON.
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// "dest 3 source 12"; a list of entries as "dest 3 source 12, dest 4 ...".
std::string fieldsText(const nlohmann::ordered_json& fields) {
    std::string text;
    for (const auto& [name, value] : fields.items()) {
        if (!text.empty()) text += ' ';
        // A list field prints no name, only its entries. For example, "entries" becomes "[dest 3
        // source 12, dest 4 source 7]", each entry formatted by the same function.
        if (!value.is_array()) {
            text += name + " " + valueText(value);
            continue;
        }
        std::string list;
        for (const auto& entry : value) list += (list.empty() ? "" : ", ") + fieldsText(entry);
        text += "[" + list + "]";
    }
    return text;
}

std::string checksumText(const Message& message) {
    if (message.checksum == Checksum::kGood) return "checksum ok";
    // No checksum gives empty text, which formatLine then leaves out.
    if (message.checksum == Checksum::kNone) return "";
    char text[40];
    std::snprintf(text, sizeof text, "checksum BAD (should be %02x)", message.expectedChecksum);
    return text;
}

}  // namespace

const char* directionName(Direction direction) {
    return direction == Direction::kToRouter ? "to router" : "from router";
}

std::string hexText(const Bytes& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : bytes) {
        if (!text.empty()) text += ' ';
        // High nibble first: 0x2e gives "2e".
        text += kHex[byte >> 4];
        text += kHex[byte & 0xf];
    }
    return text;
}

std::string formatLine(const Message& message) {
    std::string line;
    // Time and port appear only when known: empty time and port 0 are left out.
    if (!message.time.empty()) line += message.time + " ";
    if (message.port > 0) line += "port " + std::to_string(message.port) + " ";
    line += padded(directionName(message.direction), kDirectionWidth) + " ";
    line += padded(message.protocol, kProtocolWidth) + " " + message.kind;
    // Empty parts are skipped so no double spaces appear.
    for (const std::string& part : {fieldsText(message.fields), checksumText(message)}) {
        if (!part.empty()) line += " " + part;
    }
    if (!message.note.empty()) line += " (" + message.note + ")";
    return line + " | " + hexText(message.bytes);
}

nlohmann::ordered_json toJson(const Message& message) {
    nlohmann::ordered_json object;
    if (!message.time.empty()) object["time"] = message.time;
    if (message.port > 0) object["port"] = message.port;
    object["direction"] = directionName(message.direction);
    object["protocol"] = message.protocol;
    object["kind"] = message.kind;
    // Fields go in order after kind, at the object's top level rather than under a key of their
    // own.
    for (const auto& [name, value] : message.fields.items()) object[name] = value;
    if (message.checksum != Checksum::kNone) {
        object["checksum"] = message.checksum == Checksum::kGood ? "ok" : "bad";
        if (message.checksum == Checksum::kBad)
            object["checksum_expected"] =
                hexText({static_cast<std::uint8_t>(message.expectedChecksum)});
    }
    if (!message.note.empty()) object["note"] = message.note;
    object["bytes"] = hexText(message.bytes);
    return object;
}

}  // namespace wiretap

namespace wiretap {

std::string jsonLine(const Message& message) {
    // Text a frame carried need not be UTF-8: such bytes are replaced.
    return toJson(message).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace wiretap
