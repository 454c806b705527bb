/*
 * Runs the operator panel: lists of sources and destinations named by NEXUS, the tally of the
 * selected destination, and the Take, Park, Undo and Lock controls, which become RC and RL command
 * texts for the driver. create() chains the panel into the driver's timer, command and stop hooks,
 * keeping the earlier handlers for what the panel does not take, and subscribes to tally and lock
 * changes. Selection, source hold, undo and arming live in routing_, while the stored panel
 * options are flipped in place and written back through the writePanelOption hook. The ENABLE
 * button arms the routing buttons until the kTimerEnable timer fires.
 */
#include "panel/operator/operator_panel.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/format.h"
#include "common/timer_ids.h"
#include "core/menu_commands.h"

namespace kora {

namespace {

// Shown in the tally and undo fields when there is no value.
constexpr const char* kNoValue = "- - -";
// Row 0 of the source list while the park option is on, which shifts every source down one row.
constexpr const char* kParkLine = "0000: PARK";

}  // namespace

OperatorPanel::OperatorPanel(DriverView& view, PanelWindow& window, std::string placementFile)
    : view_(view), window_(window), placementFile_(std::move(placementFile)) {}

OperatorPanel::~OperatorPanel() {
    // The subscription is made in hookIntoDriver, so the view must outlive the panel.
    view_.unsubscribe(subscription_);
}

void OperatorPanel::writeOption(const char* key, bool on) {
    // Without a hook the option changes only in memory.
    if (view_.hooks().writePanelOption) view_.hooks().writePanelOption(key, on);
}

void OperatorPanel::hookIntoDriver() {
    WindowHooks& hooks = view_.hooks();
    // Only kTimerEnable is the panel's; any other id goes to the handler that was there before, so
    // the driver's own timers still run.
    auto previousTimer = hooks.timer;
    hooks.timer = [this, previousTimer](int id) {
        if (id == kTimerEnable)
            timerTick(id);
        else if (previousTimer)
            previousTimer(id);
    };
    auto previousCommand = hooks.command;
    // A command the panel does not handle (menuCommand returns false) falls through to the earlier
    // handler.
    hooks.command = [this, previousCommand](int id) {
        if (!menuCommand(id) && previousCommand) previousCommand(id);
    };
    hooks.panelStop = [this] { stop(); };
    subscription_ = view_.subscribe([this](const ViewEvent& e) {
        // Only the selected destination is refreshed; destinationChanged ignores the others.
        if (e.change == ViewChange::kTally || e.change == ViewChange::kLock)
            destinationChanged(e.number);
    });
    // Any change to one of the four status fields recolours all four.
    model().addListener([this](int id) {
        if (id == kCtlDriverField || id == kCtlClientField || id == kCtlKeyboardField ||
            id == kCtlStateField)
            statusColours();
    });
}

void OperatorPanel::initialTexts() {
    PanelModel& m = model();
    m.setText(kCtlRevertiveCount, "00000000");
    m.setText(kCtlCommandCount, "00000000");
    m.setText(kCtlMoreButton, "MORE >>");
    for (int s = 1; s <= kPortSlots; ++s) m.setText(kCtlPortCom + s, "--");
    m.setText(kCtlSourceLabel, "    Source");
    m.setText(kCtlDestLabel, "Destination");
    m.setText(kCtlCurrentTally, kNoValue);
    m.setText(kCtlVirtualTableButton, "VIRTUAL TABLE");
    m.setText(kCtlSourceHoldButton, "SOURCE HOLD");
    m.setText(kCtlParkButton, "PARK");
    m.setText(kCtlTakeButton, "TAKE");
    m.setText(kCtlEnableButton, "ENABLE");
    m.setText(kCtlUndoButton, "UNDO");
    m.setText(kCtlUndoField, kNoValue);
    m.setText(kCtlStatusButton, "<< STATUS");
    // These stay disabled until a destination is selected and the buttons are armed.
    for (int id : {kCtlTakeButton, kCtlParkButton, kCtlUndoButton, kCtlLockButton})
        m.setEnabled(id, false);
}

void OperatorPanel::create() {
    view_.debugLine("Creating Dialog");
    hookIntoDriver();
    initialTexts();
    layout_.statusPanel = window_.statusPanelSize();
    const PanelOptions& stored = options();
    // Park, EnableBtn and Virtuals are stored inverted: toggling once applies them.
    toggleParkOption();
    layout_.smallScreen = stored.smallScreen != 0;
    layout_.routingShown = stored.extend != 0;
    model().setVisible(kCtlStatusButton, layout_.smallScreen);
    model().checkMenu(kCmdSmallScreen, layout_.smallScreen);
    // The keyboard option is applied by its own menu toggle, once the window runs.
    view_.postMenuCommand(kCmdKeyboard);
    model().setEnabled(kCtlSourceHoldButton, false);
    model().checkMenu(kCmdSourceHoldOption, false);
    routing_.sourceHoldOption = false;
    fillLists();
    routing_.selectedDest = 1;
    model().selectedDestination = 1;
    routing_.sourceHold = false;
    // Toggles, like the park option above, to apply the inverted stored value.
    toggleEnableOption();
    applyVirtualOption();
    statusColours();
    arrange(false);
    // Taken after the first arrange, so it is the width of the arranged window.
    layout_.creationWidth = window_.windowRect().w;
    displayRefresh();
    // Minimised once placed, so that restoring it shows the placed window.
    window_.showMinimised();
}

void OperatorPanel::stop() {
    savePlacement();
}

// ---- lists -----------------------------------------------------------------

std::string OperatorPanel::lineText(int number, const std::string& name) const {
    const int32_t fv = facts().firstVirtual;
    // For example, with firstVirtual 9, number 12 named CAM reads "0012v: CAM" and number 3 reads
    // "0003: CAM"; with firstVirtual 0 no row is marked.
    const char* fmt = (fv != 0 && number >= fv) ? "%04dv: %s" : "%04d: %s";
    return format(fmt, number, name.c_str());
}

std::string OperatorPanel::queryName(int kind, int number) {
    // Each query is bounded on its own: a slow answer costs its own time only.
    // NEXUS that does not answer at all costs one send time-out; the link
    // then skips it, and the remaining lines go without names.
    return view_.nexusName(static_cast<NameKind>(kind), number);
}

void OperatorPanel::fillList(int listId, int kind, int count) {
    std::vector<std::string> lines;
    // The PARK row is added only to the source list.
    if (listId == kCtlSourceList && parkOn()) lines.emplace_back(kParkLine);
    // The extent covers the longest line but never less than kListMinLineLength characters, so the
    // list can scroll sideways to show long names.
    size_t longest = kListMinLineLength;
    for (int i = 1; i <= count; ++i) {
        lines.push_back(lineText(i, queryName(kind, i)));
        longest = std::max(longest, lines.back().size());
    }
    model().setLines(listId, std::move(lines));
    model().setHorizontalExtent(listId, kListPixelsPerChar * static_cast<int>(longest));
}

void OperatorPanel::fillLists() {
    const DriverFacts f = facts();
    // Kind 0 asks for source names and kind 1 for destination names; both lists are capped at
    // kMaxDest rows.
    fillList(kCtlSourceList, 0, std::min(f.sources, kMaxDest));
    fillList(kCtlDestList, 1, std::min(f.destinations, kMaxDest));
    model().listsCreated = true;
}

int OperatorPanel::sourcePosition(int source) const {
    // With the PARK row at 0, source 3 sits in row 3; without it, source 3 sits in row 2.
    return parkOn() ? source : source - 1;
}

// ---- display ---------------------------------------------------------------

void OperatorPanel::displayRefresh() {
    const int sel = routing_.selectedDest;
    // Guards the lookup of the destination.
    if (sel < 1 || sel > kMaxDest) return;
    const DestinationView dest = view_.destination(sel);
    // Virtual tallies are shown only on devices with virtuals, either when the option is on or
    // when the selected destination is itself virtual.
    const bool virtualShown =
        facts().firstVirtual != 0 && (options().virtuals != 0 || routing_.virtualDest);
    routing_.displayedTally = virtualShown ? dest.virtualTally : dest.tally;
    model().setText(kCtlSourceLabel, virtualShown ? "Source ( Virtual Tallies )" : "Source");
    model().setText(kCtlCurrentTally, format("s%04d", routing_.displayedTally));
    // An unknown tally clears the source selection. Under source hold the list keeps the held
    // source and only the label changes.
    if (routing_.displayedTally == -1)
        model().select(kCtlSourceList, -1);
    else if (routing_.sourceHold)
        model().setText(kCtlSourceLabel, "Route Selected Source ( No Tally )");
    else
        model().select(kCtlSourceList, sourcePosition(routing_.displayedTally));
    model().select(kCtlDestList, sel - 1);
    routingColours();
}

void OperatorPanel::routingColours() {
    using namespace colours;
    const int sel = routing_.selectedDest;
    const int32_t fv = facts().firstVirtual;
    PanelModel& m = model();
    if (routing_.destLocked)
        m.setColours(kCtlLockBar, kDarkRed, kDarkRed);
    else
        m.clearColours(kCtlLockBar);
    // The virtual bar lights when the selected destination, or the source it is routed to
    // virtually, is at or above firstVirtual.
    const bool plainDest = fv == 0 || (sel < fv && view_.destination(sel).virtualTally < fv);
    if (plainDest)
        m.clearColours(kCtlVirtualBar);
    else
        m.setColours(kCtlVirtualBar, kYellow, kYellow);
    const bool virtualLook = options().virtuals != 0 || routing_.virtualDest;
    if (virtualLook)
        m.setColours(kCtlDestLabel, kYellow, kDarkRed);
    else
        m.clearColours(kCtlDestLabel);
    // Source hold takes precedence over the virtual look for the source label.
    if (routing_.sourceHold)
        m.setColours(kCtlSourceLabel, kDarkRed, kYellow);
    else if (virtualLook)
        m.setColours(kCtlSourceLabel, kYellow, kDarkRed);
    else
        m.clearColours(kCtlSourceLabel);
}

void OperatorPanel::statusColours() {
    using namespace colours;
    const DriverFacts s = facts();
    PanelModel& m = model();
    // An active external driver overrides the configured mode's colour.
    Rgb driver = s.configuredDriverMode == kExternal ? kRed : kGreen;
    if (s.externalDriver) driver = kDarkRed;
    m.setColours(kCtlDriverField, driver, kYellow);
    m.setColours(kCtlClientField, s.externalClient ? kDarkRed : kGreen, kYellow);
    m.setColours(kCtlKeyboardField, keyboardOn() ? kDarkRed : kGreen, kYellow);
    m.setColours(kCtlStateField, s.redundancy == kTxRx ? kGreen : kDarkRed, kYellow);
}

void OperatorPanel::destinationChanged(int dest) {
    if (dest != routing_.selectedDest) return;
    // A lock or unlock of the selected destination refreshes as a selection does.
    if (view_.destination(dest).locked != routing_.destLocked)
        refreshAfterSelection();
    else
        displayRefresh();
}

// ---- buttons ---------------------------------------------------------------

void OperatorPanel::buttonRefresh(bool armed) {
    // Any arming in progress ends here; enable() restarts the timer after this call.
    view_.stopTimer(kTimerEnable);
    PanelModel& m = model();
    m.setText(kCtlEnableButton, enableOptionOn() ? "ENABLE" : "ENABLED");
    m.setEnabled(kCtlEnableButton, enableOptionOn());
    const int sel = routing_.selectedDest;
    const DriverFacts f = facts();
    // With no valid destination, only the ENABLE button is updated.
    if (!f.destValid(sel)) return;
    // The lock button follows armed even when the destination is locked, so that it can still
    // unlock; the routing buttons need the destination unlocked as well.
    m.setEnabled(kCtlLockButton, armed);
    routing_.destLocked = view_.destination(sel).locked;
    m.setText(kCtlLockButton, routing_.destLocked ? "UNLOCK" : "LOCK");
    routing_.armed = armed && !routing_.destLocked;
    m.setEnabled(kCtlParkButton, parkOn() && routing_.armed);
    m.setEnabled(kCtlTakeButton, f.sourceValid(routing_.selectedSource) && routing_.armed);
    m.setEnabled(kCtlUndoButton, routing_.undoAvailable && routing_.armed);
    routingColours();
}

void OperatorPanel::refreshAfterSelection() {
    view_.stopTimer(kTimerEnable);
    // A new selection drops the chosen source unless source hold keeps one.
    routing_.selectedSource = routing_.sourceHold ? routing_.heldSource : -1;
    buttonRefreshByOption();
    displayRefresh();
}

void OperatorPanel::enable() {
    // The timer must start after buttonRefresh, which stops kTimerEnable first.
    buttonRefresh(true);
    view_.startTimer(kTimerEnable, kEnablePeriodMs);
}

void OperatorPanel::timerTick(int timerId) {
    if (timerId == kTimerEnable) buttonRefreshByOption();
}

void OperatorPanel::take() {
    const DriverFacts s = facts();
    const int src = routing_.selectedSource;
    const int dest = routing_.selectedDest;
    if (s.sourceValid(src) && s.destValid(dest)) {
        const DestinationView shown = view_.destination(dest);
        // The route being replaced becomes the undo source, read from the virtual tally when
        // virtual routing is on. A value of 0 leaves the previous undo in place.
        const int32_t before = s.virtualRouting() ? shown.virtualTally : shown.tally;
        if (before != 0) {
            routing_.undoSource = before;
            routing_.undoAvailable = true;
            model().setText(kCtlUndoField, format("s%04d", before));
            // The Undo menu entry is ungrayed only while the keyboard option is on.
            if (keyboardOn()) model().grayMenu(kCmdUndo, false);
        }
        runTake(s);
    }
    // Runs whether or not the take was sent, so the buttons always reflect the new state.
    buttonRefreshByOption();
}

void OperatorPanel::runTake(const DriverFacts& s) {
    // For example, device 5, source 3 and destination 12 give "RC 5 3 12 ',---' 0".
    std::string text =
        format("RC %d %d %d ',---' 0", s.device, routing_.selectedSource, routing_.selectedDest);
    view_.debugLine(text);
    // With an external client the route goes through the client instead of command entry.
    if (s.externalClient)
        view_.routeThroughClient(text);
    else
        view_.enterCommand(text);
}

void OperatorPanel::park() {
    // Park and undo reuse take(), so they record undo and check validity the same way.
    routing_.selectedSource = facts().parkSource;
    take();
}

void OperatorPanel::undo() {
    routing_.selectedSource = routing_.undoSource;
    take();
}

void OperatorPanel::lockOrUnlock() {
    window_.beep();
    const DriverFacts s = facts();
    const int dest = routing_.selectedDest;
    if (s.destValid(dest)) {
        // Toggles the current lock: for device 5, destination 12 unlocked, the text is "RL 5 12 12
        // 1 0"; if it is locked, the 1 becomes 0.
        const char* fmt = view_.destination(dest).locked ? "RL %d %d %d 0 0" : "RL %d %d %d 1 0";
        std::string text = format(fmt, s.device, dest, dest);
        // Locks bypass the commands-enabled gate and are not counted.
        view_.runCommandNow(text);
    }
    refreshAfterSelection();
}

void OperatorPanel::toggleSourceHold() {
    RoutingState& r = routing_;
    r.sourceHold = !r.sourceHold;
    if (r.sourceHold) {
        const int position = model().control(kCtlSourceList).selection;
        // Same row-to-source mapping as sourceSelected: with PARK shown, row p is source p,
        // otherwise p + 1.
        r.heldSource = position == -1 ? -1 : position + (parkOn() ? 0 : 1);
        model().setText(kCtlSourceHoldButton, "SHOW TALLIES");
    } else {
        r.heldSource = 0;
        model().setText(kCtlSourceHoldButton, "SOURCE HOLD");
    }
    displayRefresh();
}

void OperatorPanel::toggleSourceHoldOption() {
    routing_.sourceHoldOption = !routing_.sourceHoldOption;
    const bool on = routing_.sourceHoldOption;
    model().setEnabled(kCtlSourceHoldButton, on);
    model().checkMenu(kCmdSourceHoldOption, on);
    // Turning the option off also leaves an active hold.
    if (!on && routing_.sourceHold) toggleSourceHold();
}

void OperatorPanel::toggleEnableOption() {
    PanelOptions& stored = options();
    stored.enableBtn = stored.enableBtn ? 0 : 1;
    model().checkMenu(kCmdEnableOption, enableOptionOn());
    writeOption("EnableBtn", enableOptionOn());
    buttonRefreshByOption();
}

void OperatorPanel::toggleParkOption() {
    PanelOptions& stored = options();
    stored.park = stored.park ? 0 : 1;
    const bool on = parkOn();
    PanelModel& m = model();
    m.setEnabled(kCtlParkButton, on);
    m.checkMenu(kCmdParkOption, on);
    // The Park menu entry is usable only when both the park option and the keyboard option are on.
    m.grayMenu(kCmdPark, !(on && keyboardOn()));
    // The PARK row is added or removed in place, so the source rows shift by one, as
    // sourcePosition expects.
    if (on)
        m.insertLine(kCtlSourceList, 0, kParkLine);
    else
        m.deleteLine(kCtlSourceList, 0);
    writeOption("Park", on);
    buttonRefreshByOption();
}

void OperatorPanel::toggleVirtualView() {
    PanelOptions& stored = options();
    stored.virtuals = stored.virtuals ? 0 : 1;
    const bool on = stored.virtuals != 0;
    model().checkMenu(kCmdVirtualRoutes, on);
    // The button names the table it switches to.
    model().setText(kCtlVirtualTableButton, on ? "ROUTER TABLE" : "VIRTUAL TABLE");
    writeOption("Virtuals", on);
    displayRefresh();
}

void OperatorPanel::applyVirtualOption() {
    // Only devices with virtuals apply the stored option; on the others the view is disabled and
    // the option is cleared.
    if (facts().firstVirtual != 0) {
        toggleVirtualView();
        return;
    }
    model().grayMenu(kCmdVirtualRoutes, true);
    model().setEnabled(kCtlVirtualTableButton, false);
    options().virtuals = 0;
}

// ---- input -----------------------------------------------------------------

void OperatorPanel::sourceSelected(int position) {
    if (position == -1)
        routing_.selectedSource = -1;
    else
        routing_.selectedSource = parkOn() ? position : position + 1;
    // Under source hold, a new pick also becomes the held source.
    if (routing_.sourceHold) routing_.heldSource = routing_.selectedSource;
    buttonRefreshByOption();
}

void OperatorPanel::destSelected(int position) {
    // A cleared selection keeps the current destination.
    if (position == -1) return;
    routing_.selectedDest = position + 1;
    model().selectedDestination = routing_.selectedDest;
    const int32_t fv = facts().firstVirtual;
    routing_.virtualDest = fv != 0 && routing_.selectedDest >= fv;
    // The undo source belonged to the previous destination, so it is cleared.
    routing_.undoSource = 0;
    routing_.undoAvailable = false;
    model().setText(kCtlUndoField, kNoValue);
    model().grayMenu(kCmdUndo, true);
    refreshAfterSelection();
}

void OperatorPanel::listSelected(int listId, int position) {
    model().select(listId, position);
    // Uses the selection as the model now holds it, not the raw position passed in.
    const int selection = model().control(listId).selection;
    if (listId == kCtlSourceList)
        sourceSelected(selection);
    else if (listId == kCtlDestList)
        destSelected(selection);
}

void OperatorPanel::buttonClicked(int controlId) {
    const Control* c = model().find(controlId);
    // Disabled or hidden controls ignore clicks, so an arming rule cannot be bypassed by a click
    // that reaches a disabled button.
    if (c == nullptr || !c->enabled || !c->visible) return;
    switch (controlId) {
        case kCtlMoreButton:
        case kCtlStatusButton:
            toggleRoutingPanel();
            break;
        case kCtlTakeButton:
            take();
            break;
        case kCtlParkButton:
            park();
            break;
        case kCtlUndoButton:
            undo();
            break;
        case kCtlLockButton:
            lockOrUnlock();
            break;
        case kCtlEnableButton:
            enable();
            break;
        case kCtlSourceHoldButton:
            toggleSourceHold();
            break;
        case kCtlVirtualTableButton:
            toggleVirtualView();
            break;
        default:
            break;
    }
}

void OperatorPanel::focusListBox(int listId) {
    window_.focusList(listId);
    // Selects the first row when nothing is selected, so keyboard focus lands on a row.
    if (model().control(listId).selection == -1) model().select(listId, 0);
}

bool OperatorPanel::routingCommand(int commandId) {
    switch (commandId) {
        case kCmdSourceBox:
            focusListBox(kCtlSourceList);
            return true;
        case kCmdDestBox:
            focusListBox(kCtlDestList);
            return true;
        case kCmdTake:
            // The menu path skips the button enable rules, so Take and Undo check the lock and
            // undo state themselves. These commands still return true, so the earlier handler
            // never sees them.
            if (!view_.destination(routing_.selectedDest).locked) take();
            return true;
        case kCmdUndo:
            if (routing_.undoAvailable) undo();
            return true;
        case kCmdPark:
            park();
            return true;
        case kCmdLock:
            lockOrUnlock();
            return true;
        default:
            return false;
    }
}

bool OperatorPanel::menuCommand(int commandId) {
    // Routing commands are tried first; returning false passes the command to the handler chained
    // in hookIntoDriver.
    if (routingCommand(commandId)) return true;
    switch (commandId) {
        case kCmdRoutingPanel:
            toggleRoutingPanel();
            return true;
        case kCmdVirtualRoutes:
            // Consumed even on devices without virtuals, where it does nothing.
            if (facts().firstVirtual != 0) toggleVirtualView();
            return true;
        case kCmdEnableOption:
        case kCmdEnableOptionAlt:
            toggleEnableOption();
            return true;
        case kCmdParkOption:
            toggleParkOption();
            return true;
        case kCmdSourceHoldOption:
            toggleSourceHoldOption();
            return true;
        case kCmdSmallScreen:
            toggleSmallScreen();
            return true;
        case kCmdViewConfig:
            window_.openConfigViewer();
            return true;
        case kCmdHelp:
            window_.openHelp();
            return true;
        case kCmdAbout:
            window_.openAbout();
            return true;
        default:
            return false;
    }
}

}  // namespace kora
