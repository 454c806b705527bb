// The operator's window through its real widgets under the offscreen
// platform: clicks, list selections, keys, menu items and pixels.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <fstream>
#include <sstream>

#include "config/ini_file.h"
#include "panel/view/operator_window.h"
#include "tests/panel/panel_fixture.h"

namespace kora::test {
namespace {

// Whether some pixel of the image is close to the colour.
bool hasPixel(const QImage& image, Rgb c, int tolerance = 40) {
    // Scans row by row and stops at the first pixel whose red, green and blue each lie within
    // tolerance of c; with the default 40, a pixel (100,50,50) matches (120,40,60) because the
    // differences are 20, 10 and 10, but any single channel 41 away fails.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor p = image.pixelColor(x, y);
            if (std::abs(p.red() - c.r) <= tolerance && std::abs(p.green() - c.g) <= tolerance &&
                std::abs(p.blue() - c.b) <= tolerance)
                return true;
        }
    // Reached when no pixel qualified, which includes an empty image.
    return false;
}

// The colour most pixels of the widget have: its background.
Rgb mainColour(QWidget* w) {
    // The widget is rendered as it is drawn now, so a colour change shows up only once the widget
    // has repainted.
    const QImage image = w->grab().toImage();
    // Keys are whole QRgb values including alpha, so two pixels with the same colour but different
    // alpha are counted apart.
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y)];
    QRgb best = 0;
    int most = 0;
    // The strict comparison keeps the first of tied colours in map order, which is the lowest QRgb
    // value.
    for (auto [rgb, n] : counts)
        if (n > most) {
            most = n;
            best = rgb;
        }
    // Alpha is dropped here, so the result compares directly with the Rgb constants in colours.
    return Rgb{static_cast<uint8_t>(qRed(best)), static_cast<uint8_t>(qGreen(best)),
               static_cast<uint8_t>(qBlue(best))};
}

// Returns the whole file; a file that does not exist yields an empty string, which the help test
// relies on after unlinking the record.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A viewer that records its arguments, one per line.
void writeRecorder(const std::string& script, const std::string& record) {
    // The script prints each argument on its own line and truncates the record on every run, so
    // the record shows only the latest call; the record path goes into the script unquoted.
    std::ofstream out(script);
    out << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << record << "\n";
    // Closed before the chmod so the script is complete before it can be run.
    out.close();
    ::chmod(script.c_str(), 0755);
}

