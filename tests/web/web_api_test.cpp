// The web API over a driver of fakes, through the door between the threads:
// who may view and control, what the answers hold, that control goes
// through command entry as the panel's commands do, and the events a live
// page is sent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/message_numbers.h"
#include "core/panel_controls.h"
#include "tests/support/fake_view.h"
#include "tests/support/fakes.h"
#include "web/door_keeper.h"
#include "web/view_door.h"
#include "web/web_api.h"

namespace kora::web {
namespace {

// Twenty characters; the wrong keys below differ from it in the last character or by one added
// character.
constexpr const char* kKey = "0123456789abcdef-key";

using Json = nlohmann::ordered_json;

// Every request carries Host; Authorization is added only when non-empty, so an empty argument
// sends no header at all, unlike bearer("") which sends "Bearer ".
HttpRequest request(std::string method, std::string path, std::string body = "",
                    std::string authorization = "") {
    HttpRequest r;
    r.method = std::move(method);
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
    // The tests read this fixture as device 5 with eight sources and eight destinations;
    // simulation lets a take show in the fake state's tally.
    WebApiTest() : fx_(5, 8, 8) {
        fx_.state().settings.simulation = 1;
        // Names are keyed {0, n} for source n and {1, n} for destination n, as /api/sources and
        // /api/tallies show them.
        for (int n = 1; n <= 8; ++n) {
            fx_.link.names[{0, n}] = "Camera " + std::to_string(n);
            fx_.link.names[{1, n}] = "Monitor " + std::to_string(n);
        }
        // Slot 1 is the only slot in use: protocolId 1 shows as TVHRCP and comNumber 3 as
        // /dev/ttyS2 through targetOf's com - 1.
        fx_.state().slots[1].inUse = 1;
        fx_.state().slots[1].protocolId = 1;
        fx_.state().slots[1].comNumber = 3;
        fx_.state().slots[1].portIndex = 0;  // open
        fx_.state().slots[1].minDest = 1;
        fx_.state().slots[1].maxDest = 8;
    }

    // The driver's side of the door (names loaded, the first snapshot
    // published) and the API over it.
    WebApi& api(bool openView = false, std::string key = kKey) {
        // Each call builds a fresh keeper and API, dropping the old ones, so a test calls api()
        // again after changing a setting or the access mode.
        StatusContext context;
        context.started = 1700000000;
        context.targetOf = [](int com) { return "/dev/ttyS" + std::to_string(com - 1); };
        // The wall clock reads wallMs_, so a test moves time by changing that member.
        context.nowMs = [this] { return wallMs_; };
        keeper_ = std::make_unique<DoorKeeper>(*view_, door_, context);
        door_.onEvents([this](const std::string& events) { collected_ += events; });
        api_ = std::make_unique<WebApi>(WebAccess{std::move(key), openView}, context.nowMs);
        return *api_;
    }

    // The request as the web's thread takes it, over the snapshot of now; its
    // commands then run on the driver's side.
    ApiAnswer handle(const HttpRequest& r) {
        // serve(true) makes the keeper look at the driver even with no stream open, so the
        // snapshot holds changes made straight to fx_.state(); a bare serve() then runs the handed
        // commands on the driver's side before the answer is read.
        keeper_->serve(true);
        ApiAnswer a = api_->handle(r, door_.snapshot());
        if (!a.commands.empty()) {
            EXPECT_TRUE(door_.hand(a.commands));
            keeper_->serve();
        }
        return a;
    }
    HttpResponse answer(const HttpRequest& r) { return handle(r).response; }
    // The events the driver's side publishes at its next look.
    std::string changes() {
        // Clearing first leaves only what this one look publishes.
        collected_.clear();
        keeper_->serve(true);
        return collected_;
    }

    Json json(const HttpResponse& r) {
        // Parsing without exceptions yields a discarded value on bad text, which fails the test
        // with the content shown.
        Json v = Json::parse(r.content(), nullptr, false);
        EXPECT_FALSE(v.is_discarded()) << r.content();
        return v;
    }

    // Declaration order matters: view_ is built from fx_.driver, and keeper_ and api_ are
    // destroyed before door_ and view_, which the keeper was given.
    test::NamingDriverFixture fx_;
    std::unique_ptr<DriverView> view_ = makeDriverView(fx_.driver);
    int64_t wallMs_ = 1700000042500;
    ViewDoor door_{nullptr};
    std::unique_ptr<DoorKeeper> keeper_;
    std::unique_ptr<WebApi> api_;
    std::string collected_;
};

TEST_F(WebApiTest, StatusHoldsTheDriversFacts) {
    api();
    fx_.state().deviceName = "Studio Router";
    fx_.state().slots[1].commFailed = 1;
    fx_.state().slots[1].commEventCount = 4;
    fx_.state().slots[1].pollDest = 6;
    fx_.state().revertiveCounter = 12;
    // These facts are set after api(); handle's serve(true) brings them into the snapshot the
    // answer is built from.
    const HttpResponse r = answer(request("GET", "/api/status", "", bearer()));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "application/json");
    const Json v = json(r);
    EXPECT_EQ(v.at("device").get<int>(), 5);
    EXPECT_EQ(v.at("name").get<std::string>(), "Studio Router");
    EXPECT_EQ(v.at("redundancy").get<std::string>(), "TxRx");
    EXPECT_TRUE(v.at("registered").get<bool>());
    EXPECT_EQ(v.at("revertives").get<int>(), 12);
    ASSERT_EQ(v.at("slots").size(), 1u);
    const Json& slot = v.at("slots")[0];
    EXPECT_EQ(slot.at("protocol").get<std::string>(), "TVHRCP");
    EXPECT_EQ(slot.at("target").get<std::string>(), "/dev/ttyS2");
    EXPECT_EQ(slot.at("state").get<std::string>(), "Fail");
    EXPECT_EQ(slot.at("commEvents").get<int>(), 4);
    EXPECT_EQ(slot.at("pollDestination").get<int>(), 6);
    EXPECT_TRUE(slot.at("secondsSinceReception").is_null()) << "the router never answered";
}

TEST_F(WebApiTest, TalliesListEveryDestinationWithNameTallyAndLock) {
    // tally and lock are indexed by destination number while the answer lists destinations from 1
    // in order, so tally[2] is v[1] and lock[3] is v[2].
    fx_.state().tally[2] = 7;
    fx_.state().tally[3] = -1;
    fx_.state().lock[3] = 1;
    api();
    const Json v = json(answer(request("GET", "/api/tallies", "", bearer())));
    ASSERT_EQ(v.size(), 8u);
    EXPECT_EQ(v[1].at("number").get<int>(), 2);
    EXPECT_EQ(v[1].at("name").get<std::string>(), "Monitor 2");
    EXPECT_EQ(v[1].at("tally").get<int>(), 7);
    EXPECT_FALSE(v[1].at("locked").get<bool>());
    EXPECT_EQ(v[2].at("tally").get<int>(), -1);
    EXPECT_TRUE(v[2].at("locked").get<bool>());
    EXPECT_FALSE(v[2].contains("virtualTally")) << "no virtual routing";
    const Json sources = json(answer(request("GET", "/api/sources", "", bearer())));
    ASSERT_EQ(sources.size(), 8u);
    EXPECT_EQ(sources[7].at("name").get<std::string>(), "Camera 8");
}

// Scripts read the API: each answer's members, their order and types are
// as they were.
TEST_F(WebApiTest, AnswersKeepTheirMembersTheirOrderAndTypes) {
    fx_.state().tally[2] = 7;
    fx_.state().lock[3] = 1;
    api();
    // Json is ordered_json, so dump() keeps the answer's member order and the string comparison
    // checks order as well as values.
    EXPECT_EQ(json(answer(request("GET", "/api/tallies", "", bearer())))[1].dump(),
              R"({"number":2,"name":"Monitor 2","tally":7,"locked":false,"virtual":false})");
    EXPECT_EQ(json(answer(request("GET", "/api/sources", "", bearer())))[0].dump(),
              R"({"number":1,"name":"Camera 1","virtual":false})");
    // This route to destination 7 is also what gives destination 7 its tally 3 in the last
    // comparison.
    EXPECT_EQ(answer(request("POST", "/api/route", R"({"source": 3, "destination": 7})", bearer()))
                  .content(),
              R"({"command":"RC 5 3 7 ',---' 0","commandsEnabled":true})");
    // An unknown path is answered not found even without a key.
    EXPECT_EQ(answer(request("GET", "/api/nothing")).content(), R"({"error":"not found"})");
    // With destinations from 7 on virtual and api() rebuilt, destination 7 gains virtualTally, the
    // member absent while no destination is virtual.
    fx_.state().settings.firstVirtual = 7;
    api();
    EXPECT_EQ(json(answer(request("GET", "/api/tallies", "", bearer())))[6].dump(),
              R"({"number":7,"name":"Monitor 7","tally":3,"locked":false,"virtual":true,)"
              R"("virtualTally":0})");
}

TEST_F(WebApiTest, VirtualDestinationsCarryTheirMarkAndVirtualTally) {
    fx_.state().settings.firstVirtual = 7;
    // virtualRoute is indexed by destination number, so it becomes virtualTally of v[6],
    // destination 7; v[5], destination 6, lies below firstVirtual.
    fx_.state().virtualRoute[7] = 2;
    api();
    const Json v = json(answer(request("GET", "/api/tallies", "", bearer())));
    EXPECT_FALSE(v[5].at("virtual").get<bool>());
    EXPECT_TRUE(v[6].at("virtual").get<bool>());
    EXPECT_EQ(v[6].at("virtualTally").get<int>(), 2);
}

TEST_F(WebApiTest, ViewingNeedsTheKeyUnlessOpen) {
    api();
    // Every view path refuses both a missing and a wrong key with 401 and a WWW-Authenticate
    // header first.
    for (const char* path : {"/api/status", "/api/tallies", "/api/sources", "/api/events"}) {
        const HttpResponse r = answer(request("GET", path));
        EXPECT_EQ(r.status, 401) << path;
        EXPECT_EQ(r.headers.at(0).first, "WWW-Authenticate");
        EXPECT_EQ(answer(request("GET", path, "", bearer("wrong-key-wrong-key"))).status, 401);
    }
    // The page and its script are served without a key; api(true) opens viewing, and then the
    // events path answers as a stream.
    EXPECT_EQ(answer(request("GET", "/")).status, 200) << "the page itself is open";
    EXPECT_EQ(answer(request("GET", "/app.js")).contentType, "text/javascript; charset=utf-8");
    api(true);
    EXPECT_EQ(answer(request("GET", "/api/tallies")).status, 200);
    EXPECT_TRUE(handle(request("GET", "/api/events")).eventStream);
}

TEST_F(WebApiTest, ATakeWithTheKeyIsThePanelsCommandThroughCommandEntry) {
    api();
    const HttpResponse r =
        answer(request("POST", "/api/route", R"({"source": 3, "destination": 7})", bearer()));
    // A take is answered 202 with the command text; the tally, the command counter and the poll
    // reply to NEXUS show it went through command entry.
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(json(r).at("command").get<std::string>(), "RC 5 3 7 ',---' 0");
    EXPECT_EQ(fx_.state().tally[7], 3) << "the simulated router took it";
    EXPECT_EQ(fx_.state().commandCounter, 1) << "counted by command entry";
    // The reply gives device, destination and source as three digits each: destination 7 from
    // source 3 becomes "RR 005 007 003".
    EXPECT_EQ(fx_.link.texts(kMsgPollReply).back(), "RR 005 007 003") << "NEXUS hears it";
}

TEST_F(WebApiTest, SourceZeroParksAndLockTakesItsFlag) {
    // Source 0 in a route stands for parkSource, so destination 2 takes source 6.
    fx_.state().settings.parkSource = 6;
    api();
    EXPECT_EQ(
        answer(request("POST", "/api/route", R"({"source":0,"destination":2})", bearer())).status,
        202);
    EXPECT_EQ(fx_.state().tally[2], 6);
    const HttpResponse r =
        answer(request("POST", "/api/lock", R"({"destination": 2, "lock": true})", bearer()));
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(json(r).at("command").get<std::string>(), "RL 5 2 2 1 0");
    EXPECT_EQ(fx_.state().lock[2], 1);
    // Setting the lock saves the lock state once through the files fake.
    EXPECT_EQ(fx_.files.lockSaves, 1);
    answer(request("POST", "/api/route", R"({"source":1,"destination":2})", bearer()));
    EXPECT_EQ(fx_.state().tally[2], 6) << "the driver's lock rule applies";
    answer(request("POST", "/api/lock", R"({"destination": 2, "lock": false})", bearer()));
    EXPECT_EQ(fx_.state().lock[2], 0);
}

TEST_F(WebApiTest, InhibitedCommandsAreHandedOverAndDroppedThere) {
    // With commands inhibited the API still hands the take over and answers 202 with
    // commandsEnabled false; command entry drops it, and the panel's command count shows Inhibit.
    fx_.state().commandsEnabled = 0;
    api();
    const HttpResponse r =
        answer(request("POST", "/api/route", R"({"source":3,"destination":1})", bearer()));
    EXPECT_EQ(r.status, 202);
    EXPECT_FALSE(json(r).at("commandsEnabled").get<bool>());
    EXPECT_EQ(fx_.state().tally[1], 0);
    EXPECT_EQ(fx_.panel.text(kCtlCommandCount), "Inhibit");
}

TEST_F(WebApiTest, NoKeyOrAWrongOneChangesNothing) {
    // Viewing is open here, yet control still needs the exact key: none, one off in the last
    // character, the key plus a character, the Basic scheme, the bare key and an empty bearer key
    // are all refused.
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
    // wrongKey is set for an offered key that does not match, and not for a request that offers
    // none.
    EXPECT_TRUE(
        handle(request("POST", "/api/route", body, bearer("0123456789abcdef-kex"))).wrongKey)
        << "a wrong key is told, to be logged";
    EXPECT_FALSE(handle(request("POST", "/api/route", body)).wrongKey) << "no key is no wrong key";
    // Lowercase "bearer" followed by two spaces still matches the key.
    EXPECT_EQ(answer(request("POST", "/api/route", body, "bearer  " + std::string(kKey))).status,
              202)
        << "the scheme is read in any case";
}

TEST_F(WebApiTest, WithoutAConfiguredKeyNobodyControls) {
    // An empty configured key grants no control, even to a request whose bearer key is empty too.
    api(true, "");
    EXPECT_EQ(
        answer(request("POST", "/api/route", R"({"source":3,"destination":7})", "Bearer ")).status,
        401);
    EXPECT_EQ(fx_.state().tally[7], 0);
}

struct BodyCase {
    const char* path;
    const char* body;
};

// Combines the fixture with a parameter, so each body runs against a driver of its own.
class MalformedBody : public WebApiTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(MalformedBody, Is400AndNoCommand) {
    api();
    const HttpResponse r = answer(request("POST", GetParam().path, GetParam().body, bearer()));
    EXPECT_EQ(r.status, 400) << GetParam().body;
    EXPECT_TRUE(json(r).contains("error"));
    EXPECT_EQ(fx_.state().commandCounter, 0);
}

// Bodies that are no JSON object, lack a member, give the wrong type or a fraction, or name a
// source outside 0 to 8 or a destination outside 1 to 8; lock must be a boolean.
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

TEST_F(WebApiTest, ASalvoHandsEveryRouteOverInOrder) {
    // The three takes run in the order sent, so destination 7 ends on source 5 and the poll
    // replies come in that order; the answer counts the routes.
    api();
    const HttpResponse r = answer(request(
        "POST", "/api/routes",
        R"([{"source": 3, "destination": 7}, {"source": 4, "destination": 2}, {"source": 5, "destination": 7}])",
        bearer()));
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.content(), R"({"count":3,"commandsEnabled":true})");
    EXPECT_EQ(fx_.state().tally[7], 5) << "the last route to a destination is the one that stays";
    EXPECT_EQ(fx_.state().commandCounter, 3);
    EXPECT_EQ(fx_.state().tally[2], 4);
    EXPECT_EQ(fx_.link.texts(kMsgPollReply),
              (std::vector<std::string>{"RR 005 007 003", "RR 005 002 004", "RR 005 007 005"}));
}

