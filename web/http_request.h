// HTTP/1.1 requests as the driver's web surface takes them: a request line,
// header fields and a body of Content-Length bytes, each within a limit. The
// parser is a pure function of the bytes received so far, so a connection
// keeps only its buffer and a fuzzer can drive it directly.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kora::web {

struct HttpLimits {
    size_t maxRequestLine = 2048;  // longer: 414
    size_t maxHeaderBytes = 8192;  // the header block after the request line; more: 431
    size_t maxHeaderFields = 64;   // more: 431
    size_t maxBody = 4096;         // a larger Content-Length: 413
};

struct HttpRequest {
    std::string method;  // as sent; methods are case-sensitive
    std::string target;  // the request target, query included
    std::string path;    // the target up to "?"
    int minorVersion = 1;
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::string body;
    bool keepAlive = true;

    // The first field of that name (names match without regard to case).
    std::optional<std::string_view> header(std::string_view name) const;
};

struct ParseResult {
    enum class Status { kIncomplete, kComplete, kError };
    Status status = Status::kIncomplete;
    // kComplete: the bytes the request took from the buffer.
    size_t consumed = 0;
    HttpRequest request;
    // kError: the status code to answer with before closing (400, 413, 414,
    // 431, 501, 505).
    int errorStatus = 0;
};

// Parses the request at the front of buffer. Empty lines before a request
// line are skipped; lines may end in CR LF or LF. Transfer-Encoding is not
// taken (501), nor a request target that does not begin with "/" (400).
ParseResult parseHttpRequest(std::string_view buffer, const HttpLimits& limits = {});

// Whether two texts are equal, in a time that does not depend on where they
// first differ (for comparing keys).
bool constantTimeEquals(std::string_view a, std::string_view b);

// The reason phrase of a status code the surface answers with.
const char* reasonPhrase(int status);

}  // namespace kora::web