// Each test gets a fresh PanelDriver with its own fakes and driver, plus the real window built on
// top of them.
class PanelWindowTest : public ::testing::Test, public PanelDriver {
  protected:
    // Options are stored before the window exists so the panel reads them at creation; posted work
    // is run before showing, and the wait for exposure lets grabs and clicks act on a painted
    // window.
    void start(bool park = false, bool enableBtn = false, bool virtuals = false) {
        storedOptions(park, enableBtn, virtuals);
        ProgramInfo info;
        info.about = buildAboutTexts("1.0.0", "Legal text");
        info.profilePath = "/etc/kora/DEV_012.INI";
        info.helpFile = helpFile;
        // Unless a test writes a script at this path, TempFile has already removed the file, so no
        // viewer exists there.
        info.opener = viewer.path();
        // The placement file starts absent, so the first window takes its first-start position;
        // the placement test reuses the same path for a second window.
        window = std::make_unique<OperatorWindow>(*view, info, placement.path());
        window->panel().create();
        host.runPosted();
        window->showNormal();
        // A fatal failure here returns only from start, not from the calling test.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    // Widgets are looked up by control id; the casts below yield nullptr when the widget is of
    // another type.
    QWidget* control(int id) { return window->controls().widget(id); }
    QPushButton* button(int id) { return qobject_cast<QPushButton*>(control(id)); }
    QListWidget* list(int id) { return qobject_cast<QListWidget*>(control(id)); }
    void click(int id) { QTest::mouseClick(button(id), Qt::LeftButton); }
    // Rows are zero-based. The item is scrolled into view first because the rectangle of an
    // off-screen item lies outside the viewport and the click would miss it.
    void clickLine(int listId, int row) {
        QListWidget* l = list(listId);
        QListWidgetItem* item = l->item(row);
        ASSERT_NE(item, nullptr);
        l->scrollToItem(item);
        QTest::mouseClick(l->viewport(), Qt::LeftButton, {}, l->visualItemRect(item).center());
    }
    // The lists are visible only after More; clicking it again would hide them, hence the check.
    void showRouting() {
        if (!list(kCtlDestList)->isVisible()) click(kCtlMoreButton);
    }
    void trigger(int command) { window->menuAction(command)->trigger(); }

    // Each TempFile holds a unique unused name: placement for the window geometry, viewer for the
    // opener script and record for the script's output.
    TempFile placement;
    TempFile viewer;
    TempFile record;
    std::string helpFile = "/opt/kora/bin/vxr.html";
    std::unique_ptr<OperatorWindow> window;
};

// With the EnableBtn option on, Take stays disabled until Enable is clicked. Destination row 3 is
// destination 4 and source row 5 is source 6, since without Park there is no extra line.
TEST_F(PanelWindowTest, EnablePeriodThroughClicks) {
    start(false, /*enableBtn=*/true);
    showRouting();
    clickLine(kCtlDestList, 3);
    clickLine(kCtlSourceList, 5);
    EXPECT_EQ(window->panel().routing().selectedSource, 6);
    EXPECT_FALSE(button(kCtlTakeButton)->isEnabled());
    click(kCtlEnableButton);
    EXPECT_TRUE(button(kCtlTakeButton)->isEnabled());
    // Moves the host's fake clock 5000 ms, so the enable period lapses without waiting in real
    // time.
    host.advance(5000);
    EXPECT_FALSE(button(kCtlTakeButton)->isEnabled());
    // A second enable allows one take; Take is disabled again right after it.
    click(kCtlEnableButton);
    click(kCtlTakeButton);
    EXPECT_EQ(driver.state.tally[4], 6);
    EXPECT_FALSE(button(kCtlTakeButton)->isEnabled());
}

// Destination row 2 is destination 3, which is locked before start. Keyboard routing is turned on,
// and a menu Take then still leaves destination 3's tally at 0.
TEST_F(PanelWindowTest, LockedDestinationShowsUnlockAndRefusesTakes) {
    driver.state.lock[3] = 1;
    start(/*park=*/true);
    showRouting();
    trigger(kCmdKeyboard);
    clickLine(kCtlDestList, 2);
    clickLine(kCtlSourceList, 4);
    EXPECT_EQ(button(kCtlLockButton)->text(), "UNLOCK");
    EXPECT_FALSE(button(kCtlTakeButton)->isEnabled());
    EXPECT_FALSE(button(kCtlParkButton)->isEnabled());
    EXPECT_EQ(mainColour(control(kCtlLockBar)), colours::kDarkRed);
    trigger(kCmdTake);
    EXPECT_EQ(driver.state.tally[3], 0);
    // Clicking the button while it reads UNLOCK clears the lock.
    click(kCtlLockButton);
    EXPECT_EQ(button(kCtlLockButton)->text(), "LOCK");
    EXPECT_FALSE(driver.state.locked(3));
}

TEST_F(PanelWindowTest, ParkLineAndParkButton) {
    driver.state.settings.parkSource = 11;
    start(/*park=*/true);
    showRouting();
    EXPECT_EQ(list(kCtlSourceList)->item(0)->text(), "0000: PARK");
    clickLine(kCtlDestList, 1);
    clickLine(kCtlSourceList, 0);
    EXPECT_EQ(window->panel().routing().selectedSource, 0);
    click(kCtlTakeButton);
    EXPECT_TRUE(debug.contains("RC 12 0 2 ',---' 0"));
    // Park routes the configured park source 11 and moves the source selection to row 11.
    click(kCtlParkButton);
    EXPECT_EQ(driver.state.tally[2], 11);
    EXPECT_EQ(list(kCtlSourceList)->currentRow(), 11);
}

// With source hold on, choosing destination row 5 (destination 6) keeps source row 7 (source 8)
// selected instead of moving it, and the take routes source 8 there.
TEST_F(PanelWindowTest, SourceHoldKeepsTheHeldSourceSelected) {
    start();
    showRouting();
    trigger(kCmdSourceHoldOption);
    EXPECT_TRUE(window->menuAction(kCmdSourceHoldOption)->isChecked());
    clickLine(kCtlSourceList, 7);
    click(kCtlSourceHoldButton);
    EXPECT_EQ(button(kCtlSourceHoldButton)->text(), "SHOW TALLIES");
    clickLine(kCtlDestList, 5);
    EXPECT_EQ(list(kCtlSourceList)->currentRow(), 7);
    EXPECT_TRUE(button(kCtlTakeButton)->isEnabled());
    EXPECT_EQ(mainColour(control(kCtlSourceLabel)), colours::kDarkRed);
    click(kCtlTakeButton);
    EXPECT_EQ(driver.state.tally[6], 8);
}

// Destination 9 starts on source 5. After the take the undo field shows that earlier source, Undo
// restores it, and choosing another destination clears the field and disables Undo.
TEST_F(PanelWindowTest, UndoThroughClicks) {
    driver.state.tally[9] = 5;
    start();
    showRouting();
    clickLine(kCtlDestList, 8);
    clickLine(kCtlSourceList, 2);
    click(kCtlTakeButton);
    EXPECT_EQ(qobject_cast<QLabel*>(control(kCtlUndoField))->text(), "s0005");
    click(kCtlUndoButton);
    EXPECT_EQ(driver.state.tally[9], 5);
    clickLine(kCtlDestList, 1);
    EXPECT_EQ(qobject_cast<QLabel*>(control(kCtlUndoField))->text(), "- - -");
    EXPECT_FALSE(button(kCtlUndoButton)->isEnabled());
}

// Destinations from firstVirtual onward get a "v" after the number. Row 10 is destination 11,
// whose virtual route to source 4 selects source row 3.
TEST_F(PanelWindowTest, VirtualLinesAndLabelColours) {
    driver.state.settings.firstVirtual = 10;
    driver.state.virtualRoute[11] = 4;
    start();
    showRouting();
    EXPECT_EQ(list(kCtlDestList)->item(9)->text(), "0010v: Monitor 10");
    EXPECT_EQ(list(kCtlDestList)->item(8)->text(), "0009: Monitor 9");
    EXPECT_EQ(mainColour(control(kCtlDestLabel)), mainColour(control(kCtlCurrentTally)))
        << "a router destination's label is drawn normally";
    clickLine(kCtlDestList, 10);
    QWidget* label = control(kCtlDestLabel);
    EXPECT_EQ(mainColour(label), colours::kYellow);
    EXPECT_TRUE(hasPixel(label->grab().toImage(), colours::kDarkRed, 60)) << "dark red text";
    EXPECT_EQ(mainColour(control(kCtlVirtualBar)), colours::kYellow);
    EXPECT_EQ(qobject_cast<QLabel*>(control(kCtlSourceLabel))->text(),
              "Source ( Virtual Tallies )");
    EXPECT_EQ(list(kCtlSourceList)->currentRow(), 3);
}

// With an external client set, the take goes out as one client route message (source row 2 is
// source 3, destination row 6 is destination 7) and the local tally stays 0.
TEST_F(PanelWindowTest, ExternalClientsTakeGoesToTheClient) {
    driver.state.externalClient = 0x4242;
    start();
    showRouting();
    clickLine(kCtlDestList, 6);
    clickLine(kCtlSourceList, 2);
    click(kCtlTakeButton);
    auto sent = link.texts(kMsgClientRoute);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "RC 12 3 7 ',---' 0");
    EXPECT_EQ(driver.state.tally[7], 0);
}

