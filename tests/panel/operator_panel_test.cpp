// The operator panel's rules through the model, by control id.
#include <gtest/gtest.h>

#include "config/ini_file.h"
#include "core/commands.h"
#include "tests/panel/panel_fixture.h"
#include "tests/support/fake_view.h"

namespace kora::test {
namespace {

// Fixture for panel tests: it joins gtest with PanelDriver, whose model, driver state, host clock,
// link, debug log and written options the tests read back after acting on the panel by control id.
class OperatorPanelTest : public ::testing::Test, public PanelDriver {
  protected:
    // Stores the park, enable-button and virtuals options before the panel exists, so create()
    // starts from them. It then runs the host's posted work, so that anything create() deferred
    // has happened before a test looks at the model.
    void start(bool park = false, bool enableBtn = false, bool virtuals = false) {
        storedOptions(park, enableBtn, virtuals);
        panel = std::make_unique<OperatorPanel>(*view, window, placement.path());
        panel->create();
        host.runPosted();
    }
    // A control the model does not hold counts as disabled, so the lookup is never dereferenced
    // when it finds nothing.
    bool enabled(int id) const { return model.find(id) && model.find(id)->enabled; }
    int selection(int id) { return model.control(id).selection; }
    const std::vector<std::string>& lines(int id) { return model.control(id).lines; }
    // Destinations are numbered from 1 and list rows from 0: destination 7 is row 6.
    void chooseDest(int dest) { panel->listSelected(kCtlDestList, dest - 1); }
    // With the park option the list starts with a PARK line, so source n sits at row n; without
    // it, at row n-1. Source 3 is row 3 with park and row 2 without.
    void chooseSource(int source) {
        panel->listSelected(kCtlSourceList, driver.state.panelOptions.park ? source : source - 1);
    }

