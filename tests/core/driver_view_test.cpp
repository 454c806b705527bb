// The view of a driver over fakes: the events each kind of change gives at a
// look, the panel's destination told at once and not again, the names that
// follow the panel's lists, and the commands that go through the driver's
// own entries.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/commands.h"
#include "core/driver_view.h"
#include "core/panel_controls.h"
#include "tests/support/fakes.h"

namespace kora {
namespace {

// Each test gets a device in simulation whose slot 1 is in use on port 0 and covers destinations 1
// to 8. The fake link holds a name for each of sources and destinations 1 to 8. One listener
// appends every event the view tells to heard.
class DriverViewTest : public ::testing::Test {
  protected:
    DriverViewTest() {
        fx.state().settings.simulation = 1;
        fx.state().slots[1].inUse = 1;
        fx.state().slots[1].portIndex = 0;
        fx.state().slots[1].minDest = 1;
        fx.state().slots[1].maxDest = 8;
        for (int n = 1; n <= 8; ++n) {
            fx.link.names[{0, n}] = "Camera " + std::to_string(n);
            fx.link.names[{1, n}] = "Monitor " + std::to_string(n);
        }
        // The view is made after the setup, so a first look tells only what changed since then;
        // the unsubscribe test relies on this when it counts exactly two events in heard.
        view = makeDriverView(fx.driver);
        view->subscribe([this](const ViewEvent& e) { heard.push_back(e); });
    }
    // The events of one look.
    std::vector<ViewEvent> look() {
        heard.clear();
        view->look();
        return heard;
    }

