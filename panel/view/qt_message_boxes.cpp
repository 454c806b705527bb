/*
 * Shows a modal Qt message box over the window given to setParent: critical for errors,
 * informational otherwise, with one OK button.
 */
#include "panel/view/qt_message_boxes.h"

#include <QMessageBox>
#include <QString>

namespace kora {

void QtMessageBoxes::show(std::string_view caption, std::string_view text, BoxIcon icon) {
    QMessageBox box(icon == BoxIcon::kError ? QMessageBox::Critical : QMessageBox::Information,
                    QString::fromUtf8(caption.data(), static_cast<int>(caption.size())),
                    QString::fromUtf8(text.data(), static_cast<int>(text.size())), QMessageBox::Ok,
                    parent_);
    box.exec();
}

}  // namespace kora
