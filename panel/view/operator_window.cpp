/*
 * Builds the operator window's menu from a static table, keeps each menu action's enabled and
 * checked state in step with the panel model, and places the status and routing panels in the
 * client area. The constructor routes the ControlBinder's click and selection callbacks to the
 * OperatorPanel. That panel decides layouts and sizes and calls back through this window's
 * PanelWindow methods, such as moveAndSize, showPanels and setSizable. Outer sizes given by the
 * panel include the window manager's frame, which is measured and subtracted before the Qt widget
 * is sized. After each layout, move or show, the screen rectangles of the shown controls are
 * written to the control-map file when one is set.
 */
#include "panel/view/operator_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QShortcut>
#include <QTimer>

#include <algorithm>

#include "common/format.h"
#include "config/atomic_file.h"
#include "core/menu_commands.h"

namespace kora {

namespace {

// The window's outer width, frame included; statusPanelSize never makes the status panel narrower
// than this less the frame.
constexpr int kWindowWidth = 720;

// One menu item: its text with & before the mnemonic letter, the command id passed to runCommand,
// and whether it shows a check mark taken from the model.
struct MenuEntry {
    const char* text;
    int command;
    bool checkable;
};

struct MenuTable {
    const char* title;  // nullptr: the entries sit on the menu bar itself
    std::vector<MenuEntry> entries;
};

// Built once on first call. buildMenu walks the tables in order, so two groups of bare items
// (Clear Errors; Source Box to Lock) sit on the bar between the drop-down menus.
const std::vector<MenuTable>& menuTables() {
    static const std::vector<MenuTable> tables = {
        {"&File", {{"&View Config Path", kCmdViewConfig, false}, {"e&Xit", kCmdExit, false}}},
        {"&Redundancy",
         {{"Set to &TxRx", kCmdSetTxRx, false},
          {"&Force to TxRx", kCmdForceTxRx, false},
          {"Set to &RxOnly", kCmdSetRxOnly, false}}},
        {nullptr, {{"&Clear Errors", kCmdClearErrors, false}}},
        {"&Panel Options",
         {{"Show &Routing Panel", kCmdRoutingPanel, true},
          {"Show &Virtual Routes", kCmdVirtualRoutes, true},
          {"Use &Enable Button", kCmdEnableOption, true},
          {"Use &Park Source", kCmdParkOption, true},
          {"Enable Source &Hold", kCmdSourceHoldOption, true},
          {"&Small Screen Mode", kCmdSmallScreen, true}}},
        {"&Keyboard", {{"&Enable", kCmdKeyboard, true}}},
        {nullptr,
         {{"&Source Box", kCmdSourceBox, false},
          {"&Dest Box", kCmdDestBox, false},
          {"&Take", kCmdTake, false},
          {"&Undo", kCmdUndo, false},
          {"&Park", kCmdPark, false},
          {"&Lock", kCmdLock, false}}},
        {"&About", {{"&Help Topics", kCmdHelp, false}, {"&About", kCmdAbout, false}}},
    };
    return tables;
}

}  // namespace

// help_ is built from info_ after info_ has been moved in; this works because info_ is declared
// before help_.
OperatorWindow::OperatorWindow(DriverView& view, ProgramInfo info, const std::string& placementFile)
    : view_(view),
      info_(std::move(info)),
      binder_(view.panel()),
      help_(info_.helpFile, info_.opener, view.boxes()) {
    setObjectName(QStringLiteral("VXR32"));
    // The menu can be built before the operator panel exists, because renderMenuItem reads only
    // the model.
    buildMenu();
    client_ = new QWidget(this);
    setCentralWidget(client_);
    routing_ = new RoutingPanel(binder_, client_);
    status_ = new StatusPanel(binder_, client_);
    // Created only after both panels exist, as it receives this window as its PanelWindow; until
    // then applySizeRules and layoutPanels treat a null panel_ as no limits and no routing layout.
    panel_ = std::make_unique<OperatorPanel>(view, *this, placementFile);
    binder_.onClick = [this](int id) { panel_->buttonClicked(id); };
    binder_.onSelect = [this](int list, int row) { panel_->listSelected(list, row); };
    // A model change to a menu item refreshes its action, and a change of the state field
    // refreshes the title.
    view.panel().addMenuListener([this](int id) { renderMenuItem(id); });
    view.panel().addListener([this](int id) {
        if (id == kCtlStateField) showTitle();
    });
    auto* f1 = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(f1, &QShortcut::activated, this, [this] { openHelp(); });
    // Initial size: the status dialog plus the menu bar's height.
    resize(status_->dialogSize().width(),
           status_->dialogSize().height() + menuBar()->sizeHint().height());
    showTitle();
}

OperatorWindow::~OperatorWindow() {
    // The driver outlives the window: nothing of ours may be called back.
    binder_.onClick = nullptr;
    binder_.onSelect = nullptr;
}

// ---- menu ------------------------------------------------------------------

void OperatorWindow::addItem(QWidget* menu, const char* text, int commandId, bool checkable) {
    // The action is parented to the menu, and the command id becomes its object name. It is
    // recorded in actions_ so that menuAction and renderMenuItem can find it, and it is drawn from
    // the model at once.
    auto* action = new QAction(QString::fromLatin1(text), menu);
    action->setCheckable(checkable);
    action->setObjectName(QString::number(commandId));
    connect(action, &QAction::triggered, this, [this, commandId] { runCommand(commandId); });
    menu->addAction(action);
    actions_[commandId] = action;
    renderMenuItem(commandId);
}

void OperatorWindow::buildMenu() {
    for (const MenuTable& table : menuTables()) {
        QWidget* parent = menuBar();
        if (table.title != nullptr) parent = menuBar()->addMenu(QString::fromLatin1(table.title));
        for (const MenuEntry& e : table.entries) addItem(parent, e.text, e.command, e.checkable);
    }
}

// nullptr for a command id that is not in the menu tables.
QAction* OperatorWindow::menuAction(int commandId) const {
    auto it = actions_.find(commandId);
    return it == actions_.end() ? nullptr : it->second;
}

void OperatorWindow::renderMenuItem(int commandId) {
    QAction* action = menuAction(commandId);
    // Lets the model's menu listener pass any id, including commands without a menu item.
    if (action == nullptr) return;
    const MenuItem& item = view_.panel().menu(commandId);
    action->setEnabled(!item.grayed);
    if (action->isCheckable()) action->setChecked(item.checked);
}

// A menu item runs as the window's WM_COMMAND; check marks follow the model.
void OperatorWindow::runCommand(int commandId) {
    view_.menuCommand(commandId);
    // A checkable QAction toggles itself when triggered; drawing it from the model afterwards
    // undoes that toggle when the command left the model unchanged and no listener fired.
    renderMenuItem(commandId);
}

void OperatorWindow::showTitle() {
    setWindowTitle(QString::fromStdString(view_.facts().title));
}

// ---- geometry --------------------------------------------------------------

QSize OperatorWindow::windowFrameExtra() const {
    // The frame thickness is the difference between the outer frame rectangle and the widget
    // geometry; before the frame is applied this can differ from the final value, which showEvent
    // handles.
    const QRect outer = frameGeometry();
    const QRect inner = geometry();
    return {outer.width() - inner.width(), outer.height() - inner.height()};
}

WindowRect OperatorWindow::windowRect() const {
    const QRect outer = frameGeometry();
    return {outer.x(), outer.y(), outer.width(), outer.height()};
}

bool OperatorWindow::windowVisible() const {
    return isVisible();
}

// The window manager's frame is the same for both kinds; the menu bar is
// counted with the frame, as the client area lies below it.
PixelSize OperatorWindow::frameSize(bool) const {
    const QSize extra = windowFrameExtra();
    return {extra.width(), extra.height() + menuBar()->sizeHint().height()};
}

// The status panel spans the window's width: 720 pixels with the frame, or
// more when its dialog or the menu bar need more.
PixelSize OperatorWindow::statusPanelSize() const {
    const QSize s = status_->dialogSize();
    // Example: a 700-pixel dialog, a 500-pixel menu bar and an 8-pixel-wide frame give max(700,
    // 500, 712) = 712.
    const int width = std::max(
        {s.width(), menuBar()->sizeHint().width(), kWindowWidth - windowFrameExtra().width()});
    return {width, s.height()};
}

void OperatorWindow::setSizable(bool sizable) {
    sizable_ = sizable;
    applySizeRules();
}

void OperatorWindow::moveAndSize(const WindowRect& r) {
    move(r.x, r.y);
    resizeOnly(r.w, r.h);
}

// Limits are lifted first so that resize is not clamped by the old minimum, maximum or fixed size;
// applySizeRules sets them again around the new size. Example: 720 x 500 outer with an 8 x 30
// frame resizes the widget to 712 x 470. The frame used is remembered for showEvent.
void OperatorWindow::resizeOnly(int w, int h) {
    const QSize extra = windowFrameExtra();
    sizeRequested_ = true;
    requestFrame_ = extra;
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    resize(w - extra.width(), h - extra.height());
    applySizeRules();
}

// The minimum and maximum sizes; a window without a sizing frame keeps its size.
void OperatorWindow::applySizeRules() {
    const QSize extra = windowFrameExtra();
    // Without a sizing frame, the current size becomes both minimum and maximum.
    if (!sizable_) {
        setFixedSize(size());
        return;
    }
    const PixelSize min = panel_ ? panel_->minimumSize() : PixelSize{};
    const int maxWidth = panel_ ? panel_->maximumWidth() : QWIDGETSIZE_MAX;
    // The panel's outer limits less the frame, clamped at 0 for the minimum and 1 for the maximum
    // width; height has no maximum.
    setMinimumSize(std::max(0, min.w - extra.width()), std::max(0, min.h - extra.height()));
    setMaximumSize(std::max(1, maxWidth - extra.width()), QWIDGETSIZE_MAX);
}

void OperatorWindow::showPanels(bool status, bool routing) {
    status_->setVisible(status);
    routing_->setVisible(routing);
    layoutPanels();
    writeControlMap();
}

// The routing panel takes the client area below the status panel, or all of
// it in small-screen mode.
void OperatorWindow::layoutPanels() {
    status_->move(0, 0);
    const PixelSize statusSize = statusPanelSize();
    status_->resize(statusSize.w, statusSize.h);
    // The routing panel is placed only when the layout shows it; otherwise its geometry is left as
    // it was.
    if (!panel_ || !panel_->layout().routingShown) return;
    const int top = panel_->layout().smallScreen ? 0 : statusSize.h;
    // Height clamped at 0 when the client area is shorter than the status panel.
    routing_->setGeometry(0, top, client_->width(), std::max(0, client_->height() - top));
}

void OperatorWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    layoutPanels();
    writeControlMap();
}