// In external mode with no external driver, setting the field text colours it red with yellow
// text; once externalDriver is nonzero, the next setText recolours it dark red and the state field
// green.
TEST_F(PanelWindowTest, DriverFieldIsYellowOnRedForAMissingExternalDriver) {
    driver.state.settings.configuredDriverMode = kExternal;
    driver.state.settings.driverMode = kExternal;
    start();
    driver.env.panel.setText(kCtlDriverField, "External");
    QWidget* field = control(kCtlDriverField);
    EXPECT_EQ(mainColour(field), colours::kRed);
    EXPECT_TRUE(hasPixel(field->grab().toImage(), colours::kYellow, 30)) << "yellow text";
    driver.state.externalDriver = 0x99;
    driver.env.panel.setText(kCtlDriverField, "Ext (DLL)");
    EXPECT_EQ(mainColour(field), colours::kDarkRed);
    EXPECT_EQ(mainColour(control(kCtlStateField)), colours::kGreen);
}

// With no stored placement the frame starts at 0,0 and is as wide as the status panel. More then
// grows the window downward while the status panel keeps its place on screen.
TEST_F(PanelWindowTest, PlacementFirstStartMoreAndRestart) {
    start();
    EXPECT_EQ(window->frameGeometry().topLeft(), QPoint(0, 0));
    EXPECT_EQ(window->size().width(), window->statusPanel()->width());
    window->move(60, 40);
    // Lets the move be processed before positions on screen are read.
    QTest::qWait(20);
    const QPoint statusOnScreen = window->statusPanel()->mapToGlobal(QPoint(0, 0));
    const int statusOnlyHeight = window->height();
    click(kCtlMoreButton);
    EXPECT_EQ(button(kCtlMoreButton)->text(), "<< LESS");
    EXPECT_GT(window->height(), statusOnlyHeight);
    EXPECT_EQ(window->statusPanel()->mapToGlobal(QPoint(0, 0)), statusOnScreen);
    EXPECT_TRUE(window->routingPanel()->isVisible());
    EXPECT_GE(window->routingPanel()->y(), window->statusPanel()->height());
    window->resize(window->width(), window->height() + 50);
    const QRect extended = window->frameGeometry();
    // The first window is stopped and destroyed before the second one reads the same placement
    // file.
    window->panel().stop();
    window.reset();

    // A fresh driver with the Extend option set builds a second window, which must restore the
    // enlarged frame exactly.
    PanelDriver again;
    again.storedOptions(false, false);
    again.driver.state.panelOptions.extend = 1;
    OperatorWindow second(*again.view, ProgramInfo{}, placement.path());
    second.panel().create();
    second.showNormal();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&second));
    EXPECT_EQ(second.frameGeometry(), extended);
}

