/*
 * Parses one HTTP/1.x request from the front of a byte buffer. It skips leading blank lines,
 * splits the request line, collects header fields up to the empty line, checks the framing fields
 * and takes a Content-Length body. Each step stops at the first bad or oversized piece with an
 * error status. When a line end or body bytes have not arrived yet, it returns an incomplete
 * result, and nothing is kept between calls. Small text checks back the parser; constantTimeEquals
 * and reasonPhrase are used on the answering side.
 */
#include "web/http_request.h"

#include <cctype>

namespace kora::web {

namespace {

using Status = ParseResult::Status;

// Both sides go through std::tolower as unsigned char, so bytes above 0x7F never reach it as
// negative values; texts of different lengths never match.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// RFC 9110 token characters.
bool isTokenChar(char c) {
    // The cast keeps the argument of isalnum in its defined range for bytes above 0x7F.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!isTokenChar(c)) return false;
    return true;
}

// Visible ASCII only: no blanks, controls or 8-bit bytes in a request target.
bool isTarget(std::string_view text) {
    // A target must start with '/', so "*" and absolute-form targets get 400; space (0x20) and DEL
    // are refused along with controls and 8-bit bytes.
    if (text.empty() || text.front() != '/') return false;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F) return false;
    }
    return true;
}

// A field value may hold blanks and 8-bit bytes, but no other control.
bool isFieldValue(std::string_view text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Tab is the one control let through; DEL counts as a control.
        if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
    }
    return true;
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The line starting at `from`, without its CR LF or LF; nullopt when no line
// end has come yet. `next` is where the following line starts.
std::optional<std::string_view> lineAt(std::string_view buffer, size_t from, size_t& next) {
    // Only LF ends a line. A CR that is not just before the LF stays in the line, where the check
    // of each part of the line refuses it.
    const size_t end = buffer.find('\n', from);
    if (end == std::string_view::npos) return std::nullopt;
    // next is set only when a line end was found; on nullopt the caller's value is left as it was.
    next = end + 1;
    std::string_view line = buffer.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

ParseResult failure(int status) {
    ParseResult r;
    r.status = Status::kError;
    r.errorStatus = status;
    return r;
}

// "HTTP/1.1": the minor version; -1 for another HTTP version, -2 for no
// version at all.
int minorVersionOf(std::string_view text) {
    // Examples: "HTTP/2.0" has the right shape but text[5] is '2', giving -1 and so 505;
    // "HTTP/1.2" also gives -1; "HTTP/1" is 6 bytes, giving -2 and so 400.
    if (text.size() != 8 || text.substr(0, 5) != "HTTP/" || text[6] != '.' ||
        !std::isdigit(static_cast<unsigned char>(text[5])) ||
        !std::isdigit(static_cast<unsigned char>(text[7])))
        return -2;
    if (text[5] != '1' || (text[7] != '0' && text[7] != '1')) return -1;
    return text[7] - '0';
}

// Splits "METHOD SP TARGET SP VERSION" into the request; 0 or an error status.
int parseRequestLine(std::string_view line, HttpRequest& request) {
    const size_t first = line.find(' ');
    // With no first space, second stays npos and the line gets 400. For "GET /a HTTP/1.1": first
    // is 3, second is 6, method "GET", target "/a", version from offset 7.
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) return 400;
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const int minor = minorVersionOf(line.substr(second + 1));
    if (minor == -1) return 505;
    // A third space, as in "GET /a b HTTP/1.1", leaves "b HTTP/1.1" as the version, which fails
    // the size check; a line starting with a space leaves an empty method, which isToken refuses.
    if (minor < 0 || !isToken(method) || !isTarget(target)) return 400;
    request.method = method;
    request.target = target;
    // With no '?', find gives npos and substr takes the whole target.
    request.path = target.substr(0, target.find('?'));
    request.minorVersion = minor;
    // HTTP/1.1 keeps the connection by default and 1.0 closes it, until applyConnectionField
    // revises this.
    request.keepAlive = minor == 1;
    return 0;
}

// "name: value"; 0 or an error status.
int parseField(std::string_view line, HttpRequest& request) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return 400;
    const std::string_view name = line.substr(0, colon);
    // Blanks around the value are trimmed, but a blank before the colon stays in the name and
    // fails isToken.
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    if (!isToken(name) || !isFieldValue(value)) return 400;
    // Repeated names are all kept in order; header() finds the first.
    request.headers.emplace_back(std::string(name), std::string(value));
    return 0;
}

// Every Content-Length field must carry the same decimal number. -1 when the
// fields disagree or are no number; the length otherwise (0 when none).
long long contentLength(const HttpRequest& request, size_t maxBody) {
    std::optional<std::string_view> seen;
    for (const auto& [name, value] : request.headers) {
        if (!equalsIgnoringCase(name, "Content-Length")) continue;
        // The texts are compared as sent, so "5" and "05" disagree and give -1.
        if (seen && *seen != value) return -1;
        seen = value;
    }
    // A field that is present but empty gives -1; no field at all gives 0.
    if (!seen || seen->empty()) return seen ? -1 : 0;
    for (char c : *seen)
        if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
    // More digits than any allowed body has: too large, whatever the number.
    if (seen->size() > 18) return static_cast<long long>(maxBody) + 1;
    long long n = 0;
    // At most 18 digits reach here, so n stays below 10^18, within long long.
    for (char c : *seen) n = n * 10 + (c - '0');
    return n;
}

