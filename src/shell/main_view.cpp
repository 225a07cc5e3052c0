#include "shell/main_view.h"

#include "auth/auth_service.h"
#include "foundation/log_service.h"
#include "services/file_state_service.h"
#include "shell/marks.h"
#include "shell/theme.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace tressel {

MainView::MainView(AuthService& auth, FileStateService& files, QWidget* parent) : QWidget(parent), files_(files) {
    setObjectName(QStringLiteral("main_view"));
    setProperty("surface", QStringLiteral("scaffold"));
    setAttribute(Qt::WA_StyledBackground);
    new ZiraduBackdrop({0.0, 0.55, 0.85}, {0.5, 0.18, 0.0}, this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(40, 32, 40, 32);
    auto* brand = new QHBoxLayout;
    brand->addWidget(new Logo(28));
    auto* name = new QLabel(QStringLiteral("Tressel"));
    setTextStyle(name, TextStyle::title);
    brand->addWidget(name);
    brand->addStretch();
    column->addLayout(brand);
    column->addStretch();
    auto* title = new QLabel(QStringLiteral("You are signed in."));
    title->setObjectName(QStringLiteral("main_view_title"));
    setTextStyle(title, TextStyle::display);
    column->addWidget(title, 0, Qt::AlignHCenter);
    auto* who = new QLabel(auth.email().value_or(QString()));
    who->setObjectName(QStringLiteral("main_view_email"));
    setTextStyle(who, TextStyle::labelSmall);
    column->addWidget(who, 0, Qt::AlignHCenter);
    fileLine_ = new QLabel;
    fileLine_->setObjectName(QStringLiteral("main_view_file"));
    setTextStyle(fileLine_, TextStyle::bodyMedium);
    fileLine_->hide();
    column->addWidget(fileLine_, 0, Qt::AlignHCenter);
    column->addStretch();
    connect(&files_, &FileStateService::changed, this, [this] {
        if (isVisible()) {
            takePendingFile();
        }
    });
}

void MainView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    takePendingFile();
}

void MainView::takePendingFile() {
    const std::optional<QString> pending = files_.pendingFile();
    if (!pending) {
        return;
    }
    lastTaken_ = *pending;
    files_.clearPendingFile();
    log().i(QStringLiteral("Workbench took the pending file: ") + QFileInfo(lastTaken_).fileName());
    fileLine_->setText(QStringLiteral("Received %1").arg(QFileInfo(lastTaken_).fileName()));
    fileLine_->show();
}

}  // namespace tressel
