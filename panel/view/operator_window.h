// The driver's main window: the menu, the title that follows the redundancy
// state, the status and routing panels in their four layouts, F1 for help and
// the size rules. The operator panel decides; this window shows and measures.
#pragma once

#include <QMainWindow>

#include <map>
#include <memory>
#include <string>

#include "core/driver_view.h"
#include "panel/operator/operator_panel.h"
#include "panel/view/info_dialogs.h"
#include "panel/view/panel_widgets.h"

class QAction;

namespace kora {

// What the window's dialogs need to know about the program.
struct ProgramInfo {
    AboutTexts about;
    std::string profilePath;
    std::string helpFile;
    std::string opener = "xdg-open";
};

class OperatorWindow : public QMainWindow, public PanelWindow {
  public:
    OperatorWindow(DriverView& view, ProgramInfo info, const std::string& placementFile);
    ~OperatorWindow() override;

    OperatorPanel& panel() { return *panel_; }
    ControlBinder& controls() { return binder_; }
    QAction* menuAction(int commandId) const;
    StatusPanel* statusPanel() const { return status_; }
    RoutingPanel* routingPanel() const { return routing_; }
    HelpCommand& help() { return help_; }
    // For scripts and tests that click by position: after every layout the
    // screen rectangle of each shown control is written to this file.
    void setControlMapFile(std::string path) { controlMapFile_ = std::move(path); }

    // PanelWindow.
    WindowRect windowRect() const override;
    bool windowVisible() const override;
    PixelSize frameSize(bool sizable) const override;
    PixelSize statusPanelSize() const override;
    void setSizable(bool sizable) override;
    void moveAndSize(const WindowRect& r) override;
    void resizeOnly(int w, int h) override;
    void showPanels(bool status, bool routing) override;
    void showMinimised() override;
    void focusList(int listId) override;
    void beep() override;
    void openAbout() override;
    void openConfigViewer() override;
    void openHelp() override;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void buildMenu();
    void addItem(QWidget* menu, const char* text, int commandId, bool checkable = false);
    void renderMenuItem(int commandId);
    void runCommand(int commandId);
    void showTitle();
    QSize windowFrameExtra() const;
    void applySizeRules();
    void layoutPanels();
    void writeControlMap() const;

    DriverView& view_;
    ProgramInfo info_;
    ControlBinder binder_;
    QWidget* client_ = nullptr;
    StatusPanel* status_ = nullptr;
    RoutingPanel* routing_ = nullptr;
    std::map<int, QAction*> actions_;
    std::unique_ptr<OperatorPanel> panel_;
    HelpCommand help_;
    bool sizable_ = true;
    // Whether a size was asked for, and the frame it was measured with: the
    // frame is known only once the window is shown.
    bool sizeRequested_ = false;
    QSize requestFrame_;
    std::string controlMapFile_;
};

}  // namespace kora
