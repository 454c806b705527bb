// The driver's page in a real browser (headless Chromium): it asks for the
// key, shows the device with the names NEXUS gives, follows a change made at
// the router without reloading, and a take clicked on it reaches the router
// and comes back to NEXUS; a salvo of several destinations too. A failed
// slot and a driver that has gone are in plain sight, and a phone keeps
// TAKE on its screen. Screenshots go to $KORA_SCREENSHOT_DIR when set.
#include <csignal>
#include <cstdlib>
#include <fstream>

#include "tests/e2e/browser.h"
#include "tests/e2e/web_rig.h"

namespace e2e {
namespace {

// Adds a headless browser to the driver rig; the helpers read the page by evaluating JavaScript in
// it, and startLive, openWithKey and giveKey chain so that a test can begin on a live page showing
// every destination.
class WebPage : public WebRig {
  protected:
    // Built from port_, so every test here calls it only after startWebDriver has run.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::string cell(int dest, int column) {
        const auto v = browser_.evaluate("document.getElementById('dest-" + std::to_string(dest) +
                                         "').cells[" + std::to_string(column) + "].textContent");
        return v && v->is_string() ? v->get<std::string>() : "<none>";
    }
    // The row's data-tally attribute as a string; the tests print it in failure messages when the
    // tally they wait for does not appear.
    std::string tallyShown(int dest) {
        const auto v = browser_.evaluate("document.getElementById('dest-" + std::to_string(dest) +
                                         "').dataset.tally");
        return v && v->is_string() ? v->get<std::string>() : "<none>";
    }
    // A screenshot where the docs keep them, or beside the test's files.
    void keepScreenshot(const std::string& name) {
        // Each screenshot then starts at the head of the page, whatever earlier steps scrolled.
        browser_.evaluate("window.scrollTo(0, 0)");
        const char* dir = std::getenv("KORA_SCREENSHOT_DIR");
        const std::string file = (dir ? std::string(dir) : install_.dir()) + "/" + name;
        ASSERT_TRUE(browser_.screenshot(file));
        std::ifstream in(file, std::ios::binary);
        // A PNG file starts with one byte and then the letters "PNG", so bytes 1 to 3 are
        // compared. A short or missing file leaves the zeros, and the check fails.
        char magic[8] = {};
        in.read(magic, sizeof magic);
        EXPECT_EQ(std::string(magic + 1, 3), "PNG") << file;
    }

    // The driver, and its page in the browser with the key given.
    void startLive() {
        // Nothing else can work without the browser; problem() says why it did not start.
        ASSERT_TRUE(browser_.started()) << browser_.problem();
        startWebDriver();
        openWithKey();
    }
    // The page with the key given, live and showing every destination.
    void openWithKey(int width = 1280, int height = 800, bool mobile = false) {
        // Width, height and mobile choose the viewport: 1280 by 800 on a desk by default, 390 by
        // 844 for the phone tests.
        ASSERT_TRUE(browser_.open(url(), width, height, mobile));
        giveKey();
    }
    // The key typed in and used: the page goes live with every destination.
    void giveKey() {
        // The key field is clicked, the key typed into it and the button pressed. The wait asks
        // for the 'live' link and exactly sixteen rows, so it suits only drivers started with
        // sixteen destinations.
        ASSERT_TRUE(browser_.click("#key"));
        ASSERT_TRUE(browser_.type(key_));
        ASSERT_TRUE(browser_.click("#usekey"));
        ASSERT_TRUE(
            browser_.waitUntil("document.getElementById('link').textContent === 'live' && "
                               "document.querySelectorAll('#dests tbody tr').length === 16"));
    }
    // True only when the evaluation gives a boolean true; a missing element counts as enabled.
    bool disabled(const std::string& id) {
        const auto v = browser_.evaluate("document.getElementById('" + id + "').disabled");
        return v && v->is_boolean() && v->get<bool>();
    }

