#include "signin/signin_views.h"

#include "foundation/crash_reporter.h"
#include "foundation/file_picker.h"
#include "shell/theme.h"

#include <QPointer>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace tressel {

namespace {

// A folder outline in `colour`, drawn for the screen's pixel ratio.
QPixmap folderMark(QRgb colour, int size, qreal ratio) {
    QPixmap picture(QSize(size, size) * ratio);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen{QColor::fromRgba(colour)};
    pen.setWidthF(1.8);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    const qreal s = size;
    QPainterPath outline;
    outline.moveTo(s * 0.1, s * 0.25);
    outline.lineTo(s * 0.38, s * 0.25);
    outline.lineTo(s * 0.48, s * 0.36);
    outline.lineTo(s * 0.9, s * 0.36);
    outline.lineTo(s * 0.9, s * 0.8);
    outline.lineTo(s * 0.1, s * 0.8);
    outline.closeSubpath();
    p.drawPath(outline);
    return picture;
}

// The provider marks, our own drawings; decorative, so nothing is spoken.
class ProviderMark : public QWidget {
public:
    ProviderMark(QString provider, int size, QColor colour) : provider_(std::move(provider)), colour_(std::move(colour)) {
        setFixedSize(size, size);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(width() * 0.2, height() * 0.2, -width() * 0.2, -height() * 0.2);
        if (provider_ == QLatin1String("google")) {
            // A ring in four colours with the bar of the "G".
            const QColor colours[] = {QColor(0xEA4335), QColor(0xFBBC05), QColor(0x34A853), QColor(0x4285F4)};
            const QRectF ring = QRectF(rect()).adjusted(2, 2, -2, -2);
            for (int i = 0; i < 4; ++i) {
                p.setPen(QPen(colours[i], width() / 6.0, Qt::SolidLine, Qt::FlatCap));
                p.drawArc(ring, (45 + i * 80) * 16, 80 * 16);
            }
            p.setPen(QPen(colours[3], width() / 6.0));
            p.drawLine(QPointF(width() / 2.0, height() / 2.0), QPointF(width() - 2.0, height() / 2.0));
        } else {
            // An apple: a round body with a leaf.
            p.setPen(Qt::NoPen);
            p.setBrush(colour_);
            p.drawEllipse(box.adjusted(0, box.height() * 0.15, 0, 0));
            p.drawEllipse(QRectF(box.center().x(), box.top() - box.height() * 0.05, box.width() * 0.22,
                                 box.height() * 0.3));
        }
    }

private:
    QString provider_;
    QColor colour_;
};

}  // namespace

MaintenanceWidget::MaintenanceWidget(std::function<QCoro::Task<void>()> retry, bool retrying, QWidget* parent)
    : AuthSystemState({QStringLiteral("SERVICE STATUS"), QStringLiteral("System maintenance"),
                       QStringLiteral("Tressel systems are currently unavailable. Please try again in a few minutes. "
                                      "Your local files have not moved."),
                       QStringLiteral("Try again"), std::move(retry), retrying, std::nullopt, true},
                      parent) {
    setObjectName(QStringLiteral("maintenance_state"));
}