// Source box, destination box, Take and Lock stay disabled until keyboard routing is on; turning
// it on also writes the Keyboard option back through the hook.
TEST_F(PanelWindowTest, MenuHasMnemonicsChecksAndGreyedItems) {
    start();
    EXPECT_EQ(window->menuAction(kCmdViewConfig)->text(), "&View Config Path");
    EXPECT_EQ(window->menuAction(kCmdExit)->text(), "e&Xit");
    EXPECT_EQ(window->menuAction(kCmdSmallScreen)->text(), "&Small Screen Mode");
    for (int id : {kCmdSourceBox, kCmdDestBox, kCmdTake, kCmdLock})
        EXPECT_FALSE(window->menuAction(id)->isEnabled()) << id;
    EXPECT_FALSE(window->menuAction(kCmdVirtualRoutes)->isEnabled()) << "no virtuals";
    trigger(kCmdKeyboard);
    EXPECT_TRUE(window->menuAction(kCmdKeyboard)->isChecked());
    EXPECT_TRUE(window->menuAction(kCmdDestBox)->isEnabled());
    EXPECT_FALSE(window->menuAction(kCmdPark)->isEnabled()) << "park option off";
    EXPECT_EQ(qobject_cast<QLabel*>(control(kCtlKeyboardField))->text(), "Enabled");
    EXPECT_EQ(written["Keyboard"], true);
}

