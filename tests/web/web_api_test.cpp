// The web API over a driver of fakes: who may view and control, what the
// answers hold, that control goes through command entry as the panel's
// commands do, and the events a live page is sent.
#include <gtest/gtest.h>

#include "common/json_reader.h"
#include "common/message_numbers.h"
#include "core/panel_controls.h"
#include "tests/support/fakes.h"
#include "web/web_api.h"

namespace kora::web {
namespace {

constexpr const char* kKey = "0123456789abcdef-key";

HttpRequest request(std::string method, std::string path, std::string body = "",
                    std::string authorization = "") {
    HttpRequest r;
    r.method = std::move(method);
    r.target = path;
    r.path = std::move(path);
    r.body = std::move(body);
    r.headers.emplace_back("Host", "a");
    if (!authorization.empty()) r.headers.emplace_back("Authorization", std::move(authorization));
    return r;
}

std::string bearer(const std::string& key = kKey) {
    return "Bearer " + key;
}

class WebApiTest : public ::testing::Test {
  protected:
    WebApiTest() : fx_(5, 8, 8) {
        fx_.state().settings.simulation = 1;
        for (int n = 1; n <= 8; ++n) {
            fx_.link.names[{0, n}] = "Camera " + std::to_string(n);
            fx_.link.names[{1, n}] = "Monitor " + std::to_string(n);
        }
        fx_.state().slots[1].inUse = 1;
        fx_.state().slots[1].protocolId = 1;
        fx_.state().slots[1].comNumber = 3;
        fx_.state().slots[1].portIndex = 0;  // open
        fx_.state().slots[1].minDest = 1;
        fx_.state().slots[1].maxDest = 8;
    }

    WebApi& api(bool openView = false) {
        names_ = std::make_unique<DeviceNames>(fx_.driver);
        names_->load();
        StatusContext context;
        context.started = 1700000000;
        context.targetOf = [](int com) { return "/dev/ttyS" + std::to_string(com - 1); };
        context.nowMs = [this] { return wallMs_; };
        api_ = std::make_unique<WebApi>(fx_.driver, WebAccess{kKey, openView}, context, *names_);
        return *api_;
    }

    HttpResponse answer(const HttpRequest& r) { return api_->handle(r, "192.0.2.1:4000").response; }

    JsonValue json(const HttpResponse& r) {
        std::optional<JsonValue> v = parseJson(r.body);
        EXPECT_TRUE(v) << r.body;
        return v.value_or(JsonValue{});
    }

