#include "common/format.h"

#include <cstdint>
#include <cstdio>

namespace kora {

namespace {

// One conversion: an optional 0 flag, a width, an l or ll length, and one of
// d i u x X s c.
struct Conversion {
    bool zero = false;
    int width = 0;
    int longs = 0;
    char kind = 0;
};

// Reads the conversion after a '%'; false for anything the short road does
// not take (other flags, '*', a precision, h/j/z/t lengths, floating point).
bool readConversion(const char*& f, Conversion& c) {
    if (*f == '0') {
        c.zero = true;
        ++f;
    }
    while (*f >= '0' && *f <= '9') {
        c.width = c.width * 10 + (*f++ - '0');
        if (c.width > 64) return false;
    }
    while (*f == 'l' && c.longs < 2) {
        ++c.longs;
        ++f;
    }
    switch (*f) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
            c.kind = *f++;
            return true;
        case 's':
        case 'c':
            c.kind = *f++;
            return !c.zero && c.longs == 0;
        default:
            return false;
    }
}

// Bytes into a fixed buffer; full() once something did not fit.
class Writer {
  public:
    Writer(char* buffer, size_t size) : at_(buffer), begin_(buffer), end_(buffer + size) {}
    void put(char c) {
        if (at_ < end_)
            *at_++ = c;
        else
            full_ = true;
    }
    void repeat(char c, int n) {
        for (; n > 0; --n) put(c);
    }
    bool full() const { return full_; }
    size_t length() const { return static_cast<size_t>(at_ - begin_); }

  private:
    char* at_;
    char* begin_;
    char* end_;
    bool full_ = false;
};

void writeNumber(Writer& out, const Conversion& c, bool negative, unsigned long long magnitude) {
    const unsigned base = (c.kind == 'x' || c.kind == 'X') ? 16 : 10;
    const char* digits = c.kind == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    char text[24];
    int count = 0;
    do {
        text[count++] = digits[magnitude % base];
        magnitude /= base;
    } while (magnitude != 0);
    const int pad = c.width - count - (negative ? 1 : 0);
    if (!c.zero) out.repeat(' ', pad);
    if (negative) out.put('-');
    if (c.zero) out.repeat('0', pad);
    while (count > 0) out.put(text[--count]);
}

void writeSigned(Writer& out, const Conversion& c, long long value) {
    const bool negative = value < 0;
    const unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value)
                                                  : static_cast<unsigned long long>(value);
    writeNumber(out, c, negative, magnitude);
}

void writeText(Writer& out, const Conversion& c, const char* text) {
    if (text == nullptr) text = "(null)";
    int length = 0;
    while (text[length] != '\0') ++length;
    out.repeat(' ', c.width - length);
    for (int i = 0; i < length; ++i) out.put(text[i]);
}

void writeConversion(Writer& out, const Conversion& c, va_list& args) {
    switch (c.kind) {
        case 'd':
        case 'i':
            writeSigned(out, c,
                        c.longs == 0   ? va_arg(args, int)
                        : c.longs == 1 ? va_arg(args, long)
                                       : va_arg(args, long long));
            break;
        case 's':
            writeText(out, c, va_arg(args, const char*));
            break;
        case 'c': {
            const char one[2] = {static_cast<char>(va_arg(args, int)), '\0'};
            if (one[0] == '\0') {
                out.repeat(' ', c.width - 1);
                out.put('\0');
            } else {
                writeText(out, c, one);
            }
            break;
        }
        default:  // u x X
            writeNumber(out, c, false,
                        c.longs == 0   ? va_arg(args, unsigned)
                        : c.longs == 1 ? va_arg(args, unsigned long)
                                       : va_arg(args, unsigned long long));
            break;
    }
}

// The short road for the driver's own texts (revertives, counters, log
// lines): literal text and the conversions of readConversion, without
// vsnprintf. False when the format needs more, or the text does not fit.
bool formatShort(char* buffer, size_t size, const char* fmt, va_list& args, size_t& length) {
    Writer out(buffer, size);
    for (const char* f = fmt; *f != '\0';) {
        if (*f != '%') {
            out.put(*f++);
            continue;
        }
        ++f;
        if (*f == '%') {
            out.put(*f++);
            continue;
        }
        Conversion c;
        if (!readConversion(f, c)) return false;
        writeConversion(out, c, args);
    }
    length = out.length();
    return !out.full();
}

}  // namespace

std::string formatV(const char* fmt, va_list args) {
    // Most texts (revertives, log lines) fit the stack buffer: one formatting pass.
    char small[256];
    size_t length = 0;
    va_list copy;
    va_copy(copy, args);
    const bool done = formatShort(small, sizeof small, fmt, copy, length);
    va_end(copy);
    if (done) return std::string(small, length);
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n <= 0) return {};
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, fmt, args);
    return out;
}

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string out = formatV(fmt, args);
    va_end(args);
    return out;
}

}  // namespace kora
