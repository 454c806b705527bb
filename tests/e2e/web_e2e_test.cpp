// The driver's web surface from a client, against the real driver with the
// NEXUS stand-in and a simulated router: what it shows, what it pushes, what a
// key lets a client do and what nothing else can; and clients that misbehave.
#include <dirent.h>
#include <sys/stat.h>
#include <cstring>

#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "tests/e2e/web_client.h"
#include "tests/e2e/web_rig.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

std::size_t openDescriptors(pid_t pid) {
    std::size_t n = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

// Connections on the server's side of port (loopback, IPv4) that are not
// yet closed there: every state but listening and TIME_WAIT.
int serverConnections(uint16_t port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the heading
    int n = 0;
    while (std::getline(tcp, line)) {
        unsigned localPort = 0, state = 0;
        char local[64] = {}, remote[64] = {};
        if (std::sscanf(line.c_str(), "%*d: %63s %63s %x", local, remote, &state) != 3) continue;
        const char* colon = std::strchr(local, ':');
        if (colon == nullptr || std::sscanf(colon + 1, "%x", &localPort) != 1) continue;
        if (localPort == port && state != 0x0A && state != 0x06) ++n;
    }
    return n;
}

bool isDestination(const Json& v, int number, int tally) {
    return v.value("number", 0) == number && v.value("tally", -2) == tally;
}

TEST_F(WebRig, StatusAndTalliesAreTheDriversFacts) {
    startWebDriver();
    std::optional<HttpAnswer> status;
    // The slot is OK and has heard its router once the first polls are answered.
    ASSERT_TRUE(eventually([&] {
        status = httpRequest(port_, "GET", "/api/status", key_);
        const Json v = status ? status->json() : Json{};
        return v.contains("slots") && v["slots"].size() == 1 &&
               !v["slots"][0].at("secondsSinceReception").is_null();
    })) << (status ? status->body : "no answer");
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(status->headers["content-type"], "application/json");
    const Json v = status->json();
    EXPECT_EQ(v.at("device").get<int>(), 5);
    EXPECT_EQ(v.at("name").get<std::string>(), "E2E Router");
    EXPECT_EQ(v.at("redundancy").get<std::string>(), "TxRx");
    EXPECT_TRUE(v.at("registered").get<bool>());
    const Json& slot = v.at("slots")[0];
    EXPECT_EQ(slot.at("protocol").get<std::string>(), "TVHRCP");
    EXPECT_EQ(slot.at("target").get<std::string>(), install_.comPort(1));
    EXPECT_EQ(slot.at("state").get<std::string>(), "OK");

    const std::optional<HttpAnswer> tallies = httpRequest(port_, "GET", "/api/tallies", key_);
    ASSERT_TRUE(tallies);
    const Json rows = tallies->json();
    ASSERT_EQ(rows.size(), 16u);
    EXPECT_EQ(rows[3].at("name").get<std::string>(), "Monitor 4") << "names come from NEXUS";
    const std::optional<HttpAnswer> page = httpRequest(port_, "GET", "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<script src=\"/app.js\""), std::string::npos);
    EXPECT_TRUE(driver_->waitForErrorLine(contains("/ (without TLS)"))) << "the start line says so";
}

// Members whose values move on their own, with the clock and the polling:
// the same in kind, not in value.
const std::set<std::string> kMovingMembers = {"updated", "uptimeSeconds", "lastReception",
                                              "secondsSinceReception", "pollDestination"};

// Where b differs from a, one line per place: the members (names and order),
// array lengths, types and, with values, every value that does not move.
void differences(const Json& a, const Json& b, const std::string& at, bool values,
                 std::vector<std::string>& out) {
    if (a.type() != b.type()) {
        out.push_back(at + ": of another type");
        return;
    }
    if (a.is_object()) {
        std::vector<std::string> names, otherNames;
        for (const auto& m : a.items()) names.push_back(m.key());
        for (const auto& m : b.items()) otherNames.push_back(m.key());
        if (names != otherNames) {
            out.push_back(at + ": other members");
            return;
        }
        for (const std::string& name : names)
            differences(a[name], b[name], at + "." + name, values && !kMovingMembers.count(name),
                        out);
    } else if (a.is_array()) {
        if (a.size() != b.size()) {
            out.push_back(at + ": another length");
            return;
        }
        for (size_t i = 0; i < a.size(); ++i)
            differences(a[i], b[i], at + "[" + std::to_string(i) + "]", values, out);
    } else if (values && a != b) {
        out.push_back(at + ": another value");
    }
}

