/*
 * Parses JSON by recursive descent over one moving position: value looks at the first non-blank
 * character and hands off to object, array, string, a literal or number. Each of these returns
 * false at the first error, and the partly built value is then dropped. document also requires
 * that only blanks follow the value. Depth is counted at each container, strings are decoded to
 * UTF-8 with their escapes resolved, and find and asInt read the finished tree.
 */
#include "common/json_reader.h"

#include <cmath>
#include <cstdlib>

namespace kora {

namespace {

class Reader {
  public:
    Reader(std::string_view text, int maxDepth) : text_(text), maxDepth_(maxDepth) {}

    std::optional<JsonValue> document() {
        JsonValue v;
        // Depth starts at 0, and a container opens only while depth is below maxDepth, so maxDepth
        // 1 takes "[1]" but refuses "[[1]]".
        if (!value(v, 0)) return std::nullopt;
        skipBlanks();
        // Anything after the value other than blanks, as in "1 2" or "{}x", makes the whole text
        // invalid.
        if (pos_ != text_.size()) return std::nullopt;
        return v;
    }

  private:
    bool atEnd() const { return pos_ >= text_.size(); }
    char peek() const { return atEnd() ? '\0' : text_[pos_]; }

    void skipBlanks() {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++pos_;
    }

    bool literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    bool value(JsonValue& out, int depth) {
        skipBlanks();
        switch (peek()) {
            case '{':
                return depth < maxDepth_ && object(out, depth + 1);
            case '[':
                return depth < maxDepth_ && array(out, depth + 1);
            case '"':
                out.type = JsonValue::Type::kString;
                return string(out.string);
            case 't':
                out.type = JsonValue::Type::kBool;
                out.boolean = true;
                return literal("true");
            case 'f':
                out.type = JsonValue::Type::kBool;
                // boolean is false by default, so only true has to set it; the 'n' case likewise
                // leaves the type at kNull.
                return literal("false");
            case 'n':
                return literal("null");
            // Any other character, including the '\0' that peek gives at the end, must begin a
            // number, so empty or cut-off text fails in number.
            default:
                out.type = JsonValue::Type::kNumber;
                return number(out.number);
        }
    }

    bool object(JsonValue& out, int depth) {
        out.type = JsonValue::Type::kObject;
        ++pos_;
        skipBlanks();
        if (peek() == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            skipBlanks();
            std::string key;
            if (peek() != '"' || !string(key)) return false;
            skipBlanks();
            if (peek() != ':') return false;
            ++pos_;
            JsonValue member;
            if (!value(member, depth)) return false;
            // Every repeated key is kept in the order written; find later picks the last of them.
            out.object.push_back(JsonMember{std::move(key), std::move(member)});
            skipBlanks();
            if (peek() == '}') {
                ++pos_;
                return true;
            }
            // A trailing comma, as in {"a":1,}, fails on the next pass because a key must start
            // with a quote. [1,] fails in the same way, inside number.
            if (peek() != ',') return false;
            ++pos_;
        }
    }

    bool array(JsonValue& out, int depth) {
        out.type = JsonValue::Type::kArray;
        ++pos_;
        skipBlanks();
        if (peek() == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            JsonValue element;
            if (!value(element, depth)) return false;
            out.array.push_back(std::move(element));
            skipBlanks();
            if (peek() == ']') {
                ++pos_;
                return true;
            }
            if (peek() != ',') return false;
            ++pos_;
        }
    }

    bool digits() {
        const size_t start = pos_;
        while (!atEnd() && peek() >= '0' && peek() <= '9') ++pos_;
        return pos_ > start;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number(double& out) {
        const size_t start = pos_;
        if (peek() == '-') ++pos_;
        // A leading 0 ends the integer part, so "01" reads 0 and then fails in the caller on the
        // stray 1.
        if (peek() == '0') {
            ++pos_;
        } else if (!digits()) {
            return false;
        }
        if (peek() == '.') {
            ++pos_;
            if (!digits()) return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (!digits()) return false;
        }
        // strtod needs a terminated string, and copying only the matched span holds it to what the
        // grammar took; 1e999 gives infinity, which asInt refuses.
        const std::string text(text_.substr(start, pos_ - start));
        out = std::strtod(text.c_str(), nullptr);
        return true;
    }

    int hexDigit(char c) const {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool hex4(unsigned& out) {
        // pos_ never passes the end, so the subtraction cannot wrap around.
        if (text_.size() - pos_ < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = hexDigit(text_[pos_++]);
            if (d < 0) return false;
            out = out * 16 + static_cast<unsigned>(d);
        }
        return true;
    }

    // unicodeEscape passes at most 0x10FFFF and never a surrogate, so one to four bytes are
    // enough.
    static void appendUtf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // \uXXXX, with a surrogate pair when it is one; a lone surrogate is refused.
    bool unicodeEscape(std::string& out) {
        unsigned cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(out, cp);
        return true;
    }

    bool escape(std::string& out) {
        // Called just after the backslash, with at least one character left; pos_ moves past the
        // escape letter whatever it is.
        const char c = peek();
        ++pos_;
        switch (c) {
            case '"':
            case '\\':
            case '/':
                out += c;
                return true;
            case 'b':
                out += '\b';
                return true;
            case 'f':
                out += '\f';
                return true;
            case 'n':
                out += '\n';
                return true;
            case 'r':
                out += '\r';
                return true;
            case 't':
                out += '\t';
                return true;
            case 'u':
                return unicodeEscape(out);
            default:
                return false;
        }
    }

    bool string(std::string& out) {
        ++pos_;  // the opening quote
        while (!atEnd()) {
            const char c = text_[pos_++];
            if (c == '"') return true;
            // Raw bytes below 0x20 must be escaped in JSON and are refused; other bytes are copied
            // as they stand.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
            } else if (atEnd() || !escape(out)) {
                return false;
            }
        }
        return false;
    }

    std::string_view text_;
    int maxDepth_;
    size_t pos_ = 0;
};

}  // namespace

const JsonValue* JsonValue::find(std::string_view key) const {
    const JsonValue* found = nullptr;
    // The scan never stops early, so with repeated keys the last one wins; a value that is not an
    // object has no members and gives null.
    for (const auto& [name, value] : object)
        if (name == key) found = &value;
    return found;
}

std::optional<int32_t> JsonValue::asInt() const {
    // Refuses NaN, infinity, fractions such as 3.5 and values outside int32 such as 2147483648;
    // 3.0 gives 3.
    if (type != Type::kNumber || !std::isfinite(number) || std::trunc(number) != number ||
        number < INT32_MIN || number > INT32_MAX)
        return std::nullopt;
    return static_cast<int32_t>(number);
}

std::optional<JsonValue> parseJson(std::string_view text, int maxDepth) {
    return Reader(text, maxDepth).document();
}

}  // namespace kora
