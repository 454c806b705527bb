#include "panel/view/info_dialogs.h"
#include <unistd.h>

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace kora {

namespace {

QLabel* idLabel(int id, const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(QString::number(id));
    return l;
}

}  // namespace

bool openOnDesktop(const std::string& opener, const std::string& file) {
    return QProcess::startDetached(QString::fromStdString(opener), {QString::fromStdString(file)});
}

AboutTexts buildAboutTexts(const std::string& versionText, const std::string& legalNotice) {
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
                           QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("VXR32 Configuration Information"));
    auto* path = new QLineEdit(QString::fromStdString(profilePath), this);
    path->setObjectName(QStringLiteral("1009"));
    path->setReadOnly(true);
    path->setMinimumWidth(path->fontMetrics().horizontalAdvance(path->text()) + 16);
    auto* edit = new QPushButton(QStringLiteral("Edit Config"), this);
    edit->setObjectName(QStringLiteral("1008"));
    // A failed open is not reported; the dialog stays open either way.
    connect(edit, &QPushButton::clicked, this,
            [profilePath, opener] { openOnDesktop(opener, profilePath); });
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

void HelpCommand::show() {
    if (failed_) return;
    if (!openOnDesktop(viewer_, helpFile_)) failed_ = true;
}

// Beside the program (a build tree), else where the package puts the manual.
std::string helpFileFor(const std::string& programPath) {
    const std::string beside = programPath + ".html";
    if (::access(beside.c_str(), R_OK) == 0) return beside;
    const std::string dir = programPath.substr(0, programPath.find_last_of('/') + 1);
    const std::string installed = dir + "../share/doc/kora-vxr/html/vxr.html";
    return ::access(installed.c_str(), R_OK) == 0 ? installed : beside;
}

}  // namespace kora