TEST_F(WebApiTest, ASalvoWithOneBadEntrySendsNothing) {
    api();
    // A bad destination, a string source, a non-object entry, an object instead of an array, an
    // empty array and unclosed JSON each make 400.
    const char* const bodies[] = {
        R"([{"source": 3, "destination": 7}, {"source": 3, "destination": 99}])",
        R"([{"source": 3, "destination": 7}, {"source": "3", "destination": 1}])",
        R"([{"source": 3, "destination": 7}, [3, 1]])",
        R"({"source": 3, "destination": 7})",
        R"([])",
        R"([{"source": 3, "destination": 7},)",
    };
    for (const char* body : bodies) {
        const HttpResponse r = answer(request("POST", "/api/routes", body, bearer()));
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_TRUE(json(r).contains("error")) << body;
    }
    // Entries are counted from 1, so the bad second entry is named route 2.
    EXPECT_NE(answer(request("POST", "/api/routes", bodies[0], bearer())).content().find("route 2"),
              std::string::npos)
        << "the error names the entry";
    // No entry of any bad salvo ran, not even the valid first ones.
    EXPECT_EQ(fx_.state().commandCounter, 0);
    EXPECT_EQ(fx_.state().tally[7], 0);
    // A valid salvo without a key is refused with 401.
    EXPECT_EQ(answer(request("POST", "/api/routes", R"([{"source": 3, "destination": 7}])")).status,
              401);
}