    test::NamingDriverFixture fx_;
    int64_t wallMs_ = 1700000042500;
    std::unique_ptr<DeviceNames> names_;
    std::unique_ptr<WebApi> api_;
};

TEST_F(WebApiTest, StatusHoldsTheDriversFacts) {
    api();
    fx_.state().deviceName = "Studio Router";
    fx_.state().slots[1].commFailed = 1;
    fx_.state().slots[1].commEventCount = 4;
    fx_.state().slots[1].pollDest = 6;
    fx_.state().revertiveCounter = 12;
    const HttpResponse r = answer(request("GET", "/api/status", "", bearer()));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "application/json");
    const JsonValue v = json(r);
    EXPECT_EQ(v.find("device")->asInt(), 5);
    EXPECT_EQ(v.find("name")->string, "Studio Router");
    EXPECT_EQ(v.find("redundancy")->string, "TxRx");
    EXPECT_TRUE(v.find("registered")->boolean);
    EXPECT_EQ(v.find("revertives")->asInt(), 12);
    const JsonValue* slots = v.find("slots");
    ASSERT_TRUE(slots && slots->array.size() == 1u);
    const JsonValue& slot = slots->array[0];
    EXPECT_EQ(slot.find("protocol")->string, "TVHRCP");
    EXPECT_EQ(slot.find("target")->string, "/dev/ttyS2");
    EXPECT_EQ(slot.find("state")->string, "Fail");
    EXPECT_EQ(slot.find("commEvents")->asInt(), 4);
    EXPECT_EQ(slot.find("pollDestination")->asInt(), 6);
    EXPECT_TRUE(slot.find("secondsSinceReception")->isNull()) << "the router never answered";
}

TEST_F(WebApiTest, TalliesListEveryDestinationWithNameTallyAndLock) {
    fx_.state().tally[2] = 7;
    fx_.state().tally[3] = -1;
    fx_.state().lock[3] = 1;
    api();
    const JsonValue v = json(answer(request("GET", "/api/tallies", "", bearer())));
    ASSERT_EQ(v.array.size(), 8u);
    EXPECT_EQ(v.array[1].find("number")->asInt(), 2);
    EXPECT_EQ(v.array[1].find("name")->string, "Monitor 2");
    EXPECT_EQ(v.array[1].find("tally")->asInt(), 7);
    EXPECT_FALSE(v.array[1].find("locked")->boolean);
    EXPECT_EQ(v.array[2].find("tally")->asInt(), -1);
    EXPECT_TRUE(v.array[2].find("locked")->boolean);
    EXPECT_EQ(v.array[2].find("virtualTally"), nullptr) << "no virtual routing";
    const JsonValue sources = json(answer(request("GET", "/api/sources", "", bearer())));
    ASSERT_EQ(sources.array.size(), 8u);
    EXPECT_EQ(sources.array[7].find("name")->string, "Camera 8");
}

TEST_F(WebApiTest, VirtualDestinationsCarryTheirMarkAndVirtualTally) {
    fx_.state().settings.firstVirtual = 7;
    fx_.state().virtualRoute[7] = 2;
    api();
    const JsonValue v = json(answer(request("GET", "/api/tallies", "", bearer())));
    EXPECT_FALSE(v.array[5].find("virtual")->boolean);
    EXPECT_TRUE(v.array[6].find("virtual")->boolean);
    EXPECT_EQ(v.array[6].find("virtualTally")->asInt(), 2);
}

TEST_F(WebApiTest, ViewingNeedsTheKeyUnlessOpen) {
    api();
    for (const char* path : {"/api/status", "/api/tallies", "/api/sources", "/api/events"}) {
        const HttpResponse r = answer(request("GET", path));
        EXPECT_EQ(r.status, 401) << path;
        EXPECT_EQ(r.headers.at(0).first, "WWW-Authenticate");
        EXPECT_EQ(answer(request("GET", path, "", bearer("wrong-key-wrong-key"))).status, 401);
    }
    EXPECT_EQ(answer(request("GET", "/")).status, 200) << "the page itself is open";
    EXPECT_EQ(answer(request("GET", "/app.js")).contentType, "text/javascript; charset=utf-8");
    api(true);
    EXPECT_EQ(answer(request("GET", "/api/tallies")).status, 200);
    EXPECT_TRUE(api_->handle(request("GET", "/api/events"), "p").eventStream);
}

TEST_F(WebApiTest, ATakeWithTheKeyIsThePanelsCommandThroughCommandEntry) {
    api();
    const HttpResponse r =
        answer(request("POST", "/api/route", R"({"source": 3, "destination": 7})", bearer()));
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(json(r).find("command")->string, "RC 5 3 7 ',---' 0");
    EXPECT_EQ(fx_.state().tally[7], 3) << "the simulated router took it";
    EXPECT_EQ(fx_.state().commandCounter, 1) << "counted by command entry";
    EXPECT_EQ(fx_.link.texts(kMsgPollReply).back(), "RR 005 007 003") << "NEXUS hears it";
}

TEST_F(WebApiTest, SourceZeroParksAndLockTakesItsFlag) {
    fx_.state().settings.parkSource = 6;
    api();
    EXPECT_EQ(
        answer(request("POST", "/api/route", R"({"source":0,"destination":2})", bearer())).status,
        202);
    EXPECT_EQ(fx_.state().tally[2], 6);
    const HttpResponse r =
        answer(request("POST", "/api/lock", R"({"destination": 2, "lock": true})", bearer()));
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(json(r).find("command")->string, "RL 5 2 2 1 0");
    EXPECT_EQ(fx_.state().lock[2], 1);
    EXPECT_EQ(fx_.files.lockSaves, 1);
    answer(request("POST", "/api/route", R"({"source":1,"destination":2})", bearer()));
    EXPECT_EQ(fx_.state().tally[2], 6) << "the driver's lock rule applies";
    answer(request("POST", "/api/lock", R"({"destination": 2, "lock": false})", bearer()));
    EXPECT_EQ(fx_.state().lock[2], 0);
}

TEST_F(WebApiTest, InhibitedCommandsAreHandedOverAndDroppedThere) {
    fx_.state().commandsEnabled = 0;
    api();
    const HttpResponse r =
        answer(request("POST", "/api/route", R"({"source":3,"destination":1})", bearer()));
    EXPECT_EQ(r.status, 202);
    EXPECT_FALSE(json(r).find("commandsEnabled")->boolean);
    EXPECT_EQ(fx_.state().tally[1], 0);
    EXPECT_EQ(fx_.panel.text(kCtlCommandCount), "Inhibit");
}

TEST_F(WebApiTest, NoKeyOrAWrongOneChangesNothing) {
    api(true);
    const std::string body = R"({"source": 3, "destination": 7})";
    for (const std::string& auth :
         {std::string(), bearer("0123456789abcdef-kex"), bearer(std::string(kKey) + "x"),
          std::string("Basic ") + kKey, std::string(kKey), bearer("")}) {
        EXPECT_EQ(answer(request("POST", "/api/route", body, auth)).status, 401) << auth;
        EXPECT_EQ(
            answer(request("POST", "/api/lock", R"({"destination":7,"lock":true})", auth)).status,
            401);
    }
    EXPECT_EQ(fx_.state().tally[7], 0);
    EXPECT_EQ(fx_.state().lock[7], 0);
    EXPECT_EQ(fx_.state().commandCounter, 0);
    EXPECT_GE(fx_.debug.faultCount(LogLevel::kWarning, "wrong key"), 1);
    EXPECT_EQ(answer(request("POST", "/api/route", body, "bearer  " + std::string(kKey))).status,
              202)
        << "the scheme is read in any case";
}

TEST_F(WebApiTest, WithoutAConfiguredKeyNobodyControls) {
    names_ = std::make_unique<DeviceNames>(fx_.driver);
    api_ = std::make_unique<WebApi>(fx_.driver, WebAccess{"", true}, StatusContext{}, *names_);
    EXPECT_EQ(
        answer(request("POST", "/api/route", R"({"source":3,"destination":7})", "Bearer ")).status,
        401);
    EXPECT_EQ(fx_.state().tally[7], 0);
}

struct BodyCase {
    const char* path;
    const char* body;
};

class MalformedBody : public WebApiTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(MalformedBody, Is400AndNoCommand) {
    api();
    const HttpResponse r = answer(request("POST", GetParam().path, GetParam().body, bearer()));
    EXPECT_EQ(r.status, 400) << GetParam().body;
    EXPECT_TRUE(json(r).find("error"));
    EXPECT_EQ(fx_.state().commandCounter, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedBody,
    ::testing::Values(BodyCase{"/api/route", ""}, BodyCase{"/api/route", "source=3&destination=7"},
                      BodyCase{"/api/route", "[3, 7]"}, BodyCase{"/api/route", R"({"source": 3})"},
                      BodyCase{"/api/route", R"({"source": "3", "destination": 7})"},
                      BodyCase{"/api/route", R"({"source": 3.5, "destination": 7})"},
                      BodyCase{"/api/route", R"({"source": 9, "destination": 7})"},
                      BodyCase{"/api/route", R"({"source": -1, "destination": 7})"},
                      BodyCase{"/api/route", R"({"source": 3, "destination": 0})"},
                      BodyCase{"/api/route", R"({"source": 3, "destination": 9})"},
                      BodyCase{"/api/route", R"({"source": 3, "destination": 7)"},
                      BodyCase{"/api/lock", R"({"destination": 7, "lock": 1})"},
                      BodyCase{"/api/lock", R"({"destination": 7})"},
                      BodyCase{"/api/lock", R"({"destination": 99, "lock": true})"}));

TEST_F(WebApiTest, NothingChangesOverGetAndUnknownPathsAre404) {
    api(true);
    const HttpResponse r = answer(request("GET", "/api/route", "", bearer()));
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.headers.at(0), (std::pair<std::string, std::string>{"Allow", "POST"}));
    EXPECT_EQ(answer(request("POST", "/api/status", "", bearer())).status, 405);
    EXPECT_EQ(answer(request("DELETE", "/", "", bearer())).status, 405);
    EXPECT_EQ(answer(request("GET", "/api/routes", "", bearer())).status, 404);
    EXPECT_EQ(answer(request("GET", "/../etc/passwd")).status, 404);
    EXPECT_EQ(fx_.state().commandCounter, 0);
}

// Count of "event: <name>" blocks in a stream text.
int eventCount(const std::string& stream, const std::string& name) {
    int n = 0;
    const std::string marker = "event: " + name + "\n";
    for (size_t at = stream.find(marker); at != std::string::npos; at = stream.find(marker, at + 1))
        ++n;
    return n;
}

TEST_F(WebApiTest, StreamsSendOneEventPerChangedDestination) {
    WebApi& a = api(true);
    const std::string opening = a.streamOpening();
    EXPECT_EQ(eventCount(opening, "status"), 1);
    EXPECT_EQ(eventCount(opening, "sources"), 1);
    EXPECT_EQ(eventCount(opening, "destinations"), 1);
    EXPECT_EQ(a.streamChanges(), "") << "nothing changed since the start";

    fx_.state().tally[4] = 2;
    fx_.state().lock[6] = 1;
    const std::string changes = a.streamChanges();
    EXPECT_EQ(eventCount(changes, "destination"), 2);
    EXPECT_NE(changes.find(R"(data: {"number":4,"name":"Monitor 4","tally":2,)"), std::string::npos)
        << changes;
    EXPECT_EQ(eventCount(changes, "destinations"), 0) << "never the whole table again";
    EXPECT_EQ(a.streamChanges(), "");
    wallMs_ += 5000;
    EXPECT_EQ(a.streamChanges(), "") << "the clock alone changes no fact";

    fx_.state().slots[1].commFailed = 1;
    const std::string status = a.streamChanges();
    EXPECT_EQ(eventCount(status, "status"), 1);
    EXPECT_EQ(eventCount(status, "destination"), 0);
    // Every event is a block of JSON on one data line.
    const size_t data = status.find("data: ");
    const auto event = parseJson(status.substr(data + 6, status.find('\n', data) - data - 6));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->find("updated")->asInt(), 1700000047) << "taken now";
}