    test::NamingDriverFixture fx{5, 8, 8};
    std::unique_ptr<DriverView> view;
    std::vector<ViewEvent> heard;
};

using Change = std::function<void(test::NamingDriverFixture&)>;

struct ChangeCase {
    const char* what;
    Change change;
    std::vector<ViewEvent> events;
};

TEST_F(DriverViewTest, EachChangeIsToldOnceAtTheNextLook) {
    // Each case pairs a change with the events expected at the next look, in the order the view
    // tells them: destination events first, then one counters event for commands. A change to
    // lastReceptionMs alone tells nothing, and raising destCount to 9 tells the tally of the new
    // destination 9.
    const std::vector<ChangeCase> cases = {
        {"a route in simulation",
         [](auto& f) { commandEntry(f.driver, "RC 5 3 2 ',---' 0"); },
         {{ViewChange::kTally, 2}, {ViewChange::kCounters}}},
        {"a lock of two destinations",
         [](auto& f) { commandEntry(f.driver, "RL 5 4 5 1 0"); },
         {{ViewChange::kLock, 4}, {ViewChange::kLock, 5}, {ViewChange::kCounters}}},
        {"a virtual route",
         [](auto& f) { f.state().virtualRoute[7] = 3; },
         {{ViewChange::kTally, 7}}},
        {"a slot in comm failure",
         [](auto& f) { f.state().slots[1].commFailed = 1; },
         {{ViewChange::kSlot, 1}}},
        {"a slot's poll destination",
         [](auto& f) { f.state().slots[1].pollDest = 4; },
         {{ViewChange::kSlot, 1}}},
        {"a slot taken out of use",
         [](auto& f) { f.state().slots[1].inUse = 0; },
         {{ViewChange::kSlot, 1}}},
        {"RxOnly", [](auto& f) { f.state().redundancy = kRxOnly; }, {{ViewChange::kMode}}},
        {"NEXUS gone", [](auto& f) { f.state().nexus = 0; }, {{ViewChange::kMode}}},
        {"an external client",
         [](auto& f) { f.state().externalClient = 0x700; },
         {{ViewChange::kMode}}},
        {"commands inhibited",
         [](auto& f) { f.state().commandsEnabled = 0; },
         {{ViewChange::kMode}}},
        {"a reception only", [](auto& f) { f.state().slots[1].lastReceptionMs = 5; }, {}},
        {"more destinations", [](auto& f) { f.state().destCount = 9; }, {{ViewChange::kTally, 9}}},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh fixture per case keeps one case's change from showing up as a difference in the
        // next; the panel selects no destination here, so route changes wait for the look.
        test::NamingDriverFixture other{5, 8, 8};
        other.state().settings.simulation = 1;
        // Slot 1 is copied from the fixture so slot changes such as inUse going to 0 are measured
        // against a slot that was in use.
        other.state().slots[1] = fx.state().slots[1];
        const std::unique_ptr<DriverView> v = makeDriverView(other.driver);
        std::vector<ViewEvent> events;
        v->subscribe([&events](const ViewEvent& e) { events.push_back(e); });
        c.change(other);
        EXPECT_TRUE(events.empty()) << "nothing is told before a look";
        // The same look is taken twice: the first must tell exactly the case's events, the second
        // nothing, because the view has taken the changed values as its new baseline.
        v->look();
        EXPECT_EQ(events, c.events);
        events.clear();
        v->look();
        EXPECT_TRUE(events.empty()) << "told once";
    }
}

// With the panel showing destination 2, a change to 2 is told inside the command call itself,
// before any look, and the later look does not tell it again. The other effects of the same
// command, such as the counters, still wait for the look.
TEST_F(DriverViewTest, ThePanelsDestinationIsToldAtOnceAndNotAgain) {
    fx.panel.selectedDestination = 2;
    commandEntry(fx.driver, "RC 5 3 2 ',---' 0");
    EXPECT_EQ(heard, (std::vector<ViewEvent>{{ViewChange::kTally, 2}})) << "before any look";
    EXPECT_EQ(look(), (std::vector<ViewEvent>{{ViewChange::kCounters}}));

    // Reported again unchanged (a refresh), it is told again: the panel
    // shows it anew.
    heard.clear();
    commandEntry(fx.driver, "RF 5 0");
    EXPECT_EQ(heard, (std::vector<ViewEvent>{{ViewChange::kTally, 2}}));

    // This look drains what the refresh left pending, so the lock check below starts from a clean
    // baseline.
    look();
    heard.clear();
    // The lock covers destinations 1 to 3: only 2, the panel's destination, is told at once; 1 and
    // 3 follow at the look, in ascending order, then the counters.
    commandEntry(fx.driver, "RL 5 1 3 1 0");
    EXPECT_EQ(heard, (std::vector<ViewEvent>{{ViewChange::kLock, 2}}));
    const std::vector<ViewEvent> rest = look();
    EXPECT_EQ(rest, (std::vector<ViewEvent>{
                        {ViewChange::kLock, 1}, {ViewChange::kLock, 3}, {ViewChange::kCounters}}));
}

// Before the panel has lists, names come from NEXUS: 8 sources and 8 destinations give 16 queries,
// asked once and kept in a shared list that later calls return as the same pointer. Once the
// panel's lists exist, the look tells kNames. Names then come from the list lines: the text after
// "0002v: " becomes "Out B". A destination with no line gets an empty name, and NEXUS is not asked
// again.
TEST_F(DriverViewTest, NamesComeFromNexusUntilThePanelListsThem) {
    const std::shared_ptr<const NameLists> asked = view->names();
    EXPECT_EQ(asked->sources[3], "Camera 3");
    EXPECT_EQ(asked->destinations[8], "Monitor 8");
    EXPECT_EQ(fx.link.nameQueries, 16);
    EXPECT_EQ(view->names(), asked) << "asked once";

    fx.panel.setLines(kCtlSourceList, {"0001: Cam A", "0002: Cam B"});
    fx.panel.setLines(kCtlDestList, {"0001: Out A", "0002v: Out B"});
    fx.panel.listsCreated = true;
    EXPECT_EQ(look(), (std::vector<ViewEvent>{{ViewChange::kNames}}));
    const std::shared_ptr<const NameLists> listed = view->names();
    EXPECT_EQ(listed->sources[2], "Cam B");
    EXPECT_EQ(listed->destinations[2], "Out B");
    EXPECT_EQ(listed->destinations[3], "") << "not in the list";
    EXPECT_EQ(fx.link.nameQueries, 16);

    // A list written again with the same lines renames nothing.
    fx.panel.setLines(kCtlDestList, {"0001: Out A", "0002v: Out B"});
    EXPECT_TRUE(look().empty());
    EXPECT_EQ(view->names(), listed);
}

// A second listener hears the lock set on destination 1. After it is removed, clearing the lock is
// still told to the first listener, which so hears kLock 1 twice.
TEST_F(DriverViewTest, AnUnsubscribedListenerHearsNothingMore) {
    std::vector<ViewEvent> second;
    const int id = view->subscribe([&second](const ViewEvent& e) { second.push_back(e); });
    fx.state().lock[1] = 1;
    view->look();
    view->unsubscribe(id);
    fx.state().lock[1] = 0;
    view->look();
    EXPECT_EQ(second, (std::vector<ViewEvent>{{ViewChange::kLock, 1}}));
    EXPECT_EQ(heard.size(), 2u) << "the first listener still hears";
}

// enterCommand goes through command entry, which refuses routes while commandsEnabled is 0.
// runCommandNow runs the lock at once past that gate and leaves commandCounter at 0. Once enabled,
// enterCommand routes source 3 to destination 4 and counts it.
TEST_F(DriverViewTest, CommandsTakeTheDriversOwnEntries) {
    fx.state().commandsEnabled = 0;
    view->enterCommand("RC 5 3 2 ',---' 0");
    EXPECT_EQ(fx.state().tally[2], 0) << "command entry keeps its gate";
    view->runCommandNow("RL 5 2 2 1 0");
    EXPECT_TRUE(fx.state().locked(2)) << "run at once, past the gate";
    EXPECT_EQ(fx.state().commandCounter, 0);

    fx.state().commandsEnabled = 1;
    view->enterCommand("RC 5 3 4 ',---' 0");
    EXPECT_EQ(fx.state().tally[4], 3);
    EXPECT_EQ(fx.state().commandCounter, 1);
}

}  // namespace
}  // namespace kora
