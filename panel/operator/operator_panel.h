// The operator panel's behaviour, without any toolkit: the status panel's
// fields and colours, the routing panel's lists, tally display and routing
// actions, the four layouts and the window placement file. It writes only to
// the panel model and asks a PanelWindow for what only a window can do; a
// view renders the model and calls the operations below for clicks and keys.
#pragma once

#include <string>

#include "core/driver_view.h"
#include "panel/operator/panel_ids.h"

namespace kora {

struct PixelSize {
    int w = 0;
    int h = 0;
    bool operator==(const PixelSize&) const = default;
};

// The main window's outer rectangle in screen pixels (frame and menu included).
struct WindowRect {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    bool operator==(const WindowRect&) const = default;
};

// What the panel needs of the window that shows it.
class PanelWindow {
  public:
    virtual ~PanelWindow() = default;
    virtual WindowRect windowRect() const = 0;
    virtual bool windowVisible() const = 0;
    // What the window adds around its client area (frame, title and menu), for
    // a sizable frame or a fixed one.
    virtual PixelSize frameSize(bool sizable) const = 0;
    // The status panel's size as its dialog makes it.
    virtual PixelSize statusPanelSize() const = 0;
    virtual void setSizable(bool sizable) = 0;
    virtual void moveAndSize(const WindowRect& r) = 0;
    virtual void resizeOnly(int w, int h) = 0;
    // Which of the two panels show; the window lays them out by the panel's layout.
    virtual void showPanels(bool status, bool routing) = 0;
    virtual void showMinimised() = 0;
    virtual void focusList(int listId) = 0;
    virtual void beep() = 0;
    virtual void openAbout() = 0;
    virtual void openConfigViewer() = 0;
    virtual void openHelp() = 0;
};

// The panel's routing state.
struct RoutingState {
    int selectedDest = 1;
    int selectedSource = -1;
    bool sourceHold = false;
    int heldSource = 0;
    int undoSource = 0;
    bool undoAvailable = false;
    bool armed = false;
    bool destLocked = false;
    bool sourceHoldOption = false;
    bool virtualDest = false;
    int displayedTally = -1;
};

struct LayoutState {
    bool routingShown = false;
    bool smallScreen = false;
    PixelSize statusPanel;
    int creationWidth = 0;
    bool firstPlacement = true;
};

constexpr uint32_t kEnablePeriodMs = 5000;
constexpr int kListMinLineLength = 24;
constexpr int kListPixelsPerChar = 8;
constexpr int kMinRoutingHeight = 500;
constexpr int kDefaultExtendedHeight = 600;

class OperatorPanel {
  public:
    // placementFile: the full path of "dev_%03d.tmp".
    OperatorPanel(DriverView& view, PanelWindow& window, std::string placementFile);
    ~OperatorPanel();
    OperatorPanel(const OperatorPanel&) = delete;
    OperatorPanel& operator=(const OperatorPanel&) = delete;

    // The panel's creation at start-up (options, lists, layout); the core fills
    // the port rows and starts the timers after it.
    void create();
    // At shutdown: the placement of the current layout is saved.
    void stop();

    // Clicks, selections and menu commands.
    void buttonClicked(int controlId);
    void listSelected(int listId, int position);
    // A menu command the core leaves to the panel; false when it is not the panel's.
    bool menuCommand(int commandId);
    void timerTick(int timerId);
    // A destination's tally or lock changed (or was reported again).
    void destinationChanged(int dest);

    // Routing actions.
    void take();
    void park();
    void undo();
    void lockOrUnlock();
    void enable();
    void toggleSourceHold();
    void toggleSourceHoldOption();
    void toggleEnableOption();
    void toggleParkOption();
    void toggleVirtualView();
    void displayRefresh();

    // Layouts and placement.
    void arrange(bool user);
    void toggleRoutingPanel();
    void toggleSmallScreen();
    void savePlacement();
    // The window's minimum (width, height) and maximum width, outer pixels.
    PixelSize minimumSize() const;
    int maximumWidth() const;

    const RoutingState& routing() const { return routing_; }
    const LayoutState& layout() const { return layout_; }
    const std::string& placementFile() const { return placementFile_; }
    // "%04d: %s" or "%04dv: %s" for a virtual number.
    std::string lineText(int number, const std::string& name) const;
    // The name NEXUS gives (kind 0 source, 1 destination).
    std::string queryName(int kind, int number);

  private:
    PanelModel& model() { return view_.panel(); }
    PanelOptions& options() const { return view_.panelOptions(); }
    DriverFacts facts() const { return view_.facts(); }
    bool parkOn() const { return options().park != 0; }
    bool enableOptionOn() const { return options().enableBtn != 0; }
    bool keyboardOn() const { return options().keyboard != 0; }
    void writeOption(const char* key, bool on);
    void hookIntoDriver();
    void initialTexts();
    void focusListBox(int listId);
    bool routingCommand(int commandId);

    void fillList(int listId, int kind, int count);
    void fillLists();
    void applyVirtualOption();
    void buttonRefresh(bool armed);
    void buttonRefreshByOption() { buttonRefresh(!enableOptionOn()); }
    void refreshAfterSelection();
    void sourceSelected(int position);
    void destSelected(int position);
    void runTake(const DriverFacts& s);
    void routingColours();
    void statusColours();
    int sourcePosition(int source) const;

    void arrangeStatusOnly(bool user);
    void arrangeExtended(bool user);
    void arrangeSmallList(bool user);
    void restorePlacement(const char* section, PixelSize defaults, bool user, int direction);
    const char* placementSection() const;

    DriverView& view_;
    int subscription_ = 0;
    PanelWindow& window_;
    std::string placementFile_;
    RoutingState routing_;
    LayoutState layout_;
};

}  // namespace kora