    Browser browser_;
};

// The page is opened without the key first, then given it, then checked in turn for the status
// fields, a change pushed from the router, a take clicked and a lock.
TEST_F(WebPage, ShowsTheDeviceFollowsTheRouterAndTakesOnAClick) {
    ASSERT_TRUE(browser_.started()) << browser_.problem();
    startWebDriver();
    ASSERT_TRUE(browser_.open(url(), 1280, 800));
    // Without the key the page shows no rows at all, not even empty ones.
    EXPECT_TRUE(browser_.waitUntil("document.getElementById('link').textContent === 'key needed'"))
        << "without the key the page shows nothing of the device";
    EXPECT_EQ(browser_.evaluate("document.querySelectorAll('#dests tbody tr').length")->get<int>(),
              0);

    giveKey();
    EXPECT_EQ(cell(4, 1), "Monitor 4");
    EXPECT_EQ(
        browser_.evaluate("document.getElementById('redundancy').textContent")->get<std::string>(),
        "TxRx");
    // The status as the API names it: registration, the slot's target and state, the counters.
    EXPECT_TRUE(
        browser_.waitUntil("document.getElementById('nexus').textContent === 'NEXUS registered'"));
    // The guard on the row itself keeps the expression from throwing before the first status has
    // filled the table. cells[2] is the target and cells[3] the state.
    const std::string slotRow = "document.querySelector('#slots tbody tr')";
    EXPECT_TRUE(browser_.waitUntil(slotRow + " && " + slotRow + ".cells[2].textContent === '" +
                                   install_.comPort(1) + "' && " + slotRow +
                                   ".cells[3].textContent === 'OK'"))
        << "the slot row shows where it goes";
    const auto counters = browser_.evaluate("document.getElementById('counters').textContent");
    ASSERT_TRUE(counters && counters->is_string());
    EXPECT_NE(counters->get<std::string>().find(" router "), std::string::npos)
        << counters->get<std::string>();
    // A counter the page failed to fill would read "undefined" or "NaN".
    for (const char* missing : {"undefined", "NaN"})
        EXPECT_EQ(counters->get<std::string>().find(missing), std::string::npos)
            << counters->get<std::string>();

    // The router changes destination 5 on its own; the page must follow without reloading, and
    // column 3 shows the source's name, "Camera 11".
    router_->writeLine("set 5 11");
    EXPECT_TRUE(browser_.waitUntil("document.getElementById('dest-5').dataset.tally === '11'"))
        << "shown " << tallyShown(5);
    EXPECT_EQ(cell(5, 3), "Camera 11");

    // A destination and then a source are picked; TAKE is enabled only once both are, hence the
    // wait before clicking it.
    ASSERT_TRUE(browser_.click("#dest-4"));
    ASSERT_TRUE(browser_.click("#source-7"));
    ASSERT_TRUE(browser_.waitUntil("!document.getElementById('take').disabled"));
    ASSERT_TRUE(browser_.click("#take"));
    EXPECT_TRUE(router_->waitForLine(startsWith("ROUTE 4 7")));
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(4, 7)));
    EXPECT_TRUE(browser_.waitUntil("document.getElementById('dest-4').dataset.tally === '7'"))
        << "shown " << tallyShown(4);

    // The lock applies to destination 4, still selected, and a locked destination disables TAKE.
    ASSERT_TRUE(browser_.click("#lock"));
    EXPECT_TRUE(
        browser_.waitUntil("document.getElementById('dest-4').dataset.locked === '1' && "
                           "document.getElementById('take').disabled"));
    keepScreenshot("web-page.png");
}

// Here the page goes live with no key given, as the driver was started with the third argument
// true. The router's crosspoints are set before the page opens, so the page must show them from
// polling.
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
    // Picking a source without the key still leaves TAKE disabled.
    EXPECT_TRUE(browser_.evaluate("document.getElementById('take').disabled")->get<bool>())
        << "viewing is open, routing is not";
    keepScreenshot("web-page-phone.png");
}

TEST_F(WebPage, AFailedSlotRaisesTheAlarmAndMarksItsDestinations) {
    startLive();
    EXPECT_TRUE(browser_.evaluate("document.getElementById('alarm').classList.contains('hidden')")
                    ->get<bool>());
    // SIGSTOP freezes the router process; the 30-second deadline leaves the driver time to declare
    // the slot failed.
    router_->signal(SIGSTOP);  // the router stops answering its polls
    EXPECT_TRUE(
        browser_.waitUntil("document.getElementById('alarm').textContent === 'Port 1 failed' && "
                           "!document.getElementById('alarm').classList.contains('hidden')",
                           std::chrono::seconds(30)))
        << "the header names the failed slot";
    // Every row is checked, not only one, and column 4 of a row reads "STALE".
    EXPECT_TRUE(browser_.waitUntil(
        "[...document.querySelectorAll('#dests tbody tr')].every(tr => tr.dataset.stale === '1')"))
        << "every destination the slot serves is marked";
    EXPECT_EQ(cell(3, 4), "STALE");
    keepScreenshot("web-page-failed-slot.png");
    // SIGCONT lets the router answer again, and both the alarm and the marks must clear.
    router_->signal(SIGCONT);
    EXPECT_TRUE(
        browser_.waitUntil("document.getElementById('alarm').classList.contains('hidden') && "
                           "document.getElementById('dest-3').dataset.stale === '0'",
                           std::chrono::seconds(30)))
        << "the alarm goes when the slot answers again";
}