// Keyboard routing focuses the destination list; two Down keys reach row 2 (destination 3). Source
// Box focuses the source list on row 0, and one Down selects source 2.
TEST_F(PanelWindowTest, KeyboardRoutingFocusesTheListsAndTakes) {
    start();
    showRouting();
    trigger(kCmdKeyboard);
    EXPECT_EQ(QApplication::focusWidget(), list(kCtlDestList));
    QTest::keyClick(list(kCtlDestList), Qt::Key_Down);
    QTest::keyClick(list(kCtlDestList), Qt::Key_Down);
    trigger(kCmdSourceBox);
    EXPECT_EQ(QApplication::focusWidget(), list(kCtlSourceList));
    EXPECT_EQ(list(kCtlSourceList)->currentRow(), 0) << "the first line is selected";
    QTest::keyClick(list(kCtlSourceList), Qt::Key_Down);
    trigger(kCmdTake);
    EXPECT_EQ(driver.state.tally[3], 2);
}

// The RxOnly title begins with the device number padded to three digits, and the state field turns
// dark red.
TEST_F(PanelWindowTest, TitleFollowsTheRedundancyState) {
    start();
    trigger(kCmdSetTxRx);
    EXPECT_TRUE(window->windowTitle().contains("TXRX")) << window->windowTitle().toStdString();
    trigger(kCmdSetRxOnly);
    EXPECT_TRUE(window->windowTitle().startsWith("VXR_012 - RxOnly - v"))
        << window->windowTitle().toStdString();
    EXPECT_EQ(mainColour(control(kCtlStateField)), colours::kDarkRed);
}

// F1 runs the viewer with the help file as its only argument; the record is polled for up to 3000
// ms.
TEST_F(PanelWindowTest, HelpOpensTheManualAndAFailedViewerIsNotRetried) {
    writeRecorder(viewer.path(), record.path());
    start();
    QTest::keyClick(window.get(), Qt::Key_F1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return readText(record.path()) == helpFile + "\n"; }, 3000));
    EXPECT_TRUE(boxes.shown.empty());

    // A viewer that is missing at the first request stays unused after it
    // appears; each request says where the manual is.
    TempFile lateViewer;
    // The late viewer's path does not exist yet, so the first show fails.
    HelpCommand help(helpFile, lateViewer.path(), boxes);
    help.show();
    EXPECT_TRUE(help.failed());
    ::unlink(record.path().c_str());
    writeRecorder(lateViewer.path(), record.path());
    // The record was removed and a script now exists at the path, so an empty record after 300 ms
    // shows the failed viewer was not run again.
    help.show();
    QTest::qWait(300);
    EXPECT_EQ(readText(record.path()), "") << "no second try";
    // Both requests raised a box with the same text, the one saying where the manual is.
    ASSERT_EQ(boxes.shown.size(), 2u);
    EXPECT_EQ(boxes.shown[1].text, boxes.shown[0].text);
}

