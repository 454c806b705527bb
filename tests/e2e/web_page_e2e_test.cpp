// The driver's page in a real browser (headless Chromium): it asks for the
// key, shows the device with the names NEXUS gives, follows a change made at
// the router without reloading, and a take clicked on it reaches the router
// and comes back to NEXUS. Screenshots go to $KORA_SCREENSHOT_DIR when set.
#include <cstdlib>
#include <fstream>

#include "tests/e2e/browser.h"
#include "tests/e2e/web_rig.h"

namespace e2e {
namespace {

class WebPage : public WebRig {
  protected:
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::string cell(int dest, int column) {
        const auto v = browser_.evaluate("document.getElementById('dest-" + std::to_string(dest) +
                                         "').cells[" + std::to_string(column) + "].textContent");
        return v && v->is_string() ? v->get<std::string>() : "<none>";
    }
    std::string tallyShown(int dest) {
        const auto v = browser_.evaluate("document.getElementById('dest-" + std::to_string(dest) +
                                         "').dataset.tally");
        return v && v->is_string() ? v->get<std::string>() : "<none>";
    }
    // A screenshot where the docs keep them, or beside the test's files.
    void keepScreenshot(const std::string& name) {
        browser_.evaluate("window.scrollTo(0, 0)");
        const char* dir = std::getenv("KORA_SCREENSHOT_DIR");
        const std::string file = (dir ? std::string(dir) : install_.dir()) + "/" + name;
        ASSERT_TRUE(browser_.screenshot(file));
        std::ifstream in(file, std::ios::binary);
        char magic[8] = {};
        in.read(magic, sizeof magic);
        EXPECT_EQ(std::string(magic + 1, 3), "PNG") << file;
    }

    Browser browser_;
};

TEST_F(WebPage, ShowsTheDeviceFollowsTheRouterAndTakesOnAClick) {
    ASSERT_TRUE(browser_.started()) << browser_.problem();
    startWebDriver();
    ASSERT_TRUE(browser_.open(url(), 1280, 800));
    EXPECT_TRUE(browser_.waitUntil("document.getElementById('link').textContent === 'key needed'"))
        << "without the key the page shows nothing of the device";
    EXPECT_EQ(browser_.evaluate("document.querySelectorAll('#dests tbody tr').length")->get<int>(),
              0);

    ASSERT_TRUE(browser_.click("#key"));
    ASSERT_TRUE(browser_.type(key_));
    ASSERT_TRUE(browser_.click("#usekey"));
    ASSERT_TRUE(
        browser_.waitUntil("document.getElementById('link').textContent === 'live' && "
                           "document.querySelectorAll('#dests tbody tr').length === 16"));
    EXPECT_EQ(cell(4, 1), "Monitor 4");
    EXPECT_EQ(
        browser_.evaluate("document.getElementById('redundancy').textContent")->get<std::string>(),
        "TxRx");
    // The status as the API names it: registration, the slot's target and state, the counters.
    EXPECT_TRUE(
        browser_.waitUntil("document.getElementById('nexus').textContent === 'NEXUS registered'"));
    const std::string slotRow = "document.querySelector('#slots tbody tr')";
    EXPECT_TRUE(browser_.waitUntil(slotRow + " && " + slotRow + ".cells[2].textContent === '" +
                                   install_.comPort(1) + "' && " + slotRow +
                                   ".cells[3].textContent === 'OK'"))
        << "the slot row shows where it goes";
    const auto counters = browser_.evaluate("document.getElementById('counters').textContent");
    ASSERT_TRUE(counters && counters->is_string());
    EXPECT_NE(counters->get<std::string>().find(" router "), std::string::npos)
        << counters->get<std::string>();
    for (const char* missing : {"undefined", "NaN"})
        EXPECT_EQ(counters->get<std::string>().find(missing), std::string::npos)
            << counters->get<std::string>();

    router_->writeLine("set 5 11");
    EXPECT_TRUE(browser_.waitUntil("document.getElementById('dest-5').dataset.tally === '11'"))
        << "shown " << tallyShown(5);
    EXPECT_EQ(cell(5, 3), "Camera 11");

    ASSERT_TRUE(browser_.click("#dest-4"));
    ASSERT_TRUE(browser_.click("#source-7"));
    ASSERT_TRUE(browser_.waitUntil("!document.getElementById('take').disabled"));
    ASSERT_TRUE(browser_.click("#take"));
    EXPECT_TRUE(router_->waitForLine(startsWith("ROUTE 4 7")));
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(4, 7)));
    EXPECT_TRUE(browser_.waitUntil("document.getElementById('dest-4').dataset.tally === '7'"))
        << "shown " << tallyShown(4);

    ASSERT_TRUE(browser_.click("#lock"));
    EXPECT_TRUE(
        browser_.waitUntil("document.getElementById('dest-4').dataset.locked === '1' && "
                           "document.getElementById('take').disabled"));
    keepScreenshot("web-page.png");
}

TEST_F(WebPage, OnAPhoneAnOpenViewShowsTheDeviceButRoutesOnlyWithTheKey) {
    ASSERT_TRUE(browser_.started()) << browser_.problem();
    startWebDriver(16, 16, true);
    router_->writeLine("set 2 3");
    router_->writeLine("set 9 12");
    ASSERT_TRUE(browser_.open(url(), 390, 844, true));
    ASSERT_TRUE(
        browser_.waitUntil("document.getElementById('link').textContent === 'live' && "
                           "document.getElementById('dest-9').dataset.tally === '12'"));
    ASSERT_TRUE(browser_.click("#source-5"));
    EXPECT_TRUE(browser_.evaluate("document.getElementById('take').disabled")->get<bool>())
        << "viewing is open, routing is not";
    keepScreenshot("web-page-phone.png");
}

}  // namespace
}  // namespace e2e
