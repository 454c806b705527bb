// The port framework with a core that is nothing but its PortEvents: no
// driver is needed, and the reports come once each, in the order the core
// relies on (a slot's state is set before it is reported).
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/port_events.h"
#include "protocols/framework.h"
#include "tests/protocols/fake_serial.h"

namespace kora::test::port_events_test {
namespace {

// Each report as a line, with the slot's comm state as the core sees it then.
class RecordingEvents : public PortEvents {
  public:
    // The framework reads and changes this state through device(), and commState reads the same
    // slots, so each line shows what the framework had already stored when it reported.
    DeviceState state;
    std::vector<std::string> lines;

    DeviceState& device() override { return state; }
    // Time stays at zero and the timers do nothing, so only the test's own calls drive the
    // framework.
    uint64_t nowMs() const override { return 0; }
    void startTimer(int, uint32_t) override {}
    void stopTimer(int) override {}
    void debugLine(std::string_view) override {}
    void statusLine(int, std::string_view) override {}

    void portNotOpened(int s, std::string_view problem) override {
        note(format("not opened %d: %s", s, std::string(problem).c_str()));
    }
    void portAwaitingDevice(int s, std::string_view problem) override {
        note(format("awaiting %d: %s", s, std::string(problem).c_str()));
    }
    void destinationsBeyondWire(int s, std::string_view text) override {
        note(format("beyond wire %d: %s", s, std::string(text).c_str()));
    }
    void slotFailed(int s, std::string_view why) override {
        // The expected failed=1 on this line in the first test shows the flag is set before
        // slotFailed is called.
        note(format("failed %d (%s) %s", s, std::string(why).c_str(), commState(s).c_str()));
    }
    void slotRestored(int s) override { note(format("restored %d %s", s, commState(s).c_str())); }
    void commStateChanged(int s) override { note(format("shown %d %s", s, commState(s).c_str())); }
    void pollDestChanged(int) override {}

    void reportDestinations(int32_t first, int32_t last) override {
        note(format("report %d..%d", first, last));
    }
    void tallyForExternalDriver(int32_t dest, int32_t tally) override {
        note(format("external %d=%d", dest, tally));
    }
    void mappedRoute(int32_t, int32_t) override {}
    void firstPassDone() override {
        note(format("first pass done, counter %d", state.initialPollCounter));
    }
    void commandsMayStart() override { note("commands may start"); }

  private:
    void note(std::string line) { lines.push_back(std::move(line)); }
    std::string commState(int s) const {
        const PortSlot& ps = state.slots[static_cast<size_t>(s)];
        return format("failed=%d events=%u", ps.commFailed, ps.commEventCount);
    }
};

struct PortEventsTest : ::testing::Test {
    FakeSerial serial;
    RecordingEvents core;
    // An empty ProtocolList leaves the framework without protocol drivers; it is declared after
    // serial and core, so both exist when it is built.
    PortFramework ports{serial, ProtocolList{}};

    PortEventsTest() {
        core.state.sourceCount = 8;
        core.state.destCount = 8;
        ports.attach(core);
    }
    void useSlot(int s, int com, int minDest, int maxDest) {
        PortSlot& ps = core.state.slots[static_cast<size_t>(s)];
        ps.comNumber = com;
        ps.speed = 9600;
        ps.minDest = minDest;
        ps.maxDest = maxDest;
    }
    // One byte whose value does not matter; each call is one transmission the slot has not
    // answered.
    void transmit(int s) {
        const uint8_t byte = 0x55;
        ports.transmit(s, &byte, 1);
    }
};

TEST_F(PortEventsTest, ASlotIsReportedFailedOnceAndRestoredOnce) {
    core.state.settings.commErrorLimit = 2;
    useSlot(1, 3, 1, 8);
    ports.openAllPorts();
    transmit(1);
    EXPECT_TRUE(core.lines.empty()) << "below the limit nothing is reported";
    // With a limit of 2, the second transmission fails the slot, which is reported with failed=1
    // and no event yet; the shown lines then count events 1 and 2.
    transmit(1);
    transmit(1);
    // The first heard clears the failure and counts event 3, showing that state before it reports
    // the slot restored.
    ports.heard(1);
    ports.heard(1);  // a working slot: nothing to report
    EXPECT_EQ(core.lines, (std::vector<std::string>{
                              "failed 1 (no answer to 2 transmissions) failed=1 events=0",
                              "shown 1 failed=1 events=1",
                              "shown 1 failed=1 events=2",
                              "shown 1 failed=0 events=3",
                              "restored 1 failed=0 events=3",
                          }));
}

TEST_F(PortEventsTest, APortThatDoesNotOpenIsReportedWithTheLibrarysReason) {
    // Slot 1's port fails to open and is reported with the library's problem text. Slot 2's device
    // is missing, so it is reported as awaiting instead. Each comes once, in slot order.
    serial.openResults[4] = -1;
    serial.problems[3] = "no such device";
    serial.missingDevices[5] = "not plugged in";
    useSlot(1, 4, 1, 4);
    useSlot(2, 5, 5, 8);
    ports.openAllPorts();
    EXPECT_EQ(core.lines, (std::vector<std::string>{"not opened 1: no such device",
                                                    "awaiting 2: not plugged in"}));
}

// The framework ends the pass it counted before it says so, so a later tick
// neither counts nor reports it again.
TEST_F(PortEventsTest, TheFirstPassIsReportedOnceWithItsCounterCleared) {
    useSlot(1, 3, 1, 2);
    ports.openAllPorts();
    // With two served destinations and the counter at 1, the first tick reports nothing. By the
    // third tick the pass has ended, been reported once, and left the counter at 0.
    core.state.servedDestCount = 2;
    core.state.initialPollCounter = 1;
    ports.pollTick();
    EXPECT_TRUE(core.lines.empty());
    ports.pollTick();
    ports.pollTick();
    EXPECT_EQ(core.lines, (std::vector<std::string>{"first pass done, counter 0"}));
}

TEST_F(PortEventsTest, StoredTalliesAreReportedAsTheirRuleSays) {
    // With no revertive delay, a changed tally is reported at once as a one-destination range,
    // before the external driver is told of it.
    core.state.settings.revertiveDelay = 0;
    const TallyRule toldAndReported{.tellExternalDriver = true};
    ports.storeTally(3, 5, toldAndReported);
    ports.storeTally(3, 5, toldAndReported);  // unchanged: no news
    // report = false stores the change without a line, and destination 9 is beyond the device's
    // eight, so neither call adds a line; reportTallies then reports its whole range.
    ports.storeTally(4, 6, TallyRule{.report = false});
    ports.storeTally(9, 1, TallyRule{});  // not one of the device's
    ports.reportTallies(1, 8);
    EXPECT_EQ(core.lines, (std::vector<std::string>{"report 3..3", "external 3=5", "report 1..8"}));
}

}  // namespace
}  // namespace kora::test::port_events_test