void OperatorWindow::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    writeControlMap();
}

void OperatorWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // The window system adds its frame only after the show: the layout is
    // sized again with it, as the frame sizes are part of every outer size.
    QTimer::singleShot(0, this, [this] {
        if (panel_ && sizeRequested_ && windowFrameExtra() != requestFrame_) panel_->arrange(false);
        writeControlMap();
    });
}

// Lines "id x y w h", list boxes with their line height as a sixth number.
void OperatorWindow::writeControlMap() const {
    // Nothing is written without a file. Controls hidden relative to the window are skipped,
    // positions are global screen coordinates, and a list's sixth number is the height of its
    // first item, or 0 when empty; e.g. "12 100 200 80 24".
    if (controlMapFile_.empty()) return;
    std::string text;
    // The map is ordered by id, so the lines come out in id order.
    for (const auto& [id, w] : binder_.widgets()) {
        if (!w->isVisibleTo(this)) continue;
        const QPoint at = w->mapToGlobal(QPoint(0, 0));
        text += format("%d %d %d %d %d", id, at.x(), at.y(), w->width(), w->height());
        if (auto* list = qobject_cast<QListWidget*>(w))
            text +=
                format(" %d", list->count() > 0 ? list->visualItemRect(list->item(0)).height() : 0);
        text += "\n";
    }
    writeFileAtomically(controlMapFile_, text);
}

void OperatorWindow::closeEvent(QCloseEvent* event) {
    // The window does not close itself; the event is ignored and closing is left to the driver
    // view.
    event->ignore();
    view_.close();
}

void OperatorWindow::showMinimised() {
    showMinimized();
}

void OperatorWindow::focusList(int listId) {
    // Unknown list ids are ignored.
    if (QWidget* w = binder_.widget(listId)) w->setFocus(Qt::ShortcutFocusReason);
}

void OperatorWindow::beep() {
    QApplication::beep();
}

// ---- dialogs and help ------------------------------------------------------

void OperatorWindow::openAbout() {
    // Modal: exec runs a nested event loop until the box is closed.
    AboutBox box(info_.about, this);
    box.exec();
}

void OperatorWindow::openConfigViewer() {
    ConfigViewer viewer(info_.profilePath, info_.opener, view_.boxes(), this);
    viewer.exec();
}

void OperatorWindow::openHelp() {
    help_.show();
}

}  // namespace kora