    // Fake window that records the rectangle, frame style, beeps, focus and dialogs the panel asks
    // for.
    FakeWindow window;
    // Temporary file the panel reads its window placement from and writes it to on stop().
    TempFile placement;
    // Null until start() builds the panel.
    std::unique_ptr<OperatorPanel> panel;
};

// Destination 7 with source 3 gives "RC 12 3 7 ...", source before destination. It updates the
// tally and counts one command, and the source list follows to row 2, which is source 3 without
// park.
TEST_F(OperatorPanelTest, TakeBuildsTheRouteCommandAndRunsItThroughCommandEntry) {
    start();
    chooseDest(7);
    chooseSource(3);
    ASSERT_TRUE(enabled(kCtlTakeButton));
    panel->buttonClicked(kCtlTakeButton);
    EXPECT_TRUE(debug.contains("RC 12 3 7 ',---' 0"));
    EXPECT_EQ(driver.state.tally[7], 3);
    EXPECT_EQ(driver.state.commandCounter, 1);
    EXPECT_EQ(model.text(kCtlCurrentTally), "s0003");
    EXPECT_EQ(selection(kCtlSourceList), 2);
}

// With commands inhibited the tally keeps 5, yet the undo field already holds that 5 as s0005.
TEST_F(OperatorPanelTest, TakeWhileInhibitedIsDroppedButRecordsTheUndoSource) {
    start();
    driver.state.tally[7] = 5;
    driver.state.commandsEnabled = 0;
    chooseDest(7);
    chooseSource(3);
    panel->take();
    EXPECT_EQ(driver.state.tally[7], 5);
    EXPECT_EQ(model.text(kCtlCommandCount), "Inhibit");
    EXPECT_EQ(model.text(kCtlUndoField), "s0005");
}

// The lock goes through even while commands are inhibited and adds nothing to the command counter;
// it beeps once and its button text names the next action.
TEST_F(OperatorPanelTest, LockRunsThroughDispatchEvenWhileInhibitedAndUncounted) {
    start();
    driver.state.commandsEnabled = 0;
    chooseDest(7);
    panel->buttonClicked(kCtlLockButton);
    EXPECT_TRUE(driver.state.locked(7));
    EXPECT_EQ(driver.state.commandCounter, 0);
    EXPECT_EQ(window.beeps, 1);
    EXPECT_EQ(model.text(kCtlLockButton), "UNLOCK");
    panel->buttonClicked(kCtlLockButton);
    EXPECT_FALSE(driver.state.locked(7));
    EXPECT_EQ(model.text(kCtlLockButton), "LOCK");
}

// The lock is set before the destination is chosen, so choosing it reads the lock. Take, park and
// the menu's take all leave tally 0 and the counter at 0.
TEST_F(OperatorPanelTest, LockedDestinationRefusesTakeParkAndTheKeyboardTake) {
    start(/*park=*/true);
    driver.state.lock[4] = 1;
    chooseDest(4);
    chooseSource(2);
    EXPECT_EQ(model.text(kCtlLockButton), "UNLOCK");
    EXPECT_FALSE(enabled(kCtlTakeButton));
    EXPECT_FALSE(enabled(kCtlParkButton));
    EXPECT_EQ(model.control(kCtlLockBar).background, colours::kDarkRed);
    panel->menuCommand(kCmdTake);
    EXPECT_EQ(driver.state.tally[4], 0);
    EXPECT_EQ(driver.state.commandCounter, 0);
}

// The armed period is 5000 ms of host time: still armed at 4999, off at 5000 with its timer
// stopped.
TEST_F(OperatorPanelTest, EnableArmsRoutingForFiveSeconds) {
    start(false, /*enableBtn=*/true);
    chooseDest(2);
    chooseSource(5);
    EXPECT_EQ(model.text(kCtlEnableButton), "ENABLE");
    EXPECT_FALSE(enabled(kCtlTakeButton));
    panel->buttonClicked(kCtlEnableButton);
    EXPECT_TRUE(enabled(kCtlTakeButton));
    host.advance(4999);
    EXPECT_TRUE(enabled(kCtlTakeButton));
    host.advance(1);
    EXPECT_FALSE(enabled(kCtlTakeButton));
    EXPECT_FALSE(host.timerRunning(kTimerEnable));

    // Arming again and taking at once shows that a take ends the period without waiting for the
    // timer.
    panel->buttonClicked(kCtlEnableButton);
    panel->buttonClicked(kCtlTakeButton);
    EXPECT_EQ(driver.state.tally[2], 5);
    EXPECT_FALSE(enabled(kCtlTakeButton)) << "a take ends the enabled period at once";
    EXPECT_FALSE(host.timerRunning(kTimerEnable));
}

// Without the option the button reads ENABLED and is greyed, and take waits only on a source.
// Turning the option on via the menu stores EnableBtn and disarms take until ENABLE is pressed.
TEST_F(OperatorPanelTest, WithoutTheEnableOptionTheButtonReadsEnabledAndIsGreyed) {
    start(false, false);
    EXPECT_EQ(model.text(kCtlEnableButton), "ENABLED");
    EXPECT_FALSE(enabled(kCtlEnableButton));
    EXPECT_FALSE(enabled(kCtlTakeButton)) << "no source selected yet";
    chooseSource(1);
    EXPECT_TRUE(enabled(kCtlTakeButton));
    panel->menuCommand(kCmdEnableOption);
    EXPECT_EQ(written["EnableBtn"], true);
    EXPECT_TRUE(model.menuChecked(kCmdEnableOption));
    EXPECT_FALSE(enabled(kCtlTakeButton));
}

// The undo field keeps the tally before the take (5), and undo routes it back as "RC 12 5 7 ...".
TEST_F(OperatorPanelTest, UndoTakesThePreviousSourceBackUntilAnotherDestinationIsChosen) {
    start();
    driver.state.tally[7] = 5;
    chooseDest(7);
    chooseSource(3);
    panel->take();
    EXPECT_EQ(model.text(kCtlUndoField), "s0005");
    EXPECT_TRUE(enabled(kCtlUndoButton));
    panel->buttonClicked(kCtlUndoButton);
    EXPECT_EQ(driver.state.tally[7], 5);
    EXPECT_TRUE(debug.contains("RC 12 5 7 ',---' 0"));

    // Choosing another destination drops the undo: field "- - -", button disabled and menu item
    // greyed.
    chooseDest(8);
    EXPECT_EQ(model.text(kCtlUndoField), "- - -");
    EXPECT_FALSE(enabled(kCtlUndoButton));
    EXPECT_TRUE(model.menu(kCmdUndo).grayed);
}

// Destination 3's tally is left at its starting value, so the take records nothing to undo.
TEST_F(OperatorPanelTest, TakeOnADestinationWithoutTallyOffersNoUndo) {
    start();
    chooseDest(3);
    chooseSource(2);
    panel->take();
    EXPECT_EQ(model.text(kCtlUndoField), "- - -");
    EXPECT_FALSE(enabled(kCtlUndoButton));
}

// parkSource is set before start so the panel has it when built. The park option adds "0000: PARK"
// ahead of "0001: Camera 1" and stores Park.
TEST_F(OperatorPanelTest, ParkLineSelectsSourceZeroAndParkTakesTheParkSource) {
    driver.state.settings.parkSource = 9;
    start(/*park=*/true);
    ASSERT_GE(lines(kCtlSourceList).size(), 2u);
    EXPECT_EQ(lines(kCtlSourceList)[0], "0000: PARK");
    EXPECT_EQ(lines(kCtlSourceList)[1], "0001: Camera 1");
    EXPECT_EQ(written["Park"], true);
    chooseDest(6);
    // Row 0 is the PARK line and selects source 0, which still allows a take.
    panel->listSelected(kCtlSourceList, 0);
    EXPECT_EQ(panel->routing().selectedSource, 0);
    EXPECT_TRUE(enabled(kCtlTakeButton));
    // Park routes the park source 9, not the selected one, to destination 6.
    panel->buttonClicked(kCtlParkButton);
    EXPECT_TRUE(debug.contains("RC 12 9 6 ',---' 0"));

    // Turning park off removes the PARK line, disables PARK and stores Park false.
    panel->menuCommand(kCmdParkOption);
    ASSERT_FALSE(lines(kCtlSourceList).empty());
    EXPECT_EQ(lines(kCtlSourceList)[0], "0001: Camera 1");
    EXPECT_FALSE(enabled(kCtlParkButton));
    EXPECT_EQ(written["Park"], false);
}

// Each pass builds its own PanelDriver and panel, because the fixture's options are stored only
// once. Tally 0 selects row 0 only when the PARK line is there; the tally field reads s0000 either
// way.
TEST_F(OperatorPanelTest, TallyZeroHighlightsTheParkLineOnlyWithTheParkOption) {
    for (bool park : {true, false}) {
        SCOPED_TRACE(park ? "park on" : "park off");
        PanelDriver other;
        other.storedOptions(park, false);
        other.driver.state.tally[1] = 0;
        FakeWindow w;
        TempFile file;
        OperatorPanel p(*other.view, w, file.path());
        p.create();
        EXPECT_EQ(other.model.control(kCtlSourceList).selection, park ? 0 : -1);
        EXPECT_EQ(other.model.text(kCtlCurrentTally), "s0000");
    }
}

// Tally -1 shows as "s-001", sign included in the four places, and selects no source row.
TEST_F(OperatorPanelTest, UnknownTallyShowsMinusOneAndNoSource) {
    driver.state.tally[1] = -1;
    start();
    EXPECT_EQ(model.text(kCtlCurrentTally), "s-001");
    EXPECT_EQ(selection(kCtlSourceList), -1);
}

// The hold option only enables the button. Once source 6 is held, choosing destination 2 keeps row
// 5 selected while the tally field still shows its own source 4, and take routes the held 6.
TEST_F(OperatorPanelTest, SourceHoldKeepsTheSourceAcrossDestinations) {
    start();
    driver.state.tally[2] = 4;
    panel->menuCommand(kCmdSourceHoldOption);
    ASSERT_TRUE(enabled(kCtlSourceHoldButton));
    chooseSource(6);
    panel->buttonClicked(kCtlSourceHoldButton);
    EXPECT_EQ(model.text(kCtlSourceHoldButton), "SHOW TALLIES");
    EXPECT_EQ(model.control(kCtlSourceLabel).background, colours::kDarkRed);
    chooseDest(2);
    EXPECT_EQ(selection(kCtlSourceList), 5) << "the held source stays selected";
    EXPECT_EQ(model.text(kCtlSourceLabel), "Route Selected Source ( No Tally )");
    EXPECT_EQ(model.text(kCtlCurrentTally), "s0004");
    EXPECT_TRUE(enabled(kCtlTakeButton));
    panel->take();
    EXPECT_EQ(driver.state.tally[2], 6);
    EXPECT_EQ(selection(kCtlSourceList), 5);

    // Turning the option off releases the hold, resets the label and disables the button.
    panel->menuCommand(kCmdSourceHoldOption);
    EXPECT_EQ(model.text(kCtlSourceHoldButton), "SOURCE HOLD");
    EXPECT_FALSE(enabled(kCtlSourceHoldButton));
}

// A revertive for destination 5 leaves the selections alone; one for the selected destination 3
// moves the source list to row 8, source 9.
TEST_F(OperatorPanelTest, RevertivesMoveTheDisplayOnlyForTheSelectedDestination) {
    start();
    chooseDest(3);
    chooseSource(1);
    dispatchCommand(driver, "RC 12 9 5 ',---' 0");
    EXPECT_EQ(selection(kCtlSourceList), 0) << "another destination changed";
    EXPECT_EQ(selection(kCtlDestList), 2);
    dispatchCommand(driver, "RC 12 9 3 ',---' 0");
    EXPECT_EQ(selection(kCtlSourceList), 8);
    EXPECT_EQ(model.text(kCtlCurrentTally), "s0009");
}

// With an external client set, the take is sent to it as one kMsgClientRoute text, and the local
// tally and counter stay untouched.
TEST_F(OperatorPanelTest, ExternalClientGetsTheTakeInsteadOfCommandEntry) {
    start();
    driver.state.externalClient = 0x777;
    chooseDest(7);
    chooseSource(3);
    panel->take();
    auto sent = link.texts(kMsgClientRoute);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "RC 12 3 7 ',---' 0");
    EXPECT_EQ(driver.state.commandCounter, 0);
    EXPECT_EQ(driver.state.tally[7], 0);
}

// One case: first virtual number, line number, name and the expected list text.
struct LineCase {
    int firstVirtual;
    int number;
    std::string name;
    std::string line;
};

class LineTexts : public ::testing::TestWithParam<LineCase> {};

// The panel is never created here; only lineText is asked, so the placement path may not exist.
TEST_P(LineTexts, NumberNameAndVirtualMark) {
    const LineCase& c = GetParam();
    PanelDriver p;
    p.driver.state.settings.firstVirtual = c.firstVirtual;
    FakeWindow w;
    OperatorPanel panel(*p.view, w, "/nonexistent/dev_012.tmp");
    EXPECT_EQ(panel.lineText(c.number, c.name), c.line);
}

// Number in four digits, "v" once it reaches firstVirtual, then ": " and the name. 100 below 101
// has no mark, firstVirtual 0 marks even 4000, and an empty name leaves "0007v: ".
INSTANTIATE_TEST_SUITE_P(Panel, LineTexts,
                         ::testing::Values(LineCase{101, 101, "Studio", "0101v: Studio"},
                                           LineCase{101, 100, "Studio", "0100: Studio"},
                                           LineCase{0, 4000, "Far", "4000: Far"},
                                           LineCase{5, 7, "", "0007v: "}));

// 16 sources and 16 destinations make 32 name queries. An unknown name leaves just the number, and
// the 30-character line of destination 2 sets the destination list's extent to 240 while the
// source list's stays 192.
TEST_F(OperatorPanelTest, ListsComeFromTheNameQueryWithTheirExtent) {
    link.names[{1, 2}] = std::string(24, 'x');  // "0002: " + 24 = 30 characters
    link.names.erase({1, 3});                   // NEXUS does not know this one
    start();
    EXPECT_EQ(link.nameQueries, 32);
    ASSERT_EQ(lines(kCtlDestList).size(), 16u);
    EXPECT_EQ(lines(kCtlDestList)[0], "0001: Monitor 1");
    EXPECT_EQ(lines(kCtlDestList)[2].substr(0, 6), "0003: ");
    EXPECT_EQ(model.control(kCtlDestList).horizontalExtent, 240);
    EXPECT_EQ(model.control(kCtlSourceList).horizontalExtent, 192);
}

// Each query has its own bound: a slow answer still names its line and the
// later lines are still asked for.
TEST_F(OperatorPanelTest, ASlowAnswerCostsNoLaterName) {
    // The third query moves the host clock 4000 ms, so that one answer comes slowly.
    link.onNameQuery = [this] {
        if (link.nameQueries == 3) host.advance(4000);
    };
    start();
    EXPECT_EQ(link.nameQueries, 32);
    EXPECT_EQ(lines(kCtlSourceList)[2], "0003: Camera 3");
    EXPECT_EQ(lines(kCtlSourceList)[3], "0004: Camera 4");
    EXPECT_EQ(lines(kCtlDestList)[15], "0016: Monitor 16");
}

// NEXUS that stops answering costs one send time-out, not one per line.
TEST_F(OperatorPanelTest, NexusThatDoesNotAnswerCostsOneQuery) {
    // From the third query on, the NEXUS window is marked hung, so that query gets no reply.
    link.onNameQuery = [this] {
        if (link.nameQueries == 3) link.hungWindows.insert(driver.state.nexus);
    };
    start();
    // Querying stops after the unanswered one, so later lines keep their numbers with empty names
    // and both lists still get every line.
    EXPECT_EQ(link.nameQueries, 3) << "no query after the one that got no reply";
    EXPECT_EQ(lines(kCtlSourceList)[1], "0002: Camera 2");
    EXPECT_EQ(lines(kCtlSourceList)[2], "0003: ");
    EXPECT_EQ(lines(kCtlSourceList)[3], "0004: ");
    EXPECT_EQ(lines(kCtlDestList).size(), 16u);
}

// With firstVirtual 10, destination 12 is virtual: the tally field shows its virtual route 5, not
// the router's 2, in yellow and dark red. Destination 1, shown at start, is not virtual and leaves
// the bar uncoloured.
TEST_F(OperatorPanelTest, VirtualDestinationShowsItsVirtualRouteAndColours) {
    driver.state.settings.firstVirtual = 10;
    driver.state.tally[12] = 2;
    driver.state.virtualRoute[12] = 5;
    start();
    EXPECT_EQ(model.control(kCtlVirtualBar).coloured, false);
    chooseDest(12);
    EXPECT_EQ(model.text(kCtlSourceLabel), "Source ( Virtual Tallies )");
    EXPECT_EQ(model.text(kCtlCurrentTally), "s0005");
    EXPECT_EQ(model.control(kCtlDestLabel).background, colours::kYellow);
    EXPECT_EQ(model.control(kCtlDestLabel).foreground, colours::kDarkRed);
    EXPECT_EQ(model.control(kCtlVirtualBar).background, colours::kYellow);
    chooseDest(3);
    EXPECT_EQ(model.text(kCtlSourceLabel), "Source");
    EXPECT_FALSE(model.control(kCtlDestLabel).coloured);
}

// Without any firstVirtual the virtuals request is refused: menu and button greyed and the option
// stored as 0.
TEST_F(OperatorPanelTest, VirtualTableViewIsGreyedWithoutVirtuals) {
    start(false, false, /*virtuals=*/true);
    EXPECT_TRUE(model.menu(kCmdVirtualRoutes).grayed);
    EXPECT_FALSE(enabled(kCtlVirtualTableButton));
    EXPECT_EQ(driver.state.panelOptions.virtuals, 0);
}

// Destination 1 is virtual, so the view starts on the virtual table (s0003) and the button names
// the other table. Switching shows the router's 2 and stores Virtuals false.
TEST_F(OperatorPanelTest, VirtualTableViewFollowsTheVirtualRouteTable) {
    driver.state.settings.firstVirtual = 10;
    driver.state.tally[1] = 2;
    driver.state.virtualRoute[1] = 3;
    start(false, false, /*virtuals=*/true);
    EXPECT_EQ(model.text(kCtlVirtualTableButton), "ROUTER TABLE");
    EXPECT_EQ(model.text(kCtlCurrentTally), "s0003");
    panel->buttonClicked(kCtlVirtualTableButton);
    EXPECT_EQ(model.text(kCtlVirtualTableButton), "VIRTUAL TABLE");
    EXPECT_EQ(model.text(kCtlCurrentTally), "s0002");
    EXPECT_EQ(written["Virtuals"], false);
}

// Driver mode, external driver and client handles, and redundancy state in; background of the
// driver, client and state fields out.
struct StatusColourCase {
    int32_t driverMode;
    Hwnd externalDriver;
    Hwnd externalClient;
    int32_t redundancy;
    Rgb driver, client, state;
};

class StatusColours : public ::testing::TestWithParam<StatusColourCase> {};

// Each case builds its own PanelDriver, so the state is set before create(). The driver field's
// text is yellow in every case.
TEST_P(StatusColours, FieldsShowTheModes) {
    const StatusColourCase& c = GetParam();
    PanelDriver p;
    p.driver.state.settings.configuredDriverMode = c.driverMode;
    p.driver.state.externalDriver = c.externalDriver;
    p.driver.state.externalClient = c.externalClient;
    p.driver.state.redundancy = c.redundancy;
    FakeWindow w;
    TempFile file;
    OperatorPanel panel(*p.view, w, file.path());
    panel.create();
    EXPECT_EQ(p.model.control(kCtlDriverField).background, c.driver);
    EXPECT_EQ(p.model.control(kCtlClientField).background, c.client);
    EXPECT_EQ(p.model.control(kCtlStateField).background, c.state);
    EXPECT_EQ(p.model.control(kCtlDriverField).foreground, colours::kYellow);
}

using namespace colours;
// External mode without an external driver shows red, with one dark red. A client handle turns the
// client field dark red, and receive-only or unregistered turns the state field dark red.
INSTANTIATE_TEST_SUITE_P(
    Panel, StatusColours,
    ::testing::Values(StatusColourCase{kExternal, 0, 0, kTxRx, kRed, kGreen, kGreen},
                      StatusColourCase{kExternal, 0x55, 0, kRxOnly, kDarkRed, kGreen, kDarkRed},
                      StatusColourCase{kInternal, 0, 0x66, kTxRx, kGreen, kDarkRed, kGreen},
                      StatusColourCase{kInternal, 0x55, 0, kNotRegistered, kDarkRed, kGreen,
                                       kDarkRed}));

// The keyboard command goes through the driver's menu dispatch: the field turns dark red and the
// destination list takes focus. Receive-only turns the state field dark red.
TEST_F(OperatorPanelTest, KeyboardFieldAndStateFieldFollowTheirChanges) {
    start();
    EXPECT_EQ(model.text(kCtlKeyboardField), "Disabled");
    EXPECT_EQ(model.control(kCtlKeyboardField).background, kGreen);
    menuCommand(driver, kCmdKeyboard);
    EXPECT_EQ(model.control(kCtlKeyboardField).background, kDarkRed);
    EXPECT_EQ(window.focused, kCtlDestList) << "keyboard routing focuses the destination list";
    menuCommand(driver, kCmdSetRxOnly);
    EXPECT_EQ(model.control(kCtlStateField).background, kDarkRed);
}

// The source box command moves focus to the source list and selects its first row when none was
// selected.
TEST_F(OperatorPanelTest, SourceBoxFocusesAndSelectsTheFirstLine) {
    start();
    ASSERT_EQ(selection(kCtlSourceList), -1);
    menuCommand(driver, kCmdSourceBox);
    EXPECT_EQ(window.focused, kCtlSourceList);
    EXPECT_EQ(selection(kCtlSourceList), 0);
}

// Each command reaches its window dialog exactly once.
TEST_F(OperatorPanelTest, MenuCommandsReachTheWindowsDialogs) {
    start();
    menuCommand(driver, kCmdAbout);
    menuCommand(driver, kCmdViewConfig);
    menuCommand(driver, kCmdHelp);
    EXPECT_EQ(window.abouts, 1);
    EXPECT_EQ(window.configViews, 1);
    EXPECT_EQ(window.helps, 1);
}

// ---- layouts and placement -------------------------------------------------

TEST_F(OperatorPanelTest, FirstStartOpensAtTheTopLeftSizedToTheStatusPanel) {
    // With no saved placement the window opens minimised at 0,0. It is sized to the status panel's
    // 712 by 194 plus this frame's 6 and 44, and is not resizable.
    start();
    EXPECT_TRUE(window.minimised);
    EXPECT_EQ(window.rect, (WindowRect{0, 0, 712 + 6, 194 + 44}));
    EXPECT_FALSE(window.sizable);
    EXPECT_EQ(model.text(kCtlMoreButton), "MORE >>");
    EXPECT_EQ(written["Extend"], false);
}

TEST_F(OperatorPanelTest, MoreGrowsTheWindowWithoutMovingTheStatusPanel) {
    // Both frame styles are made the same size, so the change of style does not move the window
    // and only the size is checked.
    window.sizingFrame = window.fixedFrame;  // a frame that does not change with the style
    start();
    window.rect.x = 40;
    window.rect.y = 30;
    panel->buttonClicked(kCtlMoreButton);
    // MORE keeps x and y and grows the height to 600; LESS returns to 718 by 238.
    EXPECT_EQ(window.rect, (WindowRect{40, 30, 712 + 6, 600}));
    EXPECT_TRUE(window.routingShown);
    EXPECT_TRUE(window.statusShown);
    EXPECT_TRUE(window.sizable);
    EXPECT_EQ(model.text(kCtlMoreButton), "<< LESS");
    EXPECT_TRUE(model.menuChecked(kCmdRoutingPanel));
    EXPECT_EQ(written["Extend"], true);
    panel->buttonClicked(kCtlMoreButton);
    EXPECT_EQ(window.rect, (WindowRect{40, 30, 718, 238}));
    EXPECT_FALSE(model.menuChecked(kCmdRoutingPanel));
}

// The fake's default frames differ by 2, so going to the sizable frame moves the window from
// 100,100 to 98,98 and back keeps the status panel in place.
TEST_F(OperatorPanelTest, FrameChangeShiftsTheWindowByTheFrameDifference) {
    start();
    window.rect.x = 100;
    window.rect.y = 100;
    panel->toggleRoutingPanel();
    EXPECT_EQ(window.rect.x, 98);
    EXPECT_EQ(window.rect.y, 98);
    panel->toggleRoutingPanel();
    EXPECT_EQ(window.rect.x, 100);
    EXPECT_EQ(window.rect.y, 100);
}

// A window still at the corner with its creation size saves nothing. Once 900 wide it saves,
// though x is still 0.
TEST_F(OperatorPanelTest, NothingIsSavedAtTheCornerWithTheCreationWidth) {
    start();
    panel->stop();
    EXPECT_FALSE(IniDocument::load(placement.path()).value("SmallStatus", "x"));
    window.rect.x = 0;
    window.rect.w = 900;  // resized: worth keeping even at the corner
    panel->stop();
    EXPECT_EQ(IniDocument::load(placement.path()).value("SmallStatus", "w"), "900");
}

// A hidden window saves no placement, whatever its rectangle.
TEST_F(OperatorPanelTest, InvisibleWindowSavesNothing) {
    start();
    window.visible = false;
    window.rect = {50, 60, 718, 238};
    panel->stop();
    EXPECT_FALSE(IniDocument::load(placement.path()).value("SmallStatus", "x"));
}

// The routing layout saves under DialogExtend. A second panel with extend set reads that section
// back and opens at 120,80, 718 by 700, with routing shown.
TEST_F(OperatorPanelTest, RestartRestoresThePlacementOfTheLayoutInUse) {
    start();
    panel->toggleRoutingPanel();
    window.rect = {120, 80, 718, 700};
    panel->stop();
    const IniDocument saved = IniDocument::load(placement.path());
    EXPECT_EQ(saved.value("DialogExtend", "x"), "120");
    EXPECT_EQ(saved.value("DialogExtend", "h"), "700");

    PanelDriver again;
    again.storedOptions(false, false);
    again.driver.state.panelOptions.extend = 1;
    FakeWindow w2;
    OperatorPanel second(*again.view, w2, placement.path());
    second.create();
    EXPECT_EQ(w2.rect, (WindowRect{120, 80, 718, 700}));
    EXPECT_TRUE(w2.routingShown);
}

// In small screen the status button swaps between the routing panel alone and the status panel
// alone. The routing panel's minimum height is kMinRoutingHeight.
TEST_F(OperatorPanelTest, SmallScreenShowsTheRoutingPanelAloneWithItsStatusButton) {
    start();
    panel->menuCommand(kCmdSmallScreen);
    EXPECT_EQ(written["SmallScreen"], true);
    EXPECT_TRUE(model.find(kCtlStatusButton)->visible);
    EXPECT_TRUE(model.menuChecked(kCmdSmallScreen));
    panel->buttonClicked(kCtlStatusButton);
    EXPECT_FALSE(window.statusShown);
    EXPECT_TRUE(window.routingShown);
    EXPECT_EQ(panel->minimumSize().h, kMinRoutingHeight);
    // Leaving the routing layout stores its 640 height under SmallList. Extend was written once,
    // at start, because small screen does not write it.
    window.rect = {10, 20, 718, 640};
    panel->buttonClicked(kCtlStatusButton);  // "<< STATUS"
    EXPECT_TRUE(window.statusShown);
    EXPECT_FALSE(window.routingShown);
    EXPECT_EQ(IniDocument::load(placement.path()).value("SmallList", "h"), "640");
    EXPECT_EQ(written.count("Extend"), 1u) << "only the normal layouts write Extend";
}

// The minimum height is 194 with status alone and adds kMinRoutingHeight with routing. Minimum and
// maximum width are both 712 + 8, so only the height can change.
TEST_F(OperatorPanelTest, MinimumHeightFollowsTheLayout) {
    start();
    EXPECT_EQ(panel->minimumSize().h, 194);
    panel->toggleRoutingPanel();
    EXPECT_EQ(panel->minimumSize().h, 194 + kMinRoutingHeight);
    EXPECT_EQ(panel->minimumSize().w, 712 + 8);
    EXPECT_EQ(panel->maximumWidth(), 712 + 8);
}

// Over a view alone: the selected destination is shown again when the view
// tells of its change, and only then.
TEST(OperatorPanelOverAView, ShowsTheSelectedDestinationAgainWhenTheViewTellsOfIt) {
    // Built over a fake 8-by-8 view with no PanelDriver. Row 2 and list row 2 are both destination
    // 3, the one whose tally is 5.
    FakeDriverView view(8, 8);
    view.rows[2].tally = 5;
    FakeWindow w;
    {
        OperatorPanel panel(view, w, "/nonexistent/dev_012.tmp");
        panel.create();
        panel.listSelected(kCtlDestList, 2);
        EXPECT_EQ(view.model.text(kCtlCurrentTally), "s0005");
        EXPECT_EQ(view.model.text(kCtlLockButton), "LOCK");

        // The row changes first, and the panel rereads it only when told: a change of destination
        // 4 leaves s0005, one of destination 3 shows s0006.
        view.rows[2].tally = 6;
        view.tell(ViewChange::kTally, 4);
        EXPECT_EQ(view.model.text(kCtlCurrentTally), "s0005") << "another destination";
        view.tell(ViewChange::kTally, 3);
        EXPECT_EQ(view.model.text(kCtlCurrentTally), "s0006");

        view.rows[2].locked = true;
        view.tell(ViewChange::kLock, 3);
        EXPECT_EQ(view.model.text(kCtlLockButton), "UNLOCK");
        EXPECT_TRUE(panel.routing().destLocked);
    }
    // Once the panel's scope ends no subscriber is left, so later changes reach no destroyed
    // panel.
    EXPECT_EQ(view.subscribers(), 0u) << "a panel that is gone is told nothing";
}

}  // namespace
}  // namespace kora::test
