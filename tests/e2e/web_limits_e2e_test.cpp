// The web surface against clients that would knock it over without the key,
// on the real driver: pipelining that never reads, a request a byte at a
// time, one address holding many half-open connections, a half-closed
// client, wrong keys in bulk, and the finer points of HTTP a client may lean
// on. Each time the driver goes on routing. The figures these runs see
// (memory, the driver thread's wake-ups, route latency) are printed.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/e2e/web_client.h"
#include "tests/e2e/web_rig.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A number from /proc/PID/status or /proc/PID/task/TID/status ("VmRSS:", ...).
long procStatus(const std::string& file, const std::string& field) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    return -1;
}

long rssKb(pid_t pid) {
    return procStatus("/proc/" + std::to_string(pid) + "/status", "VmRSS:");
}

// How often the driver's own thread (the one that routes) has been woken.
long driverThreadWakeups(pid_t pid) {
    const std::string file =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status";
    return procStatus(file, "voluntary_ctxt_switches:") +
           procStatus(file, "nonvoluntary_ctxt_switches:");
}

// The CPU time the driver's own thread has used, in milliseconds (for the
// figures only).
long driverThreadCpuMs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return (utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK);
}

class WebLimits : public WebRig {
  protected:
    // The time from a route NEXUS sends to the router taking it.
    std::chrono::milliseconds routeLatency(int source, int dest) {
        const auto start = Clock::now();
        nexus_->writeLine("RC 5 " + std::to_string(source) + " " + std::to_string(dest) +
                          " ',---' 1");
        EXPECT_TRUE(router_->waitForLine(
            startsWith("ROUTE " + std::to_string(dest) + " " + std::to_string(source))));
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
    std::string get(const std::string& path) const {
        return "GET " + path + " HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " + key_ + "\r\n\r\n";
    }
};

TEST_F(WebLimits, PipeliningClientsThatNeverReadKeepTheDriverSmall) {
    // A sanitizer's quarantine holds freed memory for a while: the driver is
    // measured without it.
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string saved = options ? options : "";
    ::setenv("ASAN_OPTIONS", (saved + ":quarantine_size_mb=0").c_str(), 1);
    startWebDriver();
    ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
    ASSERT_EQ(httpRequest(port_, "GET", "/app.js")->status, 200);
    const long before = rssKb(driver_->pid());
    const auto idle = routeLatency(2, 3);
    std::vector<std::unique_ptr<HttpConnection>> clients;
    for (int i = 0; i < 60; ++i)
        clients.push_back(
            std::make_unique<HttpConnection>(port_, i % 2 ? "127.0.0.1" : "127.0.0.2"));
    std::string burst;
    for (int i = 0; i < 100; ++i) burst += "GET /app.js HTTP/1.1\r\nHost: a\r\n\r\n";
    // Requests go in until nothing more is taken anywhere.
    size_t sent = 0;
    for (auto until = Clock::now() + 3s; Clock::now() < until;) {
        size_t round = 0;
        for (auto& c : clients) round += c->sendSome(burst);
        sent += round;
        if (round == 0) std::this_thread::sleep_for(50ms);
    }
    const long during = rssKb(driver_->pid());
    const auto attacked = routeLatency(4, 5);
    std::printf(
        "[ figures  ] pipelining: %zu KB of requests sent, RSS %ld KB before, %ld KB "
        "during; route latency %lld ms idle, %lld ms under attack\n",
        sent / 1024, before, during, static_cast<long long>(idle.count()),
        static_cast<long long>(attacked.count()));
    EXPECT_LT(during - before, 16 * 1024) << "the driver grew with what it was sent";
    EXPECT_EQ(httpRequest(port_, "GET", "/api/status", key_)->status, 200);
}

TEST_F(WebLimits, ARequestAByteAtATimeIsServedWithoutTheDriversThread) {
    startWebDriver();
    std::string request =
        "GET /api/status HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " + key_ + "\r\n";
    for (int i = 0; request.size() < 8000; ++i)
        request += "X-Filler-" + std::to_string(i) + ": " + std::string(60, 'f') + "\r\n";
    request += "\r\n";
    long trickleCpuMs = 0;
    const auto trickle = [&](const std::string& bytes, std::chrono::microseconds gap) {
        HttpConnection c(port_);
        const long wakeups = driverThreadWakeups(driver_->pid());
        const long cpu = driverThreadCpuMs(driver_->pid());
        for (char byte : bytes) {
            c.sendRaw(std::string(1, byte));
            std::this_thread::sleep_for(gap);
        }
        const std::optional<HttpAnswer> answer = c.readAnswer();
        EXPECT_TRUE(answer && answer->status == 200);
        trickleCpuMs = driverThreadCpuMs(driver_->pid()) - cpu;
        return driverThreadWakeups(driver_->pid()) - wakeups;
    };
    // The same time with the request sent whole at the start, then a byte at a time.
    const long whole = [&] {
        HttpConnection c(port_);
        const long wakeups = driverThreadWakeups(driver_->pid());
        c.sendRaw(request);
        EXPECT_EQ(c.readAnswer()->status, 200);
        std::this_thread::sleep_for(request.size() * 50us);
        return driverThreadWakeups(driver_->pid()) - wakeups;
    }();
    const long byByte = trickle(request, 50us);
    std::printf(
        "[ figures  ] %zu bytes: the driver's thread woke %ld times (%ld ms of CPU) while "
        "they came a byte at a time, %ld times over as long with them whole\n",
        request.size(), byByte, trickleCpuMs, whole);
    EXPECT_LT(byByte, whole + static_cast<long>(request.size()) / 8)
        << "the driver's thread works for every byte";
}

TEST_F(WebLimits, AnotherAddressGetsInWhileOneHoldsManyHalfOpenConnections) {
    startWebDriver();
    std::vector<std::unique_ptr<HttpConnection>> held;
    for (int i = 0; i < 40; ++i) {
        held.push_back(std::make_unique<HttpConnection>(port_, "127.0.0.1"));
        held.back()->sendRaw("GET /api/status HTTP/1.1\r\nHo");
    }
    // Beyond its share the holding address is turned away, another is not.
    EXPECT_TRUE(held.back()->closedByPeer()) << "one address took more than its share";
    HttpConnection other(port_, "127.0.0.2");
    ASSERT_TRUE(other.sendRaw(get("/api/status")));
    const std::optional<HttpAnswer> answer = other.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_LT(routeLatency(6, 7), 5s);
}

TEST_F(WebLimits, AHalfClosedClientGetsItsAnswer) {
    startWebDriver();
    HttpConnection c(port_);
    ASSERT_TRUE(c.sendRaw(get("/api/tallies")));
    ASSERT_TRUE(c.finishSending());
    const std::optional<HttpAnswer> answer = c.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body.front(), '[');
}

