// Message boxes of a driver with a window: a Qt message box over the window.
#pragma once

#include "core/message_boxes.h"

class QWidget;

namespace kora {

class QtMessageBoxes : public MessageBoxes {
  public:
    void setParent(QWidget* parent) { parent_ = parent; }
    void show(std::string_view caption, std::string_view text, BoxIcon icon) override;

  private:
    QWidget* parent_ = nullptr;
};

}  // namespace kora