TEST_F(WebApiTest, NamesFollowThePanelsListsWhenThereAreAny) {
    fx_.panel.setLines(kCtlSourceList, {"0000: PARK", "0001: Cam A", "0002: Cam B"});
    fx_.panel.setLines(kCtlDestList, {"0001: Out A", "0002v: Out B"});
    fx_.panel.listsCreated = true;
    WebApi& a = api(true);
    EXPECT_EQ(fx_.link.nameQueries, 0) << "the panel has asked NEXUS already";
    EXPECT_EQ(names_->source(2), "Cam B");
    EXPECT_EQ(names_->destination(2), "Out B");
    // An RM command replaces a line; the page hears of it.
    fx_.panel.deleteLine(kCtlDestList, 0);
    fx_.panel.insertLine(kCtlDestList, 0, "0001: Renamed");
    const std::string changes = a.streamChanges();
    EXPECT_EQ(eventCount(changes, "destination"), 1);
    EXPECT_NE(changes.find("\"Renamed\""), std::string::npos);
}

TEST_F(WebApiTest, ASlowNexusLeavesTheRemainingNamesEmpty) {
    fx_.link.onNameQuery = [this] {
        if (fx_.link.nameQueries == 2) fx_.host.advance(1000);
    };
    api(true);
    EXPECT_EQ(fx_.link.nameQueries, 2);
    EXPECT_EQ(names_->destination(2), "Monitor 2");
    EXPECT_EQ(names_->destination(3), "");
    EXPECT_EQ(names_->source(1), "");
}

}  // namespace
}  // namespace kora::web
