/*
 * Holds the operator panel's state in two maps: controls keyed by control id and menu items keyed
 * by command id. Every setter reaches its entry through operator[], which creates a default entry
 * for an unknown id, and then calls each change listener synchronously, in the order they were
 * added. Readers such as find, text and menuChecked never create entries. The colour setters are
 * the only ones that stay silent when nothing changes.
 */
#include "core/panel_model.h"

namespace kora {

// Unlike control(), an unknown id gives nullptr and leaves the map unchanged.
const Control* PanelModel::find(int id) const {
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : &it->second;
}

// Listeners hear about the change even when the new text equals the old.
void PanelModel::setText(int id, std::string text) {
    controls_[id].text = std::move(text);
    changed(id);
}

std::string PanelModel::text(int id) const {
    const Control* c = find(id);
    return c ? c->text : std::string();
}

void PanelModel::setEnabled(int id, bool on) {
    controls_[id].enabled = on;
    changed(id);
}

void PanelModel::setVisible(int id, bool on) {
    controls_[id].visible = on;
    changed(id);
}

void PanelModel::setColours(int id, Rgb background, Rgb foreground) {
    Control& c = controls_[id];
    // Skips both the write and the announcement when the same colours are already in force.
    if (c.coloured && c.background == background && c.foreground == foreground) return;
    c.coloured = true;
    c.background = background;
    c.foreground = foreground;
    changed(id);
}

void PanelModel::clearColours(int id) {
    Control& c = controls_[id];
    if (!c.coloured) return;
    c.coloured = false;
    changed(id);
}

void PanelModel::setHorizontalExtent(int id, int pixels) {
    controls_[id].horizontalExtent = pixels;
    changed(id);
}

void PanelModel::setLines(int id, std::vector<std::string> lines) {
    Control& c = controls_[id];
    c.lines = std::move(lines);
    c.selection = -1;
    changed(id);
}

void PanelModel::insertLine(int id, int position, std::string line) {
    auto& lines = controls_[id].lines;
    // A position that is negative or past the end appends: with 3 lines, position 7 becomes 3.
    if (position < 0 || position > static_cast<int>(lines.size()))
        position = static_cast<int>(lines.size());
    lines.insert(lines.begin() + position, std::move(line));
    changed(id);
}

void PanelModel::deleteLine(int id, int position) {
    Control& c = controls_[id];
    // An out-of-range position deletes nothing and announces nothing.
    if (position < 0 || position >= static_cast<int>(c.lines.size())) return;
    c.lines.erase(c.lines.begin() + position);
    if (c.selection == position)
        c.selection = -1;
    else if (c.selection > position)
        --c.selection;
    changed(id);
}

void PanelModel::select(int id, int position) {
    Control& c = controls_[id];
    // Any out-of-range position, such as -5 or lines.size(), clears the selection, and the change
    // is announced either way.
    c.selection = (position >= 0 && position < static_cast<int>(c.lines.size())) ? position : -1;
    changed(id);
}

bool PanelModel::menuChecked(int commandId) const {
    auto it = menu_.find(commandId);
    return it != menu_.end() && it->second.checked;
}

void PanelModel::checkMenu(int commandId, bool on) {
    menu_[commandId].checked = on;
    menuChanged(commandId);
}

void PanelModel::grayMenu(int commandId, bool on) {
    menu_[commandId].grayed = on;
    menuChanged(commandId);
}

void PanelModel::menuChanged(int commandId) {
    for (auto& l : menuListeners_) l(commandId);
}

// Listeners run inside the setter's call, so a listener that writes to the model re-enters this
// loop.
void PanelModel::changed(int id) {
    for (auto& l : listeners_) l(id);
}

}  // namespace kora