TEST_F(WebApiTest, MetricsAreTheTextfilesFiguresBehindTheKey) {
    fx_.state().revertiveCounter = 12;
    api();
    // Metrics need the key while viewing is closed and are open once it is.
    EXPECT_EQ(answer(request("GET", "/metrics")).status, 401);
    const HttpResponse r = answer(request("GET", "/metrics", "", bearer()));
    EXPECT_EQ(r.status, 200);
    // The type is the Prometheus text exposition format, version 0.0.4.
    EXPECT_EQ(r.contentType, "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(r.content().find("vxr_revertives_total{device=\"5\"} 12\n"), std::string::npos)
        << r.content();
    EXPECT_NE(r.content().find("vxr_port_up{device=\"5\",slot=\"1\""), std::string::npos);
    api(true);
    EXPECT_EQ(answer(request("GET", "/metrics")).status, 200) << "open when viewing is";
}

TEST_F(WebApiTest, NothingChangesOverGetAndUnknownPathsAre404) {
    api(true);
    // Known paths answer 405 to the wrong method, naming the allowed one in an Allow header;
    // unknown paths, a parent-directory path among them, answer 404.
    const HttpResponse r = answer(request("GET", "/api/route", "", bearer()));
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.headers.at(0), (std::pair<std::string, std::string>{"Allow", "POST"}));
    EXPECT_EQ(answer(request("POST", "/api/status", "", bearer())).status, 405);
    EXPECT_EQ(answer(request("DELETE", "/", "", bearer())).status, 405);
    EXPECT_EQ(answer(request("GET", "/api/routes", "", bearer())).status, 405);
    EXPECT_EQ(answer(request("GET", "/api/nothing", "", bearer())).status, 404);
    EXPECT_EQ(answer(request("GET", "/../etc/passwd")).status, 404);
    EXPECT_EQ(fx_.state().commandCounter, 0);
}

