// The About box, the configuration viewer and the help command.
#pragma once

#include <QDialog>
#include <QObject>

#include <functional>
#include <optional>
#include <string>

#include "core/message_boxes.h"

class QWidget;

namespace kora {

// Why a desktop program did not open a file: "xdg-open was not found",
// "xdg-open ended with status 3".
using OpenFailure = std::function<void(const std::string& why)>;

// Starts a desktop program on one file (xdg-open by default) with an argument
// list, never through a shell. Returns why it could not be started, or
// nothing; once started, `endedBadly` runs from the event loop if it ends with
// a non-zero status. A program still running when `context` goes away is let be.
std::optional<std::string> openOnDesktop(const std::string& opener, const std::string& file,
                                         QObject* context, OpenFailure endedBadly);

// The message box of a file that could not be opened: what, why, and where
// the file is, so that the operator can open it by other means.
void showOpenFailure(MessageBoxes& boxes, const std::string& caption, const std::string& what,
                     const std::string& why, const std::string& path);

// What the About box shows.
struct AboutTexts {
    std::string version;    // field 1998, "Version %s"
    std::string buildDate;  // field 1999, "%s - %s" with the time
    std::string buildTime;
    std::string legalNotice;  // field 2000
};

// The build's own date and time, as the compiler gives them.
AboutTexts buildAboutTexts(const std::string& versionText, const std::string& legalNotice);

class AboutBox : public QDialog {
  public:
    AboutBox(const AboutTexts& texts, QWidget* parent);
};

// Shows the profile's full path; "Edit Config" opens it on the desktop, and
// says so in a message box when that fails.
class ConfigViewer : public QDialog {
  public:
    ConfigViewer(const std::string& profilePath, const std::string& opener, MessageBoxes& boxes,
                 QWidget* parent);
};

// The operator's HTML manual in the browser. A viewer that cannot be started
// is not tried again; every request then, and a viewer that fails, shows a
// message box naming the help file.
class HelpCommand {
  public:
    HelpCommand(std::string helpFile, std::string viewer, MessageBoxes& boxes)
        : helpFile_(std::move(helpFile)), viewer_(std::move(viewer)), boxes_(boxes) {}
    void show();
    bool failed() const { return !startFailure_.empty(); }
    const std::string& helpFile() const { return helpFile_; }

  private:
    void tell(const std::string& why);

    std::string helpFile_;
    std::string viewer_;
    MessageBoxes& boxes_;
    std::string startFailure_;  // why the viewer could not be started
    QObject context_;
};

// The help file of a program: its own path followed by ".html".
std::string helpFileFor(const std::string& programPath);

}  // namespace kora