// TAKE is made usable before the driver ends, so its being disabled afterwards comes from the lost
// connection. The driver is expected to exit with 0 on SIGTERM.
TEST_F(WebPage, ADriverThatEndsGreysThePageAndDisablesItsButtons) {
    startLive();
    ASSERT_TRUE(browser_.click("#dest-4"));
    ASSERT_TRUE(browser_.click("#source-7"));
    ASSERT_FALSE(disabled("take"));
    driver_->signal(SIGTERM);
    EXPECT_EQ(driver_->waitExit(), 0);
    EXPECT_TRUE(
        browser_.waitUntil("document.getElementById('link').textContent === 'connection lost' && "
                           "document.body.classList.contains('lost')"));
    // Every button that could send something is checked, the salvo's included.
    for (const char* id : {"take", "park", "lock", "several", "salvo-take"})
        EXPECT_TRUE(disabled(id)) << id;
    EXPECT_EQ(browser_.evaluate("getComputedStyle(document.querySelector('main')).filter")
                  ->get<std::string>(),
              "grayscale(1)");
    keepScreenshot("web-page-lost.png");
}

TEST_F(WebPage, OnAPhoneTakeStaysOnScreenAndNothingIsCutOff) {
    ASSERT_TRUE(browser_.started()) << browser_.problem();
    startWebDriver();
    openWithKey(390, 844, true);
    // The bounds of TAKE must fit the viewport both at the top of the page and when scrolled to
    // its end.
    for (const char* at : {"0", "document.documentElement.scrollHeight"}) {
        browser_.evaluate(std::string("window.scrollTo(0, ") + at + ")");
        const auto take = browser_.evaluate(
            "(() => { const r = document.getElementById('take').getBoundingClientRect(); "
            "return r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth; "
            "})()");
        EXPECT_TRUE(take && take->get<bool>()) << "TAKE is off the screen, scrolled to " << at;
    }
    // A scrollWidth above the 390-pixel viewport means the page scrolls sideways.
    EXPECT_LE(browser_.evaluate("document.documentElement.scrollWidth")->get<int>(), 390)
        << "something is wider than the phone";
    // Counts the elements inside main that scroll vertically and have content taller than
    // themselves; there must be none.
    EXPECT_EQ(browser_
                  .evaluate("[...document.querySelectorAll('main *')].filter(e => "
                            "['auto', 'scroll'].includes(getComputedStyle(e).overflowY) && "
                            "e.scrollHeight > e.clientHeight).length")
                  ->get<int>(),
              0)
        << "a scroll area inside the page";
    // On a phone each slot row is shown as a block instead of a table row.
    EXPECT_EQ(
        browser_.evaluate("getComputedStyle(document.querySelector('#slots tbody tr')).display")
            ->get<std::string>(),
        "block")
        << "the ports are rows of their own";
}

// "#several" lets three destinations be selected at once; one TAKE sends all three from source 6,
// which the page reports as "Sent 3 routes" before the line fades within ten seconds.
TEST_F(WebPage, ASalvoOfSeveralDestinationsReachesTheRouter) {
    startLive();
    ASSERT_TRUE(browser_.click("#several"));
    for (const char* dest : {"#dest-2", "#dest-3", "#dest-9"}) ASSERT_TRUE(browser_.click(dest));
    ASSERT_TRUE(browser_.click("#source-6"));
    ASSERT_TRUE(browser_.waitUntil("!document.getElementById('take').disabled"));
    ASSERT_TRUE(browser_.click("#take"));
    EXPECT_TRUE(
        browser_.waitUntil("document.getElementById('message').textContent.startsWith("
                           "'Sent 3 routes')"))
        << browser_.evaluate("document.getElementById('message').textContent")->dump();
    EXPECT_TRUE(browser_.waitUntil("document.getElementById('message').className === 'faded'",
                                   std::chrono::seconds(10)))
        << "the line about what was sent fades";
    // Each destination must reach the router and come back to NEXUS as its own route.
    for (int dest : {2, 3, 9}) {
        EXPECT_TRUE(router_->waitForLine(startsWith("ROUTE " + std::to_string(dest) + " 6")));
        EXPECT_TRUE(nexus_->waitForLine(revertiveOf(dest, 6)));
    }
    // A pasted list is one salvo too.
    ASSERT_TRUE(
        browser_.evaluate("document.getElementById('salvo').open = true; "
                          "document.getElementById('salvo-list').value = '11 4\\n12 5'; true"));
    ASSERT_TRUE(browser_.click("#salvo-take"));
    EXPECT_TRUE(router_->waitForLine(startsWith("ROUTE 11 4")));
    EXPECT_TRUE(router_->waitForLine(startsWith("ROUTE 12 5")));
}

// Forgetting the key must empty the tables and the source list and bring back the texts of a page
// that has no key.
TEST_F(WebPage, ForgettingTheKeyClearsWhatWasShown) {
    startLive();
    ASSERT_TRUE(browser_.click("#forget"));
    EXPECT_TRUE(
        browser_.waitUntil("document.querySelectorAll('#dests tbody tr').length === 0 && "
                           "document.querySelectorAll('#sources li').length === 0 && "
                           "document.getElementById('link').textContent === 'key needed' && "
                           "document.getElementById('redundancy').textContent === "
                           "'waiting for the driver'"));
}

}  // namespace
}  // namespace e2e
