// The operator panel as data: dialog controls addressed by their numeric ids and
// menu items by command id. The driver writes here; a view (the Qt window) renders
// it and listens for changes. Headless runs keep just the model.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kora {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

struct Control {
    std::string text;
    bool enabled = true;
    bool visible = true;
    bool checked = false;
    std::vector<std::string> lines;  // list boxes
    int selection = -1;              // list selection; -1 = none
    // Colours of their own; otherwise the control is drawn in the normal face colours.
    bool coloured = false;
    Rgb background{255, 255, 255};
    Rgb foreground{0, 0, 0};
    int horizontalExtent = 0;  // list boxes: scrollable width in pixels
};

struct MenuItem {
    bool checked = false;
    bool grayed = false;
};

class PanelModel {
  public:
    using ChangeListener = std::function<void(int controlId)>;
    using MenuListener = std::function<void(int commandId)>;

    Control& control(int id) { return controls_[id]; }
    const Control* find(int id) const;
    bool has(int id) const { return controls_.count(id) != 0; }

    void setText(int id, std::string text);
    std::string text(int id) const;
    void setEnabled(int id, bool on);
    void setVisible(int id, bool on);
    // Changes are announced only when the colours really change.
    void setColours(int id, Rgb background, Rgb foreground);
    void clearColours(int id);
    void setHorizontalExtent(int id, int pixels);

    // List boxes.
    void setLines(int id, std::vector<std::string> lines);
    void insertLine(int id, int position, std::string line);
    void deleteLine(int id, int position);
    void select(int id, int position);

    MenuItem& menu(int commandId) { return menu_[commandId]; }
    bool menuChecked(int commandId) const;
    void checkMenu(int commandId, bool on);
    void grayMenu(int commandId, bool on);

    // The destination the operator has selected (0 = none) and whether the
    // routing panel's lists exist.
    int selectedDestination = 0;
    bool listsCreated = false;
    bool minimised = false;
    // Where the core reports the selected destination's tally or lock; the
    // driver's view tells its subscribers from here.
    std::function<void(int dest)> refreshDestination;

    void addListener(ChangeListener l) { listeners_.push_back(std::move(l)); }
    void addMenuListener(MenuListener l) { menuListeners_.push_back(std::move(l)); }

  private:
    void changed(int id);
    void menuChanged(int commandId);

    std::map<int, Control> controls_;
    std::map<int, MenuItem> menu_;
    std::vector<ChangeListener> listeners_;
    std::vector<MenuListener> menuListeners_;
};

}  // namespace kora