// Count of "event: <name>" blocks in a stream text.
int eventCount(const std::string& stream, const std::string& name) {
    int n = 0;
    // The marker ends with a line feed, so counting "destination" does not also count the
    // "destinations" blocks.
    const std::string marker = "event: " + name + "\n";
    // Each search starts one past the last match, so every occurrence is counted once.
    for (size_t at = stream.find(marker); at != std::string::npos; at = stream.find(marker, at + 1))
        ++n;
    return n;
}

TEST_F(WebApiTest, StreamsSendOneEventPerChangedDestination) {
    api(true);
    // The opening a new stream gets holds one status, one sources and one destinations block,
    // built from the current snapshot.
    const std::string opening = streamOpening(*door_.snapshot(), api_->nowSeconds());
    EXPECT_EQ(eventCount(opening, "status"), 1);
    EXPECT_EQ(eventCount(opening, "sources"), 1);
    EXPECT_EQ(eventCount(opening, "destinations"), 1);
    EXPECT_EQ(changes(), "") << "nothing changed since the start";

    // A tally and a lock on two destinations give one destination event each, never the whole
    // table again.
    fx_.state().tally[4] = 2;
    fx_.state().lock[6] = 1;
    const std::string changed = changes();
    EXPECT_EQ(eventCount(changed, "destination"), 2);
    EXPECT_NE(changed.find(R"(data: {"number":4,"name":"Monitor 4","tally":2,)"), std::string::npos)
        << changed;
    EXPECT_EQ(eventCount(changed, "destinations"), 0) << "never the whole table again";
    EXPECT_EQ(changes(), "");
    // 5000 ms later nothing is published, yet the next status event's updated value is
    // 1700000047500 ms cut to seconds, 1700000047.
    wallMs_ += 5000;
    EXPECT_EQ(changes(), "") << "the clock alone changes no fact";

    fx_.state().slots[1].commFailed = 1;
    const std::string status = changes();
    EXPECT_EQ(eventCount(status, "status"), 1);
    EXPECT_EQ(eventCount(status, "destination"), 0);
    // Every event is a block of JSON on one data line.
    const size_t data = status.find("data: ");
    // The data line runs from after "data: ", six characters, to the next line feed.
    const Json event =
        Json::parse(status.substr(data + 6, status.find('\n', data) - data - 6), nullptr, false);
    ASSERT_TRUE(event.is_object());
    EXPECT_EQ(event.at("updated").get<int64_t>(), 1700000047) << "taken now";
}

