// A small JSON reader for what comes from outside (request bodies, status
// files) and for the tests that read the driver's answers: the whole of
// RFC 8259, within a nesting depth and with numbers as doubles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kora {

struct JsonMember;

struct JsonValue {
    enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
    Type type = Type::kNull;
    bool boolean = false;
    double number = 0;
    std::string string;  // UTF-8
    std::vector<JsonValue> array;
    std::vector<JsonMember> object;  // in the order written

    bool isObject() const { return type == Type::kObject; }
    bool isArray() const { return type == Type::kArray; }
    bool isString() const { return type == Type::kString; }
    bool isBool() const { return type == Type::kBool; }
    bool isNumber() const { return type == Type::kNumber; }
    bool isNull() const { return type == Type::kNull; }
    // The member of that name in an object (the last one when repeated); null otherwise.
    const JsonValue* find(std::string_view key) const;
    // A number without a fraction that fits in 32 bits.
    std::optional<int32_t> asInt() const;
};

struct JsonMember {
    std::string name;
    JsonValue value;
};

constexpr int kMaxJsonDepth = 32;

// The value the text holds, with nothing but blanks around it; nullopt when
// the text is no JSON or nests deeper than maxDepth.
std::optional<JsonValue> parseJson(std::string_view text, int maxDepth = kMaxJsonDepth);

}  // namespace kora
