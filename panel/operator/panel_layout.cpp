// The four layouts of the panel's window and its placement file.
#include <algorithm>

#include "common/decimal.h"
#include "config/ini_file.h"
#include "panel/operator/operator_panel.h"

namespace kora {

namespace {

// The three sections of the placement file; status only always uses kSmallStatus, whatever
// smallScreen holds, so the small-screen and normal status layouts share one saved rectangle.
constexpr const char* kSmallStatus = "SmallStatus";
constexpr const char* kDialogExtend = "DialogExtend";
constexpr const char* kSmallList = "SmallList";

// The fallback covers only an absent key; a key that is present always goes through
// leadingDecimal, whatever its text holds.
int placementValue(const IniDocument& doc, const char* section, const char* key, int fallback) {
    auto text = doc.value(section, key);
    return text ? leadingDecimal(*text) : fallback;
}

}  // namespace

// Routing shown with small screen gives the list alone, routing shown without it the extended
// layout, and routing hidden gives status only in either screen mode.
void OperatorPanel::arrange(bool user) {
    if (layout_.routingShown && layout_.smallScreen)
        arrangeSmallList(user);
    else if (layout_.routingShown)
        arrangeExtended(user);
    else
        arrangeStatusOnly(user);
}

void OperatorPanel::arrangeStatusOnly(bool user) {
    model().checkMenu(kCmdRoutingPanel, false);
    model().setText(kCtlMoreButton, "MORE >>");
    window_.setSizable(false);
    window_.showPanels(true, false);
    const PixelSize frame = window_.frameSize(false);
    // The status panel plus the fixed frame, e.g. a 300x200 panel in a 6x40 frame gives 306x240; a
    // saved w or h in kSmallStatus can therefore move the window but never size it.
    const PixelSize size{layout_.statusPanel.w + frame.w, layout_.statusPanel.h + frame.h};
    restorePlacement(kSmallStatus, size, user, 1);
    // Status only is always exactly the status panel in its frame.
    window_.resizeOnly(size.w, size.h);
    // In small screen the stored Extend choice is left as it was, so collapsing there does not
    // forget that the extended layout was in use.
    if (!layout_.smallScreen) {
        options().extend = 0;
        writeOption("Extend", false);
    }
}

void OperatorPanel::arrangeExtended(bool user) {
    window_.setSizable(true);
    model().checkMenu(kCmdRoutingPanel, true);
    model().setText(kCtlMoreButton, "<< LESS");
    window_.showPanels(true, true);
    // Width is always the status panel plus the sizable frame, the same value maximumWidth
    // reports; only the height defaults to kDefaultExtendedHeight.
    const int width = layout_.statusPanel.w + window_.frameSize(true).w;
    restorePlacement(kDialogExtend, {width, kDefaultExtendedHeight}, user, 0);
    options().extend = 1;
    writeOption("Extend", true);
    displayRefresh();
}

// The status panel is hidden here, and neither the More button's text nor the Extend option is
// touched.
void OperatorPanel::arrangeSmallList(bool user) {
    window_.setSizable(true);
    model().checkMenu(kCmdRoutingPanel, true);
    window_.showPanels(false, true);
    const int width = layout_.statusPanel.w + window_.frameSize(true).w;
    restorePlacement(kSmallList, {width, kDefaultExtendedHeight}, user, 0);
}

void OperatorPanel::restorePlacement(const char* section, PixelSize defaults, bool user,
                                     int direction) {
    const IniDocument doc = IniDocument::load(placementFile_);
    WindowRect r{placementValue(doc, section, "x", 0), placementValue(doc, section, "y", 0),
                 placementValue(doc, section, "w", defaults.w),
                 placementValue(doc, section, "h", defaults.h)};
    if (user) {
        // The frame has just changed: keep the client area where it is.
        const WindowRect now = window_.windowRect();
        const PixelSize sizing = window_.frameSize(true);
        const PixelSize fixed = window_.frameSize(false);
        // Direction 1 means the frame has just become fixed, so the outer origin moves right and
        // down by the frame difference; with a 16-pixel sizable and 6-pixel fixed frame width, x
        // grows by 10, and direction 0 moves it back by 10.
        const int sign = direction == 1 ? 1 : -1;
        r.x = now.x + sign * (sizing.w - fixed.w);
        r.y = now.y + sign * (sizing.h - fixed.h);
        window_.moveAndSize(r);
    } else if (layout_.firstPlacement) {
        window_.moveAndSize(r);
    } else {
        window_.resizeOnly(r.w, r.h);
    }
    layout_.firstPlacement = false;
}

const char* OperatorPanel::placementSection() const {
    if (layout_.routingShown) return layout_.smallScreen ? kSmallList : kDialogExtend;
    return kSmallStatus;
}

void OperatorPanel::savePlacement() {
    if (!window_.windowVisible()) return;
    const WindowRect r = window_.windowRect();
    // A window still at the corner with its creation width has nothing to remember.
    if ((r.x <= 0 || r.y <= 0) && r.w == layout_.creationWidth) return;
    if (!replaceableFile(placementFile_)) return;
    // The file is loaded before the four keys are set, so the other layouts' sections are kept.
    IniDocument doc = IniDocument::load(placementFile_);
    const char* section = placementSection();
    doc.set(section, "x", std::to_string(r.x));
    doc.set(section, "y", std::to_string(r.y));
    doc.set(section, "w", std::to_string(r.w));
    doc.set(section, "h", std::to_string(r.h));
    doc.save(placementFile_);
}

void OperatorPanel::toggleRoutingPanel() {
    // Saved before the flag flips, so the rectangle goes to the section of the layout being left.
    savePlacement();
    layout_.routingShown = !layout_.routingShown;
    arrange(true);
}

void OperatorPanel::toggleSmallScreen() {
    savePlacement();
    layout_.smallScreen = !layout_.smallScreen;
    model().setVisible(kCtlStatusButton, layout_.smallScreen);
    model().checkMenu(kCmdSmallScreen, layout_.smallScreen);
    options().smallScreen = layout_.smallScreen ? 1 : 0;
    writeOption("SmallScreen", layout_.smallScreen);
    // Passes false, so no frame compensation is applied, even though the section and the frame may
    // change.
    arrange(false);
}

int OperatorPanel::maximumWidth() const {
    return layout_.statusPanel.w + window_.frameSize(true).w;
}

// With a 200-pixel status panel: 700 with routing shown normally, 500 for the small list, 200 for
// status only in either mode.
PixelSize OperatorPanel::minimumSize() const {
    const int statusH = layout_.statusPanel.h;
    const int routing = layout_.routingShown ? kMinRoutingHeight : 0;
    const int height = layout_.smallScreen ? (layout_.routingShown ? kMinRoutingHeight : statusH)
                                           : statusH + routing;
    return {maximumWidth(), height};
}

}  // namespace kora