// The status query and the page's API give the same object: the same members
// in the same order, and the same values but for those that move on their own
// once the driver has written its status file after the last change.
TEST_F(WebRig, ApiStatusIsWhatTheStatusQueryPrints) {
    startWebDriver();
    // Nothing until the driver wrote its first status file, after registering.
    const auto query = [this] {
        Process vxr(KORA_VXR_PATH, {"--status", "--json", "5"}, install_.environment());
        if (vxr.waitExit() != 0) return std::string();
        const std::vector<std::string> lines = vxr.outputLines();
        EXPECT_EQ(lines.size(), 1u) << "one JSON object on one line";
        return lines.empty() ? std::string() : lines[0];
    };
    std::string printed, served;
    std::vector<std::string> diff;
    ASSERT_TRUE(eventually([&] {
        printed = query();
        const std::optional<HttpAnswer> answer = httpRequest(port_, "GET", "/api/status", key_);
        served = answer ? answer->body : std::string();
        const std::optional<Json> a = parsed(printed);
        const std::optional<Json> b = parsed(served);
        if (!a || !b || !a->is_object()) return false;
        if (!a->contains("slots") || (*a)["slots"].empty() ||
            (*a)["slots"][0].at("lastReception").is_null())
            return false;  // until the router answered
        diff.clear();
        differences(*a, *b, "status", false, diff);
        EXPECT_TRUE(diff.empty()) << diff.front() << "\n" << printed << "\n" << served;
        if (!diff.empty()) return true;
        differences(*a, *b, "status", true, diff);
        return diff.empty();
    })) << (diff.empty() ? "" : diff.front())
        << "\n"
        << printed << "\n"
        << served;
    EXPECT_EQ(served.back(), '\n') << "a line, as the query prints it";
    const Json status = *parsed(served);
    EXPECT_EQ(status.at("slots")[0].at("state").get<std::string>(), "OK");
    EXPECT_EQ(status.at("mode").get<std::string>(), "router");
}

TEST_F(WebRig, ARouterChangeIsPushedToAConnectedClient) {
    startWebDriver();
    EventStream stream(port_, key_);
    ASSERT_EQ(stream.status(), 200);
    ASSERT_TRUE(stream.waitFor("destinations", [](const Json& v) { return v.size() == 16; }))
        << "a new stream starts with every destination";
    router_->writeLine("set 3 9");
    EXPECT_TRUE(stream.waitFor("destination", [](const Json& v) { return isDestination(v, 3, 9); }))
        << "the change made at the router";
    nexus_->writeLine("RL 5 6 6 1 0");
    EXPECT_TRUE(stream.waitFor("destination", [](const Json& v) {
        return v.at("number").get<int>() == 6 && v.at("locked").get<bool>();
    })) << "a lock set by NEXUS";
}

TEST_F(WebRig, ATakeWithTheKeyReachesTheRouterAndComesBackToNexus) {
    startWebDriver();
    EventStream stream(port_, key_);
    ASSERT_EQ(stream.status(), 200);
    const std::optional<HttpAnswer> take =
        httpRequest(port_, "POST", "/api/route", key_, R"({"source": 7, "destination": 4})");
    ASSERT_TRUE(take);
    EXPECT_EQ(take->status, 202);
    EXPECT_EQ(take->json().at("command").get<std::string>(), "RC 5 7 4 ',---' 0");
    EXPECT_TRUE(router_->waitForLine(startsWith("ROUTE 4 7")));
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(4, 7)));
    EXPECT_TRUE(
        stream.waitFor("destination", [](const Json& v) { return isDestination(v, 4, 7); }));
}

TEST_F(WebRig, WithoutTheKeyOrWithAWrongOneNothingChanges) {
    startWebDriver();
    const auto dest4 = [this] {
        const Json rows = httpRequest(port_, "GET", "/api/tallies", key_)->json();
        return rows.at(3);
    };
    // The router's own tally (its crosspoints start on source 1), once polled.
    ASSERT_TRUE(eventually([&] { return dest4().at("tally").get<int>() == 1; }));
    const std::string body = R"({"source": 7, "destination": 4})";
    for (const std::string& key : {std::string(), std::string("not-the-key-0123456789")}) {
        const std::optional<HttpAnswer> take = httpRequest(port_, "POST", "/api/route", key, body);
        ASSERT_TRUE(take);
        EXPECT_EQ(take->status, 401);
        const std::optional<HttpAnswer> lock =
            httpRequest(port_, "POST", "/api/lock", key, R"({"destination": 4, "lock": true})");
        ASSERT_TRUE(lock);
        EXPECT_EQ(lock->status, 401);
        EXPECT_EQ(httpRequest(port_, "GET", "/api/tallies", key)->status, 401);
    }
    // A key in the URL is no key.
    EXPECT_EQ(httpRequest(port_, "POST", "/api/route?key=" + key_, "", body)->status, 401);
    EXPECT_TRUE(driver_->waitForErrorLine(contains("with a wrong key was refused")));
    // A take that does get through shows that nothing before it did.
    httpRequest(port_, "POST", "/api/route", key_, R"({"source": 2, "destination": 5})");
    ASSERT_TRUE(router_->waitForLine(startsWith("ROUTE 5 2")));
    EXPECT_TRUE(router_->outputMatching(startsWith("ROUTE 4 ")).empty());
    EXPECT_TRUE(nexus_->outputMatching(revertiveOf(4, 7)).empty());
    const Json after = dest4();
    EXPECT_EQ(after.at("tally").get<int>(), 1);
    EXPECT_FALSE(after.at("locked").get<bool>());
}