// Connection: close ends a keep-alive; keep-alive asks for one in HTTP/1.0.
void applyConnectionField(HttpRequest& request) {
    for (const auto& [name, value] : request.headers) {
        if (!equalsIgnoringCase(name, "Connection")) continue;
        std::string_view rest = value;
        // Options are taken in order across every Connection field, so in HTTP/1.0 the later of
        // close and keep-alive decides; in HTTP/1.1 keep-alive changes nothing.
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            const std::string_view option = trimBlanks(rest.substr(0, comma));
            if (equalsIgnoringCase(option, "close")) request.keepAlive = false;
            if (equalsIgnoringCase(option, "keep-alive") && request.minorVersion == 0)
                request.keepAlive = true;
            // With no comma left, rest becomes empty and the loop ends.
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
}

}  // namespace

// A linear scan; the view points into the stored value, so it lasts only as long as the request
// and its headers stay unchanged.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
    for (const auto& [n, value] : headers)
        if (equalsIgnoringCase(n, name)) return std::string_view(value);
    return std::nullopt;
}

ParseResult parseHttpRequest(std::string_view buffer, const HttpLimits& limits) {
    size_t pos = 0;
    // Empty lines before a request are skipped, within the request line's limit.
    while (pos < buffer.size() && (buffer[pos] == '\r' || buffer[pos] == '\n')) ++pos;
    // The skipped line ends count against the request line's limit: with the default 2048, 2049
    // leading CR or LF bytes give 400 before any request line.
    if (pos > limits.maxRequestLine) return failure(400);

    ParseResult result;
    size_t next = 0;
    const std::optional<std::string_view> requestLine = lineAt(buffer, pos, next);
    // No LF yet: incomplete, unless the bytes received already exceed the line limit, which gives
    // 414.
    if (!requestLine) {
        if (buffer.size() - pos > limits.maxRequestLine) return failure(414);
        return result;
    }
    if (requestLine->size() > limits.maxRequestLine) return failure(414);
    if (const int status = parseRequestLine(*requestLine, result.request)) return failure(status);

    // maxHeaderBytes counts the field lines, their line ends and the closing empty line, but not
    // the request line.
    const size_t headersStart = next;
    for (;;) {
        const size_t lineStart = next;
        const std::optional<std::string_view> line = lineAt(buffer, lineStart, next);
        // Without a line end, everything received so far counts, so a field that keeps growing
        // with no LF is refused at 431 before it ends.
        const size_t headerBytes = (line ? next : buffer.size()) - headersStart;
        if (headerBytes > limits.maxHeaderBytes) return failure(431);
        if (!line) return result;
        if (line->empty()) break;
        // Folded lines are obsolete and refused.
        if (line->front() == ' ' || line->front() == '\t') return failure(400);
        // This is checked before the field is parsed, so with the default limit the 65th field
        // gives 431.
        if (result.request.headers.size() >= limits.maxHeaderFields) return failure(431);
        if (const int status = parseField(*line, result.request)) return failure(status);
    }

    HttpRequest& request = result.request;
    // Any Transfer-Encoding field, whatever its value, gives 501, before Content-Length is looked
    // at.
    if (request.header("Transfer-Encoding")) return failure(501);
    // Host is required in HTTP/1.1 only.
    if (request.minorVersion == 1 && !request.header("Host")) return failure(400);
    const long long length = contentLength(request, limits.maxBody);
    if (length < 0) return failure(400);
    // length is not negative here, so the unsigned cast keeps its value; a length of more than 18
    // digits arrives as maxBody + 1 and so gets 413.
    if (static_cast<unsigned long long>(length) > limits.maxBody) return failure(413);
    const auto bodyLength = static_cast<size_t>(length);
    // Body bytes still missing: the result stays kIncomplete, although its request is partly
    // filled.
    if (buffer.size() - next < bodyLength) return result;
    request.body = buffer.substr(next, bodyLength);
    // Connection options are applied only once the request is complete.
    applyConnectionField(request);
    // consumed covers the skipped blank lines, the request line, the headers and the body; any
    // bytes after it start the next request.
    result.consumed = next + bodyLength;
    result.status = Status::kComplete;
    return result;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // Every byte of b is looked at, whatever a holds.
    unsigned difference = a.size() == b.size() ? 0u : 1u;
    for (size_t i = 0; i < b.size(); ++i) {
        // Past the end of a, the byte of b is compared with 0. For a = "ab" and b = "abc",
        // difference starts at 1, so the result is false whatever the bytes are.
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        difference |= x ^ static_cast<unsigned char>(b[i]);
    }
    return difference == 0;
}

// Codes not listed here give "Unknown".
const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Unknown";
    }
}

}  // namespace kora::web