TEST_F(WebApiTest, NothingIsLookedAtUnlessSomebodyAsks) {
    api(true);
    fx_.state().tally[4] = 2;
    // A bare serve() with no stream open and no snapshot asked for publishes nothing; once streams
    // are open, each serve() looks.
    keeper_->serve();
    EXPECT_EQ(collected_, "") << "no reader waits, no stream is open";
    door_.setStreamsOpen(true);
    keeper_->serve();
    EXPECT_EQ(eventCount(collected_, "destination"), 1) << "with a stream open, every turn looks";
}

TEST_F(WebApiTest, NamesFollowThePanelsListsWhenThereAreAny) {
    // Names come from the panel's list lines by their number: source 0002 "Cam B" lands at
    // sources[1], and the v mark on destination 0002 stays out of its name.
    fx_.panel.setLines(kCtlSourceList, {"0000: PARK", "0001: Cam A", "0002: Cam B"});
    fx_.panel.setLines(kCtlDestList, {"0001: Out A", "0002v: Out B"});
    fx_.panel.listsCreated = true;
    api(true);
    EXPECT_EQ(fx_.link.nameQueries, 0) << "the panel has asked NEXUS already";
    EXPECT_EQ(json(answer(request("GET", "/api/sources")))[1].at("name"), "Cam B");
    EXPECT_EQ(json(answer(request("GET", "/api/tallies")))[1].at("name"), "Out B");
    // An RM command replaces a line; the page hears of it.
    fx_.panel.deleteLine(kCtlDestList, 0);
    fx_.panel.insertLine(kCtlDestList, 0, "0001: Renamed");
    const std::string changed = changes();
    EXPECT_EQ(eventCount(changed, "destination"), 1);
    EXPECT_NE(changed.find("\"Renamed\""), std::string::npos);
}

