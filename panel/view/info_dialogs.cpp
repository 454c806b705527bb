/*
 * Starts a helper program that opens a file without blocking the Qt event loop, and reports
 * failures in message boxes. openOnDesktop returns a start failure as text at once; a later bad
 * ending reaches the OpenFailure callback through an ExitWatcher parented to the caller's context
 * object. ConfigViewer and HelpCommand send both kinds of failure to showOpenFailure, whose
 * message names the file's path. The About box, build texts and the help file's location are also
 * built here.
 */
#include "panel/view/info_dialogs.h"

#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <cerrno>
#include <cstring>
#include <optional>

extern char** environ;

namespace kora {

namespace {

QLabel* idLabel(int id, const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    // The id becomes the label's object name, its only trace on the widget.
    l->setObjectName(QString::number(id));
    return l;
}

std::string programName(const std::string& path) {
    // A path without a slash gives npos + 1, which is 0, so the whole string comes back;
    // "/opt/tools/open" gives "open".
    return path.substr(path.find_last_of('/') + 1);
}

// Called only after waitpid has reported the child as ended, so a status that is not a signal is
// read as an exit status.
std::string endingOf(const std::string& opener, int status) {
    if (WIFSIGNALED(status))
        return programName(opener) + " was ended by signal " + std::to_string(WTERMSIG(status));
    return programName(opener) + " ended with status " + std::to_string(WEXITSTATUS(status));
}

// Waits for one started program without blocking the loop: a pidfd turns
// readable when it ends (a timer asks where the kernel has none). Owned by
// the context, so nothing is called after the context has gone.
class ExitWatcher : public QObject {
  public:
    ExitWatcher(pid_t pid, std::string opener, OpenFailure failed, QObject* context)
        : QObject(context),
          pid_(pid),
          opener_(std::move(opener)),
          failed_(std::move(failed)),
          pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {
        if (pidfd_ >= 0) {
            notifier_ = new QSocketNotifier(pidfd_, QSocketNotifier::Read, this);
            connect(notifier_, &QSocketNotifier::activated, this, [this] { reap(); });
        } else {
            auto* timer = new QTimer(this);
            connect(timer, &QTimer::timeout, this, [this] { reap(); });
            timer->start(kPollMs);
        }
    }
    ~ExitWatcher() override {
        if (pidfd_ >= 0) ::close(pidfd_);
    }
    ExitWatcher(const ExitWatcher&) = delete;
    ExitWatcher& operator=(const ExitWatcher&) = delete;

  private:
    static constexpr int kPollMs = 250;

    void reap() {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs, so each notification or tick
        // before its end returns here.
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return;
        // The pidfd stays readable once the child has ended, so the notifier is switched off
        // before the deferred delete happens.
        if (notifier_ != nullptr) notifier_->setEnabled(false);
        // deleteLater defers the deletion to the event loop, so the members read below are still
        // valid.
        deleteLater();
        // Only exit status 0 counts as success; a nonzero status or a signal calls failed_, e.g.
        // with "open ended with status 2".
        const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!ok && failed_) failed_(endingOf(opener_, status));
    }