// What a misbehaving client gets, and that the driver goes on routing meanwhile.
TEST_F(WebRig, HostileClientsAreAnsweredAndBounded) {
    startWebDriver();
    struct Hostile {
        std::string bytes;
        int status;
    };
    const std::vector<Hostile> cases{
        {"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(20000, 'x') + "\r\n\r\n", 431},
        {"GET /" + std::string(5000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 414},
        // A request line of 2049 bytes, one more than is taken.
        {"GET /" + std::string(2035, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 414},
        {"POST /api/route HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n", 413},
        {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
    };
    for (const Hostile& h : cases) {
        HttpConnection c(port_);
        c.sendRaw(h.bytes);
        const std::optional<HttpAnswer> answer = c.readAnswer();
        ASSERT_TRUE(answer) << h.status;
        EXPECT_EQ(answer->status, h.status);
        EXPECT_EQ(answer->headers.at("connection"), "close");
        EXPECT_TRUE(c.closedByPeer()) << h.status;
    }
    // A TLS handshake on the plain port is no request: it is closed unanswered.
    {
        HttpConnection c(port_);
        c.sendRaw("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"s);
        EXPECT_FALSE(c.readAnswer());
        EXPECT_TRUE(c.closedByPeer());
    }
    // One byte less is a request line like any other.
    EXPECT_EQ(httpRequest(port_, "GET", "/" + std::string(2034, 'a'))->status, 404);

    // A client that trickles its request is cut off with 408, while another
    // routes through the same server.
    HttpConnection slow(port_);
    slow.sendRaw("GET /api/status HTTP/1.1\r\nHo");
    const std::optional<HttpAnswer> take =
        httpRequest(port_, "POST", "/api/route", key_, R"({"source": 3, "destination": 2})");
    ASSERT_TRUE(take);
    EXPECT_EQ(take->status, 202);
    EXPECT_TRUE(router_->waitForLine(startsWith("ROUTE 2 3")));
    std::optional<HttpAnswer> cut;
    for (int i = 0; i < 30 && !cut; ++i) {
        slow.sendRaw("s");
        cut = slow.readAnswer(1s);
    }
    ASSERT_TRUE(cut) << "the slow request was never ended";
    EXPECT_EQ(cut->status, 408);
    EXPECT_TRUE(slow.closedByPeer());
}

TEST_F(WebRig, ManyConnectionsFromOneAddressAreTurnedAwayBeyondItsShareAndLeaveNothingBehind) {
    startWebDriver();
    ASSERT_EQ(httpRequest(port_, "GET", "/api/status", key_)->status, 200);
    const std::size_t before = openDescriptors(driver_->pid());
    {
        std::vector<std::unique_ptr<HttpConnection>> many;
        for (int i = 0; i < 100; ++i) many.push_back(std::make_unique<HttpConnection>(port_));
        int answered = 0;
        for (auto& c : many) {
            c->sendRaw("GET /api/status HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " + key_ +
                       "\r\n\r\n");
            if (const std::optional<HttpAnswer> a = c->readAnswer(2s)) {
                EXPECT_EQ(a->status, 200);
                ++answered;
            } else {
                EXPECT_TRUE(c->closedByPeer()) << "neither answered nor turned away";
            }
        }
        // 32 from one address at once; those of this test's earlier requests
        // that the server has not yet seen closed may count among them.
        EXPECT_LE(answered, 32);
        EXPECT_GE(answered, 28);
        // Another address still gets in, and the driver routes meanwhile.
        HttpConnection other(port_, "127.0.0.2");
        other.sendRaw("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
        EXPECT_EQ(other.readAnswer()->status, 200);
        nexus_->writeLine("RC 5 9 8 ',---' 1");
        EXPECT_TRUE(router_->waitForLine(startsWith("ROUTE 8 9")));
    }
    EXPECT_TRUE(eventually([&] { return serverConnections(port_) == 0; }))
        << serverConnections(port_) << " connections left open";
    // The driver's other descriptors (a NEXUS connection on the bus) may stay.
    EXPECT_LE(openDescriptors(driver_->pid()), before + 2);
    EXPECT_EQ(httpRequest(port_, "GET", "/api/status", key_)->status, 200);
}

TEST_F(WebRig, StreamsThatAreNotReadDoNotHoldUpTheDriver) {
    startWebDriver(1024, 1024);  // big tables: every event stream starts with a lot
    // Each stream is answered before the next is opened (so the server
    // counts all sixteen), then never read again.
    std::vector<std::unique_ptr<EventStream>> readers;
    for (int i = 0; i < 16; ++i) {
        readers.push_back(std::make_unique<EventStream>(port_, key_));
        ASSERT_EQ(readers.back()->status(), 200) << "stream " << i;
    }
    // The seventeenth stream is one too many.
    EventStream extra(port_, key_);
    EXPECT_EQ(extra.status(), 503);
    // The router changes everything while nobody reads.
    router_->writeLine("flood 5000");
    EXPECT_TRUE(router_->waitForLine(startsWith("FLOOD done"), 60s));
    nexus_->writeLine("RC 5 9 8 ',---' 1");
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(8, 9), 60s)) << "the driver kept up";
}

}  // namespace
}  // namespace e2e
