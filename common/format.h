// printf into a std::string.
#pragma once

#include <cstdarg>
#include <string>

namespace kora {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string formatV(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace kora