    pid_t pid_;
    std::string opener_;
    OpenFailure failed_;
    int pidfd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace

std::optional<std::string> openOnDesktop(const std::string& opener, const std::string& file,
                                         QObject* context, OpenFailure endedBadly) {
    std::string program = opener;
    std::string argument = file;
    // posix_spawnp takes non-const char pointers, hence the writable copies; argv[0] is the opener
    // as given.
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    // posix_spawnp searches PATH when the opener holds no slash; ENOENT is the only error given
    // its own wording.
    const int error = ::posix_spawnp(&pid, opener.c_str(), nullptr, nullptr, argv, environ);
    if (error == ENOENT) return programName(opener) + " was not found";
    if (error != 0)
        return programName(opener) + " could not be started (" + std::strerror(error) + ")";
    // The watcher belongs to context from this point on, so destroying the context drops it
    // together with its callback.
    new ExitWatcher(pid, opener, std::move(endedBadly), context);
    return std::nullopt;
}

void showOpenFailure(MessageBoxes& boxes, const std::string& caption, const std::string& what,
                     const std::string& why, const std::string& path) {
    // E.g. "The profile could not be opened: open was not found.\nIt is /etc/vxr.ini".
    boxes.show(caption, "The " + what + " could not be opened: " + why + ".\nIt is " + path,
               BoxIcon::kInformation);
}

AboutTexts buildAboutTexts(const std::string& versionText, const std::string& legalNotice) {
    // __DATE__ and __TIME__ are the moment this file was compiled, not when the program runs.
    return AboutTexts{versionText, __DATE__, __TIME__, legalNotice};
}

AboutBox::AboutBox(const AboutTexts& texts, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("About VXR32.exe"));
    auto* icon = new QLabel(this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(32, 32));
    auto* lines = new QVBoxLayout;
    lines->addWidget(
        new QLabel(QStringLiteral("VXR router driver of the KORA control system"), this));
    lines->addWidget(new QLabel(QStringLiteral("Written by the KORA driver team"), this));
    lines->addWidget(idLabel(
        1998, QStringLiteral("Version %1").arg(QString::fromStdString(texts.version)), this));
    lines->addWidget(idLabel(1999,
                             QStringLiteral("%1 - %2").arg(QString::fromStdString(texts.buildDate),
                                                           QString::fromStdString(texts.buildTime)),
                             this));
    lines->addWidget(idLabel(2000, QString::fromStdString(texts.legalNotice), this));
    auto* top = new QHBoxLayout;
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addLayout(lines);
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(ok, 0, Qt::AlignRight);
}

ConfigViewer::ConfigViewer(const std::string& profilePath, const std::string& opener,
                           MessageBoxes& boxes, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("VXR32 Configuration Information"));
    auto* path = new QLineEdit(QString::fromStdString(profilePath), this);
    path->setObjectName(QStringLiteral("1009"));
    path->setReadOnly(true);
    // Wide enough to show the whole path, plus 16 pixels of margin.
    path->setMinimumWidth(path->fontMetrics().horizontalAdvance(path->text()) + 16);
    auto* edit = new QPushButton(QStringLiteral("Edit Config"), this);
    edit->setObjectName(QStringLiteral("1008"));
    // The dialog stays open either way; a failed open says where the file is.
    connect(edit, &QPushButton::clicked, this, [this, profilePath, opener, &boxes] {
        const OpenFailure tell = [profilePath, &boxes](const std::string& why) {
            showOpenFailure(boxes, "VXR32 Configuration Information", "profile", why, profilePath);
        };
        // A start failure is reported at once; a bad ending arrives later through the same tell.
        if (auto why = openOnDesktop(opener, profilePath, this, tell)) tell(*why);
    });
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(edit);
    buttons->addStretch();
    buttons->addWidget(ok);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Configuration File:"), this));
    layout->addWidget(path);
    layout->addWidget(new QLabel(QStringLiteral("Changes require restart...."), this));
    layout->addLayout(buttons);
}

// A viewer that could not be started is not tried again.
void HelpCommand::show() {
    // Once a start failure is stored, every later call repeats it without spawning; a viewer that
    // started and then ended badly leaves this empty, so the next call tries again.
    if (startFailure_.empty()) {
        const auto why = openOnDesktop(viewer_, helpFile_, &context_,
                                       [this](const std::string& ending) { tell(ending); });
        if (!why) return;
        startFailure_ = *why;
    }
    tell(startFailure_);
}

void HelpCommand::tell(const std::string& why) {
    showOpenFailure(boxes_, "VXR32 Help", "help file", why, helpFile_);
}

// Beside the program (a build tree), else where the package puts the manual.
std::string helpFileFor(const std::string& programPath) {
    const std::string beside = programPath + ".html";
    if (::access(beside.c_str(), R_OK) == 0) return beside;
    // The directory keeps its trailing slash; for a path with no slash it is empty, and the
    // installed path becomes relative to the working directory.
    const std::string dir = programPath.substr(0, programPath.find_last_of('/') + 1);
    const std::string installed = dir + "../share/doc/kora-vxr/html/vxr.html";
    // When neither file is readable the beside path is returned, so the failure message names that
    // one.
    return ::access(installed.c_str(), R_OK) == 0 ? installed : beside;
}

}  // namespace kora