TEST_F(WebApiTest, ASlowNexusLeavesTheRemainingNamesEmpty) {
    // At the second name query the fake host's clock moves 1000 on, and loading stops after two
    // queries: destination 2 is named while destination 3 and source 1 stay empty.
    fx_.link.onNameQuery = [this] {
        if (fx_.link.nameQueries == 2) fx_.host.advance(1000);
    };
    api(true);
    EXPECT_EQ(fx_.link.nameQueries, 2);
    const Json tallies = json(answer(request("GET", "/api/tallies")));
    EXPECT_EQ(tallies[1].at("name"), "Monitor 2");
    EXPECT_EQ(tallies[2].at("name"), "");
    EXPECT_EQ(json(answer(request("GET", "/api/sources")))[0].at("name"), "");
}

// Over a view alone: a destination the view tells of is sent when it really
// changed, the sources when the names did.
TEST(ViewPublisherOverAView, SendsWhatTheViewToldOfAndChanged) {
    // Four sources and four destinations; rows[1] is destination 2.
    test::FakeDriverView view(4, 4);
    {
        ViewPublisher publisher(view, StatusContext{0, nullptr, [] { return int64_t{0}; }});
        // update() gives no value when nothing changed, nor when a change is told but the row
        // still matches what was sent.
        EXPECT_FALSE(publisher.update()) << "nothing changed";
        view.tell(ViewChange::kTally, 2);
        EXPECT_FALSE(publisher.update()) << "told, but as it was";

        view.rows[1].tally = 3;
        view.tell(ViewChange::kTally, 2);
        std::optional<ViewPublisher::Update> changed = publisher.update();
        ASSERT_TRUE(changed);
        EXPECT_EQ(eventCount(changed->events, "destination"), 1);
        EXPECT_NE(changed->events.find(R"({"number":2,"name":"","tally":3,)"), std::string::npos)
            << changed->events;
        EXPECT_EQ(changed->snapshot->rows[1].tally, 3);

        // The names are replaced through a new NameLists copy, so the view holds a different list.
        auto renamed = std::make_shared<NameLists>(*view.lists);
        renamed->sources[1] = "Cam";
        view.lists = renamed;
        view.tell(ViewChange::kNames);
        changed = publisher.update();
        ASSERT_TRUE(changed);
        EXPECT_EQ(eventCount(changed->events, "sources"), 1);
        EXPECT_EQ(eventCount(changed->events, "destination"), 0);
    }
    // Once the publisher is destroyed the view has no subscriber left.
    EXPECT_EQ(view.subscribers(), 0u);
}

}  // namespace
}  // namespace kora::web