SocialLoginButtons::SocialLoginButtons(const QStringList& providers, std::function<void(const QString&)> onSelected,
                                       bool enabled, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("social_login_buttons"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto add = [&](const QString& id, const QString& label, const QString& key, bool apple) {
        auto* button = new QPushButton;
        button->setObjectName(key);
        button->setAccessibleName(label);
        button->setEnabled(enabled);
        auto* row = new QHBoxLayout(button);
        row->setContentsMargins(apple ? 0 : 16, 0, 16, 0);
        row->setSpacing(8);
        auto* text = new QLabel(label);
        text->setAttribute(Qt::WA_TransparentForMouseEvents);
        if (apple) {
            // Black in the light theme, alike when disabled.
            button->setStyleSheet(QStringLiteral("QPushButton { background: black; border-radius: 4px; min-height: 44px; "
                                                 "min-width: 140px; } QPushButton:focus { border: 2px solid %1; }")
                                      .arg(cssColor(palette::focus)));
            button->setFocusPolicy(Qt::TabFocus);
            button->setCursor(Qt::PointingHandCursor);
            text->setStyleSheet(QStringLiteral("color: white; font-size: 14px; font-weight: 600;"));
            row->addWidget(new ProviderMark(id, 44, Qt::white));
            row->addWidget(text, 1, Qt::AlignCenter);
            row->addSpacing(14);
        } else {
            setButtonKind(button, ButtonKind::secondary);
            text->setStyleSheet(QStringLiteral("color: %1; font-size: 14px; font-weight: 600;").arg(cssColor(palette::ink)));
            row->addStretch();
            row->addWidget(new ProviderMark(id, 18, Qt::black));
            row->addWidget(text);
            row->addStretch();
        }
        button->setMinimumHeight(44);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        connect(button, &QPushButton::clicked, this, [onSelected, id] {
            if (onSelected) {
                onSelected(id);
            }
        });
        column->addWidget(button);
    };
    if (providers.contains(QStringLiteral("google"))) {
        add(QStringLiteral("google"), QStringLiteral("Continue with Google"), QStringLiteral("social_google_button"), false);
    }
    if (providers.contains(QStringLiteral("apple"))) {
        add(QStringLiteral("apple"), QStringLiteral("Sign in with Apple"), QStringLiteral("social_apple_button"), true);
    }
    if (!providers.contains(QStringLiteral("google")) && !providers.contains(QStringLiteral("apple"))) {
        setFixedHeight(0);
        hide();
    }
}

DirectorySelectionForm::DirectorySelectionForm(std::optional<QString> selected, bool busy,
                                               std::shared_ptr<FilePickerService> picker,
                                               std::function<void(const QString&)> onPicked,
                                               std::function<void(const QString&)> onFinish,
                                               std::function<void(const QString&)> onMessage, QWidget* parent)
    : QWidget(parent), picker_(std::move(picker)), onPicked_(std::move(onPicked)), onMessage_(std::move(onMessage)) {
    setObjectName(QStringLiteral("directory_selection_form"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(new AuthIntro({QStringLiteral("Choose your Tressel folder."),
                                     QStringLiteral("Tressel creates Baked, Opened, Received, and Raw folders inside the "
                                                    "location you choose."),
                                     QStringLiteral("directory_title"), {}, false}));
    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("directory_box"));
    box->setStyleSheet(QStringLiteral("QFrame#directory_box { background: %1; border: 1px solid %2; border-radius: 4px; }")
                           .arg(cssColor(palette::sand), cssColor(palette::line)));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(14, 12, 14, 12);
    auto* icon = new QLabel;
    icon->setPixmap(folderMark(palette::accent, 24, devicePixelRatioF()));
    icon->setAccessibleName(QString());
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    auto* caption = new QLabel(QStringLiteral("LOCAL FILES"));
    setTextStyle(caption, TextStyle::caption);
    texts->addWidget(caption);
    auto* path = new QLabel;
    path->setObjectName(QStringLiteral("selected_directory_path"));
    path->setFont(AppTheme::monoFont(13, QFont::Normal));
    path->setWordWrap(true);
    path->setMaximumHeight(2 * path->fontMetrics().lineSpacing() + 4);
    if (selected) {
        // At most two lines, cut at the end.
        const QFontMetrics metrics(path->font());
        path->setText(metrics.elidedText(*selected, Qt::ElideRight, 2 * 360));
        path->setToolTip(*selected);
        path->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(palette::ink)));
    } else {
        path->setText(QStringLiteral("No folder selected"));
        path->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(palette::muted)));
    }
    texts->addWidget(path);
    row->addLayout(texts, 1);
    if (busy) {
        row->addWidget(new AuthLoadingMark(QStringLiteral("Setting up local files"), true), 0, Qt::AlignVCenter);
    }
    column->addWidget(box);
    auto* choose = new QPushButton(selected ? QStringLiteral("Choose another folder") : QStringLiteral("Choose folder"));
    choose->setObjectName(QStringLiteral("directory_select_button"));
    AuthVisual::secondaryButton(choose);
    choose->setEnabled(!busy);
    connect(choose, &QPushButton::clicked, this, [this] {
        auto task = pickDirectory();
        Q_UNUSED(task);
    });
    column->addWidget(choose);
    auto* finish = new AuthButton(QStringLiteral("Finish setup"));
    finish->setObjectName(QStringLiteral("directory_finish_button"));
    AuthVisual::primaryButton(finish);
    finish->setEnabled(!busy && selected.has_value());
    connect(finish, &QPushButton::clicked, this, [onFinish, selected] {
        if (onFinish && selected) {
            onFinish(*selected);
        }
    });
    column->addWidget(finish);
    if (busy) {
        auto* setting = new QLabel(QStringLiteral("SETTING UP YOUR TRESSEL FOLDER…"));
        setTextStyle(setting, TextStyle::caption);
        setting->setAlignment(Qt::AlignCenter);
        column->addWidget(setting);
    }
}

QCoro::Task<void> DirectorySelectionForm::pickDirectory() {
    QPointer<DirectorySelectionForm> self(this);
    auto picker = picker_;
    auto onPicked = onPicked_;
    auto onMessage = onMessage_;
    try {
        const std::optional<QString> path = co_await picker->pickDirectory();
        if (!self) {
            co_return;
        }
        if (path && !path->isEmpty()) {
            onPicked(*path);
        } else {
            onMessage(QStringLiteral("No folder was selected. Choose a folder when you are ready."));
        }
    } catch (const std::exception& e) {
        reportToCrashReporter(QStringLiteral("Folder picker failed"), e);
        if (self) {
            onMessage(QStringLiteral("Tressel could not open the folder picker. Try again."));
        }
    }
}

}  // namespace tressel
