/*
 * Turns the panel model's controls into Qt widgets and keeps them drawn from the model.
 * ControlBinder maps ids to widgets, redraws a widget whenever the model reports its id, and
 * forwards button clicks and list selections through onClick and onSelect. PanelDialog places
 * labels, fields, buttons, bars and lists in dialog units of its font and registers each control
 * with an id with the binder, which draws it at once. StatusPanel and RoutingPanel lay out the two
 * dialogs, and RoutingPanel also stretches its two lists to its height.
 */
#include "panel/view/panel_widgets.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>

#include "core/device.h"
#include "panel/operator/panel_ids.h"

namespace kora {

namespace {

constexpr int kListBottomMargin = 7;  // pixels below a list inside its panel

QColor qColour(Rgb c) {
    return QColor(c.r, c.g, c.b);
}

// Starts from the parent's palette so an uncoloured control looks like its dialog. A coloured one
// also gets its text colour for the disabled state, so a disabled field keeps its colour. The
// background is filled only when coloured.
void paintColours(QWidget* w, const Control& c) {
    QPalette palette = w->parentWidget() ? w->parentWidget()->palette() : QPalette();
    if (c.coloured) {
        palette.setColor(QPalette::Window, qColour(c.background));
        palette.setColor(QPalette::WindowText, qColour(c.foreground));
        palette.setColor(QPalette::Disabled, QPalette::WindowText, qColour(c.foreground));
    }
    w->setPalette(palette);
    w->setAutoFillBackground(c.coloured);
}

// A button's text is drawn in a smaller font when the dialog font is too wide for it.
void fitText(QPushButton* button, const QString& text) {
    // Starts from the parent's font each time so an earlier shrink does not carry over, then steps
    // down by half a point until the text fits, stopping at 5 points even if it still does not
    // fit. Example: an 80-pixel button leaves 74 pixels of room.
    QFont font = button->parentWidget() ? button->parentWidget()->font() : button->font();
    const int room = button->width() - 6;
    while (font.pointSizeF() > 5 && QFontMetrics(font).horizontalAdvance(text) > room)
        font.setPointSizeF(font.pointSizeF() - 0.5);
    button->setFont(font);
    button->setText(text);
}

}  // namespace

ControlBinder::ControlBinder(PanelModel& model) : model_(model) {
    // Every model change redraws its id; render ignores ids with no bound widget.
    model_.addListener([this](int id) { render(id); });
}

void ControlBinder::add(int id, QWidget* widget) {
    widget->setObjectName(QString::number(id));
    widgets_[id] = widget;
    if (auto* b = qobject_cast<QPushButton*>(widget)) {
        // The callbacks are read when the signal fires, so ones set after add still take effect,
        // and a null callback drops the event.
        QObject::connect(b, &QPushButton::clicked, [this, id] {
            if (onClick) onClick(id);
        });
    } else if (auto* l = qobject_cast<QListWidget*>(widget)) {
        // Qt reports row -1 when the list loses its current item.
        QObject::connect(l, &QListWidget::currentRowChanged, [this, id](int row) {
            if (onSelect) onSelect(id, row);
        });
        // A click on the line already selected chooses it again.
        QObject::connect(l, &QListWidget::itemClicked, [this, id, l](QListWidgetItem* item) {
            if (onSelect) onSelect(id, l->row(item));
        });
    }
    // Drawn at once so the widget shows the model's state before any change arrives.
    render(id);
}

QWidget* ControlBinder::widget(int id) const {
    auto it = widgets_.find(id);
    return it == widgets_.end() ? nullptr : it->second;
}

void ControlBinder::renderList(QListWidget* list, const Control& c) {
    // Signals are blocked while the list is refilled and its row set, so drawing from the model
    // never reports a selection back through onSelect.
    const QSignalBlocker quiet(list);
    // Lines are rebuilt only when the count or any text differs, which otherwise keeps the items
    // and scroll position.
    bool same = list->count() == static_cast<int>(c.lines.size());
    for (int i = 0; same && i < list->count(); ++i)
        same = list->item(i)->text().toStdString() == c.lines[static_cast<size_t>(i)];
    if (!same) {
        list->clear();
        for (const auto& line : c.lines) list->addItem(QString::fromStdString(line));
    }
    // The horizontal extent: every line is as wide as the longest one may be.
    for (int i = 0; i < list->count(); ++i) {
        QListWidgetItem* item = list->item(i);
        // Each item's width becomes the model's extent and its height one font line plus 2, so the
        // horizontal scroll bar spans the widest line.
        if (item->sizeHint().width() != c.horizontalExtent)
            item->setSizeHint(QSize(c.horizontalExtent, list->fontMetrics().height() + 2));
    }
    if (list->currentRow() != c.selection) {
        list->setCurrentRow(c.selection);
        // A negative selection also clears the highlighted line.
        if (c.selection < 0) list->clearSelection();
    }
    if (c.selection >= 0) list->scrollToItem(list->item(c.selection));
}

void ControlBinder::render(int id) {
    QWidget* w = widget(id);
    const Control* c = model_.find(id);
    // Nothing happens if the id is unbound or the model has no such control.
    if (w == nullptr || c == nullptr) return;
    const QString text = QString::fromStdString(c->text);
    // Every kind takes enabled and visible. Labels also take text and colours, buttons only fitted
    // text, lists their lines, and other widgets such as bars only colours.
    w->setEnabled(c->enabled);
    w->setVisible(c->visible);
    if (auto* label = qobject_cast<QLabel*>(w)) {
        label->setText(text);
        paintColours(w, *c);
    } else if (auto* button = qobject_cast<QPushButton*>(w)) {
        fitText(button, text);
    } else if (auto* list = qobject_cast<QListWidget*>(w)) {
        renderList(list, *c);
    } else {
        paintColours(w, *c);
    }
}

void ControlBinder::renderAll() {
    for (auto& [id, w] : widgets_) render(id);
}

PanelDialog::PanelDialog(ControlBinder& binder, int widthUnits, int heightUnits, QWidget* parent)
    : QWidget(parent),
      binder_(binder),
      units_(font()),
      widthUnits_(widthUnits),
      heightUnits_(heightUnits) {
    // The size comes from the dialog units of the font at construction.
    resize(dialogSize());
}

QLabel* PanelDialog::label(const char* text, int x, int y, int w, int h) {
    auto* l = new QLabel(QString::fromLatin1(text), this);
    l->setGeometry(units_.rect(x, y, w, h));
    return l;
}

// A sunken, centred label bound to an id, so its text and colours come from the model.
void PanelDialog::field(int id, int x, int y, int w, int h) {
    auto* l = new QLabel(this);
    l->setGeometry(units_.rect(x, y, w, h));
    l->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    l->setAlignment(Qt::AlignCenter);
    binder_.add(id, l);
}

void PanelDialog::button(int id, int x, int y, int w, int h) {
    auto* b = new QPushButton(this);
    b->setGeometry(units_.rect(x, y, w, h));
    // No padding gives fitText the most room; TabFocus makes the button reachable by Tab but not
    // focused by a click.
    b->setStyleSheet(QStringLiteral("padding: 0px"));
    b->setFocusPolicy(Qt::TabFocus);
    binder_.add(id, b);
}

void PanelDialog::bar(int id, int x, int y, int w, int h) {
    auto* f = new QFrame(this);
    f->setGeometry(units_.rect(x, y, w, h));
    f->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    binder_.add(id, f);
}

// Single selection with both scroll bars always shown; uniform item sizes let the view measure
// items from one of them.
QListWidget* PanelDialog::list(int id, int x, int y, int w, int h) {
    auto* l = new QListWidget(this);
    l->setGeometry(units_.rect(x, y, w, h));
    l->setSelectionMode(QAbstractItemView::SingleSelection);
    l->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    l->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    l->setUniformItemSizes(true);
    binder_.add(id, l);
    return l;
}

// ---- status panel: 356 x 97 dialog units -------------------------------------

StatusPanel::StatusPanel(ControlBinder& binder, QWidget* parent)
    : PanelDialog(binder, 356, 97, parent) {
    label("NEXUS", 4, 4, 60);
    label("Tx", 4, 16, 18);
    field(kCtlRevertiveCount, 24, 15, 56);
    label("Rx", 90, 16, 14);
    field(kCtlCommandCount, 106, 15, 56);
    label("Driver", 4, 34, 34);
    field(kCtlDriverField, 40, 33, 56);
    label("Control", 102, 34, 34);
    field(kCtlClientField, 138, 33, 56);
    label("Keyboard", 4, 50, 34);
    field(kCtlKeyboardField, 40, 49, 56);
    label("Interface", 102, 50, 34);
    field(kCtlStateField, 138, 49, 56);
    button(kCtlMoreButton, 4, 78, 60);
    portRows();
}

// Six columns of fields, one row per port slot; each field's id is its column's base plus the slot
// number, counted from 1. Rows start at y 12 and lie 10 units apart: slot 3 is at y 32, its number
// label at 33.
void StatusPanel::portRows() {
    struct Column {
        const char* heading;
        int base;
        int x;
        int w;
    };
    static constexpr Column kColumns[] = {
        {"Port", kCtlPortCom, 220, 16},       {"Status", kCtlPortStatus, 238, 22},
        {"Min", kCtlPortMin, 262, 20},        {"Max", kCtlPortMax, 284, 20},
        {"Tally", kCtlPortPollDest, 306, 22}, {"Errors", kCtlPortErrors, 330, 24},
    };
    label("Com", 198, 2, 18);
    for (const Column& c : kColumns) label(c.heading, c.x, 2, c.w);
    for (int s = 1; s <= kPortSlots; ++s) {
        const int y = 12 + (s - 1) * 10;
        label(std::to_string(s).c_str(), 204, y + 1, 8);
        for (const Column& c : kColumns) field(c.base + s, c.x, y, c.w, 9);
    }
}

// ---- routing panel: 358 x 235 dialog units -----------------------------------

RoutingPanel::RoutingPanel(ControlBinder& binder, QWidget* parent)
    : PanelDialog(binder, 358, 235, parent) {
    field(kCtlSourceLabel, 4, 2, 136, 9);
    sources_ = list(kCtlSourceList, 4, 12, 136, 219);
    field(kCtlDestLabel, 213, 2, 141, 9);
    dests_ = list(kCtlDestList, 213, 12, 141, 219);
    label("Current Tally:", 154, 12, 52);
    field(kCtlCurrentTally, 154, 22, 46);
    label("Tallies", 154, 36, 46);
    bar(kCtlVirtualBar, 154, 45, 46, 5);
    button(kCtlVirtualTableButton, 154, 52, 46);
    button(kCtlSourceHoldButton, 154, 68, 46);
    bar(kCtlLockBar, 154, 86, 46, 5);
    button(kCtlLockButton, 154, 93, 46);
    button(kCtlParkButton, 154, 111, 46);
    button(kCtlTakeButton, 154, 129, 46, 20);
    button(kCtlEnableButton, 154, 153, 46);
    button(kCtlUndoButton, 154, 171, 46);
    field(kCtlUndoField, 154, 187, 46);
    button(kCtlStatusButton, 154, 211, 46);
    // The source and destination headings are aligned left instead of the centring that field()
    // gives.
    for (auto* l : {sources_, dests_}) {
        auto* f =
            qobject_cast<QLabel*>(binder_.widget(l == sources_ ? kCtlSourceLabel : kCtlDestLabel));
        if (f) f->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    }
}

// Both lists take the panel's height below their tops and keep their widths.
void RoutingPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    for (QListWidget* l : {sources_, dests_}) {
        // Example: a 400-pixel-high panel with a list at y 30 gives that list 400 - 30 - 7 = 363
        // pixels; a negative result becomes 0.
        const int h = height() - l->y() - kListBottomMargin;
        l->resize(l->width(), h > 0 ? h : 0);
    }
}

}  // namespace kora
