// One message seen on a router line, decoded: where and when it was seen,
// what it is in the control system's terms, and its bytes.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace wiretap {

using Bytes = std::vector<std::uint8_t>;

enum class Direction { kToRouter, kFromRouter };

const char* directionName(Direction direction);

// The verdict of a format's checksum; kNone where the format has none.
enum class Checksum { kNone, kGood, kBad };

struct Message {
    std::string time;  // as the input gave it; empty when it gave none
    int port = 0;      // the driver's port slot; 0 when not known
    Direction direction = Direction::kToRouter;
    std::string protocol;  // the profile word
    std::string kind;      // route, poll, tally, acknowledge, refusal, update, ...
    // The numbers in control-system terms (dest and source 1-based), in the
    // order they are shown; "entries" holds a list of such objects.
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    Checksum checksum = Checksum::kNone;
    int expectedChecksum = -1;  // what a bad checksum should have been
    std::string note;           // what a reader must know besides
    Bytes bytes;
};

// Kinds that every protocol shares.
inline constexpr const char* kNotAFrame = "not a frame";
inline constexpr const char* kUnknown = "unknown";

// "12:00:01.250 port 1 to router   TVHRCP      route level A dest 3 source 12 | 2e 53 ..."
std::string formatLine(const Message& message);
// One JSON object: time, port, direction, protocol, kind, the fields,
// checksum, note, bytes.
nlohmann::ordered_json toJson(const Message& message);
// That object as one line of text.
std::string jsonLine(const Message& message);

// "2e 53 41" for the bytes.
std::string hexText(const Bytes& bytes);

}  // namespace wiretap
