// The About box, the configuration viewer and the help command.
#pragma once

#include <QDialog>

#include <string>

class QWidget;

namespace kora {

// Starts a desktop program on one file (xdg-open by default) with an argument
// list, never through a shell. False when the program could not be started.
bool openOnDesktop(const std::string& opener, const std::string& file);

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

// Shows the profile's full path; "Edit Config" opens it on the desktop.
class ConfigViewer : public QDialog {
  public:
    ConfigViewer(const std::string& profilePath, const std::string& opener, QWidget* parent);
};

// The operator's HTML manual in the browser. A viewer that cannot be started
// makes help do nothing from then on; it is not tried again.
class HelpCommand {
  public:
    HelpCommand(std::string helpFile, std::string viewer = "xdg-open")
        : helpFile_(std::move(helpFile)), viewer_(std::move(viewer)) {}
    void show();
    bool failed() const { return failed_; }
    const std::string& helpFile() const { return helpFile_; }

  private:
    std::string helpFile_;
    std::string viewer_;
    bool failed_ = false;
};

// The help file of a program: its own path followed by ".html".
std::string helpFileFor(const std::string& programPath);

}  // namespace kora
