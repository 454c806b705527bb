// The request parser: what a complete request gives, what waits for more
// bytes, and the status each kind of bad request is answered with.
#include <gtest/gtest.h>

#include "web/http_request.h"

namespace kora::web {
namespace {

using Status = ParseResult::Status;

// The Content-Length of 31 is the body's exact size: {"source": 3, "destination": 4} is 31
// characters, so the request ends at its last brace.
constexpr std::string_view kPost =
    "POST /api/route?x=1 HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer k\r\n"
    "Content-Length: 31\r\n\r\n{\"source\": 3, \"destination\": 4}";

TEST(HttpRequest, ACompleteRequestGivesItsPartsAndLength) {
    // A second request follows the first in the buffer; consumed must stop at kPost's end so the
    // remainder parses as a request of its own.
    const std::string twice = std::string(kPost) + "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    const ParseResult r = parseHttpRequest(twice);
    ASSERT_EQ(r.status, Status::kComplete);
    EXPECT_EQ(r.consumed, kPost.size()) << "a pipelined request is left in the buffer";
    EXPECT_EQ(r.request.method, "POST");
    EXPECT_EQ(r.request.target, "/api/route?x=1");
    EXPECT_EQ(r.request.path, "/api/route");
    EXPECT_EQ(r.request.body, "{\"source\": 3, \"destination\": 4}");
    EXPECT_EQ(r.request.header("authorization"), "Bearer k") << "names match in any case";
    EXPECT_TRUE(r.request.keepAlive);
    const ParseResult next = parseHttpRequest(std::string_view(twice).substr(r.consumed));
    ASSERT_EQ(next.status, Status::kComplete);
    EXPECT_EQ(next.request.path, "/");
}

TEST(HttpRequest, EveryShorterPrefixWaitsForMore) {
    // Every cut from the empty string up to one byte short, body included, must ask for more
    // rather than fail or complete.
    for (size_t n = 0; n < kPost.size(); ++n)
        EXPECT_EQ(parseHttpRequest(kPost.substr(0, n)).status, Status::kIncomplete) << n;
}

TEST(HttpRequest, BareLineFeedsAndLeadingEmptyLinesAreTaken) {
    // Leading empty lines are skipped, bare line feeds end lines, and the value "  y " is trimmed
    // to "y".
    const ParseResult r = parseHttpRequest("\r\n\nGET /api/status HTTP/1.0\nX:  y \n\n");
    ASSERT_EQ(r.status, Status::kComplete);
    EXPECT_EQ(r.request.header("x"), "y");
    EXPECT_FALSE(r.request.keepAlive) << "HTTP/1.0 closes unless asked";
}

struct KeepAliveCase {
    const char* request;
    bool keepAlive;
};

class KeepAlive : public ::testing::TestWithParam<KeepAliveCase> {};

TEST_P(KeepAlive, FollowsVersionAndConnectionField) {
    const ParseResult r = parseHttpRequest(GetParam().request);
    ASSERT_EQ(r.status, Status::kComplete);
    EXPECT_EQ(r.request.keepAlive, GetParam().keepAlive);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeepAlive,
    ::testing::Values(
        KeepAliveCase{"GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
        KeepAliveCase{"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", false},
        KeepAliveCase{"GET / HTTP/1.1\r\nHost: a\r\nConnection: te, Close\r\n\r\n", false},
        KeepAliveCase{"GET / HTTP/1.0\r\n\r\n", false},
        KeepAliveCase{"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true}));

struct BadCase {
    std::string request;
    int status;
};

class BadRequest : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadRequest, IsAnsweredWithItsStatus) {
    // Small limits keep each over-limit case short: 64 bytes of request line, 128 of header, 4
    // fields, 16 of body.
    HttpLimits limits;
    limits.maxRequestLine = 64;
    limits.maxHeaderBytes = 128;
    limits.maxHeaderFields = 4;
    limits.maxBody = 16;
    // Every case must fail with kError and carry its HTTP status in errorStatus.
    const ParseResult r = parseHttpRequest(GetParam().request, limits);
    EXPECT_EQ(r.status, Status::kError);
    EXPECT_EQ(r.errorStatus, GetParam().status);
}

// Each limit case steps just past its limit: a Content-Length of 17 against maxBody 16 gives 413,
// as does one too large for a 64-bit integer; a request line past 64 bytes gives 414 even before
// its line end; five fields against four give 431 although Host is missing; the 66 leading line
// feeds, more than 64, are answered 400.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadRequest,
    ::testing::Values(
        BadCase{"GET /\r\n\r\n", 400},                              // no version
        BadCase{"GET  / HTTP/1.1\r\nHost: a\r\n\r\n", 400},         // two spaces
        BadCase{"GET http://x/ HTTP/1.1\r\nHost: a\r\n\r\n", 400},  // not a path
        BadCase{"G(T / HTTP/1.1\r\nHost: a\r\n\r\n", 400},          // method no token
        BadCase{"GET /\x01 HTTP/1.1\r\nHost: a\r\n\r\n", 400},      // control in target
        BadCase{"GET / HTTP/1.1\r\n\r\n", 400},                     // 1.1 without Host
        BadCase{"GET / HTTP/1.1\r\nHost a\r\n\r\n", 400},           // no colon
        BadCase{"GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},         // blank before colon
        BadCase{"GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", 400},    // folded line
        BadCase{"GET / HTTP/1.1\r\nHost: a\x01\r\n\r\n", 400},      // control in value
        BadCase{"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n", 400},
        BadCase{"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400},
        BadCase{"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n",
                400},
        BadCase{std::string(66, '\n') + "GET / HTTP/1.1\r\n", 400},  // endless empty lines
        BadCase{"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 17\r\n\r\n", 413},
        BadCase{"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999999\r\n\r\n",
                413},
        BadCase{"GET /" + std::string(80, 'a') + " HTTP/1.1\r\n", 414},
        BadCase{"GET /" + std::string(80, 'a'), 414},  // no line end yet, already too long
        BadCase{"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n", 431},
        BadCase{"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(130, 'x'), 431},
        BadCase{"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
        BadCase{"GET / HTTP/2.0\r\n\r\n", 505}));

TEST(HttpRequest, KeysCompareWholly) {
    // A match needs equal length and equal bytes: a prefix, a longer string, an empty string and
    // one with an embedded NUL, sized 6 by its string_view, all fail.
    EXPECT_TRUE(constantTimeEquals("abcdef", "abcdef"));
    EXPECT_FALSE(constantTimeEquals("abcdeg", "abcdef"));
    EXPECT_FALSE(constantTimeEquals("abcde", "abcdef")) << "a prefix is not the key";
    EXPECT_FALSE(constantTimeEquals("abcdefg", "abcdef"));
    EXPECT_FALSE(constantTimeEquals("", "abcdef"));
    EXPECT_FALSE(constantTimeEquals(std::string_view("abc\0ef", 6), "abc"));
}

}  // namespace
}  // namespace kora::web
