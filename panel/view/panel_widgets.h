// The two dialogs of the operator panel as widgets: every control carries its
// numeric id (also as its object name), is drawn from the panel model and
// hands clicks and list selections to the operator panel.
#pragma once

#include <QWidget>

#include <functional>
#include <map>

#include "core/panel_model.h"
#include "panel/view/dialog_units.h"

class QLabel;
class QListWidget;

namespace kora {

class ControlBinder {
  public:
    explicit ControlBinder(PanelModel& model);

    void add(int id, QWidget* widget);
    QWidget* widget(int id) const;
    // Draws one control as the model has it.
    void render(int id);
    void renderAll();
    const std::map<int, QWidget*>& widgets() const { return widgets_; }

    std::function<void(int id)> onClick;
    std::function<void(int listId, int row)> onSelect;

  private:
    void renderList(QListWidget* list, const Control& c);

    PanelModel& model_;
    std::map<int, QWidget*> widgets_;
};

// A dialog laid out in dialog units of its font.
class PanelDialog : public QWidget {
  public:
    PanelDialog(ControlBinder& binder, int widthUnits, int heightUnits, QWidget* parent);
    QSize dialogSize() const { return {units_.x(widthUnits_), units_.y(heightUnits_)}; }
    const DialogUnits& units() const { return units_; }

  protected:
    QLabel* label(const char* text, int x, int y, int w, int h = 8);
    void field(int id, int x, int y, int w, int h = 10);
    void button(int id, int x, int y, int w, int h = 14);
    void bar(int id, int x, int y, int w, int h);
    QListWidget* list(int id, int x, int y, int w, int h);

    ControlBinder& binder_;
    DialogUnits units_;

  private:
    int widthUnits_;
    int heightUnits_;
};

// "MAINDIALOG": counters, modes and one row per port slot.
class StatusPanel : public PanelDialog {
  public:
    StatusPanel(ControlBinder& binder, QWidget* parent);

  private:
    void portRows();
};

// "MAINDIALOG_EXT": the source and destination lists and the routing buttons.
class RoutingPanel : public PanelDialog {
  public:
    RoutingPanel(ControlBinder& binder, QWidget* parent);

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    QListWidget* sources_ = nullptr;
    QListWidget* dests_ = nullptr;
};

}  // namespace kora