TEST_F(WebLimits, WrongKeysGiveOneLinePerAddressNamingIt) {
    startWebDriver();
    for (const char* from : {"127.0.0.1", "127.0.0.2"})
        for (int i = 0; i < 150; ++i) {
            HttpConnection c(port_, from);
            c.sendRaw("GET /api/status HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer wrong-" +
                      std::to_string(i) + "-0123456789abcdef\r\nConnection: close\r\n\r\n");
            ASSERT_EQ(c.readAnswer()->status, 401);
        }
    // A take with the key shows that everything before it was looked at.
    httpRequest(port_, "POST", "/api/route", key_, R"({"source": 2, "destination": 5})");
    ASSERT_TRUE(router_->waitForLine(startsWith("ROUTE 5 2")));
    ASSERT_TRUE(driver_->waitForErrorLine(contains("from 127.0.0.2 with a wrong key")));
    std::vector<std::string> lines;
    for (const std::string& line : driver_->errorLines())
        if (line.find("wrong key") != std::string::npos) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("from 127.0.0.1 with"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("from 127.0.0.2 with"), std::string::npos) << lines[1];
}

struct Exchange {
    const char* what;
    std::string request;
    int status;
    bool body;  // the answer carries its body
};

TEST_F(WebLimits, HeadHostAndExpectAreAnsweredAsHttpSays) {
    startWebDriver();
    const std::string auth = "Authorization: Bearer " + key_ + "\r\n";
    const std::vector<Exchange> cases{
        {"HEAD", "HEAD /api/tallies HTTP/1.1\r\nHost: a\r\n" + auth + "\r\n", 200, false},
        {"HEAD of the page", "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", 200, false},
        {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, true},
    };
    for (const Exchange& e : cases) {
        HttpConnection c(port_);
        ASSERT_TRUE(c.sendRaw(e.request)) << e.what;
        const std::optional<HttpAnswer> answer = c.readAnswer(kDeadline, !e.body);
        ASSERT_TRUE(answer) << e.what;
        EXPECT_EQ(answer->status, e.status) << e.what;
        if (e.body) {
            EXPECT_FALSE(answer->body.empty()) << e.what;
        } else {
            EXPECT_NE(std::stoul(answer->headers.at("content-length")), 0u) << e.what;
        }
        // Nothing follows the head of a HEAD answer.
        if (!e.body) {
            EXPECT_EQ(c.readMore(300ms), "") << e.what;
        }
    }
    // The body is sent once the server says it wants it.
    const std::string body = R"({"source": 9, "destination": 10})";
    HttpConnection c(port_);
    ASSERT_TRUE(c.sendRaw("POST /api/route HTTP/1.1\r\nHost: a\r\n" + auth +
                          "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n"));
    const std::optional<HttpAnswer> goOn = c.readAnswer();
    ASSERT_TRUE(goOn);
    EXPECT_EQ(goOn->status, 100);
    ASSERT_TRUE(c.sendRaw(body));
    const std::optional<HttpAnswer> taken = c.readAnswer();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->status, 202);
    EXPECT_TRUE(router_->waitForLine(startsWith("ROUTE 10 9")));
}

}  // namespace
}  // namespace e2e