// The profile path contains a space and a semicolon; arriving as a single record line and leaving
// no marker directory shows it was passed as one argument and not run through a shell.
TEST_F(PanelWindowTest, ConfigViewerOpensTheProfileWithoutAShell) {
    writeRecorder(viewer.path(), record.path());
    const std::string odd = "/tmp/kora dir; touch /tmp/kora-shell-ran/DEV_012.INI";
    ConfigViewer dialog(odd, viewer.path(), boxes, nullptr);
    EXPECT_EQ(dialog.windowTitle(), "VXR32 Configuration Information");
    EXPECT_EQ(dialog.findChild<QLineEdit*>("1009")->text().toStdString(), odd);
    EXPECT_TRUE(dialog.findChild<QLineEdit*>("1009")->isReadOnly());
    QTest::mouseClick(dialog.findChild<QPushButton*>("1008"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return readText(record.path()) == odd + "\n"; }, 3000));
    struct stat st {};
    EXPECT_NE(::stat("/tmp/kora-shell-ran", &st), 0);
    // Leaves time for a failure box to appear before checking that none did.
    QTest::qWait(100);
    EXPECT_TRUE(boxes.shown.empty());
}

// Without a working xdg-open, F1 and Edit Config say what could not be
// opened, why, and where the file is: a viewer that is missing at once, one
// that fails (xdg-open's status 3: no tool for the file) when it ends.
TEST_F(PanelWindowTest, AFailedOpenSaysWhereTheFileIs) {
    // Each case is checked through both the help command and the config viewer.
    const std::string profile = "/etc/kora/DEV_012.INI";
    struct Case {
        const char* viewer;  // script body; nullptr: no viewer at all
        const char* why;
    };
    // The nullptr case leaves the opener path removed; the other writes a script that exits with
    // status 3.
    const Case cases[] = {{nullptr, " was not found"}, {"exit 3", " ended with status 3"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempFile opener;
        if (c.viewer != nullptr) {
            std::ofstream(opener.path()) << "#!/bin/sh\n" << c.viewer << "\n";
            ::chmod(opener.path().c_str(), 0755);
        }
        // The message names the viewer by the part of its path after the last slash.
        const std::string name = opener.path().substr(opener.path().rfind('/') + 1);
        // Cleared so that index 0 belongs to this case's help message and index 1 to its config
        // message.
        boxes.shown.clear();
        HelpCommand help(helpFile, opener.path(), boxes);
        help.show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.shown.empty(); }, 10000));
        EXPECT_EQ(boxes.shown[0].caption, "VXR32 Help");
        EXPECT_EQ(boxes.shown[0].text,
                  "The help file could not be opened: " + name + c.why + ".\nIt is " + helpFile);

        ConfigViewer dialog(profile, opener.path(), boxes, nullptr);
        QTest::mouseClick(dialog.findChild<QPushButton*>("1008"), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.shown.size() == 2; }, 10000));
        EXPECT_EQ(boxes.shown[1].caption, "VXR32 Configuration Information");
        EXPECT_EQ(boxes.shown[1].text,
                  "The profile could not be opened: " + name + c.why + ".\nIt is " + profile);
    }
}

// The build stamp must be a three-letter month, a day padded to two characters with a space, a
// four-digit year, then hours, minutes and seconds.
TEST_F(PanelWindowTest, AboutBoxFields) {
    AboutBox box(buildAboutTexts("2.3.4", "Legal words"), nullptr);
    EXPECT_EQ(box.windowTitle(), "About VXR32.exe");
    EXPECT_EQ(box.findChild<QLabel*>("1998")->text(), "Version 2.3.4");
    const QRegularExpression built(
        R"(^[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} - [0-9]{2}:[0-9]{2}:[0-9]{2}$)");
    EXPECT_TRUE(built.match(box.findChild<QLabel*>("1999")->text()).hasMatch())
        << box.findChild<QLabel*>("1999")->text().toStdString();
    EXPECT_EQ(box.findChild<QLabel*>("2000")->text(), "Legal words");
}

}  // namespace
}  // namespace kora::test

// The offscreen platform is chosen only when QT_QPA_PLATFORM is unset or empty, so a caller's
// choice is kept.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Built before any widget and before gtest parses argv; QApplication removes the options it
    // recognises and updates argc, so gtest sees the rest.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
