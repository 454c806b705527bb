/*
 * Checks that the keyboard menu command flips its option, updates the menu and field and writes
 * the profile, and that the startup toggle pass flips four options once each. The fixture's hook
 * logs every profile write in call order, so each test compares the exact sequence.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/main_window.h"
#include "tests/support/fakes.h"

using namespace kora;
using namespace kora::test;

namespace {

struct PanelOptionsTest : ::testing::Test {
    DriverFixture fx;
    Driver& d = fx.driver;
    // Key and value of each profile write, appended by the hook in call order.
    std::vector<std::pair<std::string, bool>> written;

    void SetUp() override {
        d.hooks.writePanelOption = [this](std::string_view key, bool on) {
            written.emplace_back(std::string(key), on);
        };
    }
};

TEST_F(PanelOptionsTest, KeyboardToggleSetsMenuFieldAndProfile) {
    struct Case {
        int before, park;
        bool on, parkGrayed;
        const char* field;
    };
    // Park ends un-grayed only when keyboard ends on and park is nonzero (second case); otherwise
    // it stays grayed.
    for (Case c : {Case{0, 0, true, true, "Enabled"}, Case{0, 1, true, false, "Enabled"},
                   Case{1, 1, false, true, "Disabled"}}) {
        // Cleared so each case checks only the one write its own toggle makes.
        written.clear();
        fx.state().panelOptions.keyboard = c.before;
        fx.state().panelOptions.park = c.park;
        menuCommand(d, kCmdKeyboard);
        EXPECT_EQ(fx.state().panelOptions.keyboard != 0, c.on);
        EXPECT_EQ(fx.panel.menuChecked(kCmdKeyboard), c.on);
        for (int item : {kCmdSourceBox, kCmdDestBox, kCmdTake, kCmdUndo, kCmdLock})
            EXPECT_EQ(fx.panel.menu(item).grayed, !c.on) << item;
        EXPECT_EQ(fx.panel.menu(kCmdPark).grayed, c.parkGrayed);
        EXPECT_EQ(fx.panel.text(kCtlKeyboardField), c.field);
        EXPECT_EQ(written, (std::vector<std::pair<std::string, bool>>{{"Keyboard", c.on}}));
    }
}

TEST_F(PanelOptionsTest, StartupTogglesUndoTheInvertedRead) {
    // As read from a profile holding Virtuals=1, Keyboard=0, EnableBtn=1, Park=0.
    PanelOptions& o = fx.state().panelOptions;
    o.virtuals = 0;
    o.keyboard = 1;
    o.enableBtn = 0;
    o.park = 1;
    // Each value flips, 0 to 1 and 1 to 0, and is written in the order Virtuals, Keyboard,
    // EnableBtn, Park.
    applyPanelOptionToggles(d);
    EXPECT_EQ(o.virtuals, 1);
    EXPECT_EQ(o.keyboard, 0);
    EXPECT_EQ(o.enableBtn, 1);
    EXPECT_EQ(o.park, 0);
    EXPECT_EQ(written,
              (std::vector<std::pair<std::string, bool>>{
                  {"Virtuals", true}, {"Keyboard", false}, {"EnableBtn", true}, {"Park", false}}));
}

}  // namespace
