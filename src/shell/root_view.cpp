#include "shell/root_view.h"

#include "auth/auth_service.h"
#include "foundation/crash_reporter.h"
#include "foundation/log_service.h"
#include "shell/marks.h"
#include "shell/theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace tressel {

namespace {

MessageArea*& currentMessageArea() {
    static MessageArea* area = nullptr;
    return area;
}

// Logs once when it is first painted: the moment a user sees the window.
class FirstPaintLogger : public QObject {
public:
    FirstPaintLogger(QWidget* watched, QString line) : QObject(watched), line_(std::move(line)) {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !done_) {
            done_ = true;
            log().i(line_);
            watched->removeEventFilter(this);
        }
        return false;
    }

private:
    QString line_;
    bool done_ = false;
};

QWidget* buildSplash() {
    auto* splash = new QWidget;
    splash->setObjectName(QStringLiteral("splash"));
    splash->setProperty("surface", QStringLiteral("scaffold"));
    splash->setAttribute(Qt::WA_StyledBackground);
    auto* column = new QVBoxLayout(splash);
    column->addStretch();
    column->addWidget(new SkeletalShield(38, QColor::fromRgba(palette::ink)), 0, Qt::AlignHCenter);
    column->addSpacing(16);
    auto* caption = new QLabel(QStringLiteral("STARTING TRESSEL…"));
    caption->setObjectName(QStringLiteral("splash_caption"));
    setTextStyle(caption, TextStyle::labelSmall);
    caption->setAlignment(Qt::AlignCenter);
    column->addWidget(caption, 0, Qt::AlignHCenter);
    column->addSpacing(12);
    auto* bar = new QProgressBar;
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(120, 2);
    column->addWidget(bar, 0, Qt::AlignHCenter);
    column->addStretch();
    new FirstPaintLogger(splash, QStringLiteral("First frame painted: splash"));
    return splash;
}

}  // namespace

// ---- message area ----

MessageArea::MessageArea(std::shared_ptr<AuthClock> clock, QWidget* parent)
    : QWidget(parent), clock_(std::move(clock)) {
    setObjectName(QStringLiteral("message_area"));
    setAttribute(Qt::WA_StyledBackground);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 8, 8);
    text_ = new QLabel;
    text_->setObjectName(QStringLiteral("snack_bar_text"));
    // Bars quote names the user typed: never read them as markup.
    text_->setTextFormat(Qt::PlainText);
    text_->setStyleSheet(QStringLiteral("color: white; font-size: 14px;"));
    text_->setWordWrap(true);
    row->addWidget(text_, 1);
    action_ = new QPushButton;
    action_->setObjectName(QStringLiteral("snack_bar_action"));
    action_->setStyleSheet(QStringLiteral("QPushButton { color: white; font-weight: 600; background: transparent; }"));
    connect(action_, &QPushButton::clicked, this, [this] {
        const std::function<void()> action = current_ ? current_->action : std::function<void()>();
        dismiss();
        if (action) {
            action();
        }
    });
    row->addWidget(action_);
    QWidget::hide();
    if (parent) {
        parent->installEventFilter(this);
    }
    currentMessageArea() = this;
}

MessageArea::~MessageArea() {
    if (currentMessageArea() == this) {
        currentMessageArea() = nullptr;
    }
}

MessageArea* MessageArea::instance() { return currentMessageArea(); }

void MessageArea::show(Message message) {
    queue_.push_back(std::move(message));
    if (!current_) {
        showNext();
    }
}

QString MessageArea::currentText() const { return current_ ? current_->text : QString(); }

void MessageArea::dismiss() {
    timer_.reset();
    current_.reset();
    QWidget::hide();
    showNext();
}

void MessageArea::showNext() {
    if (queue_.empty()) {
        return;
    }
    current_ = std::move(queue_.front());
    queue_.pop_front();
    text_->setText(current_->text);
    action_->setText(current_->actionLabel);
    action_->setVisible(!current_->actionLabel.isEmpty());
    action_->setObjectName(current_->actionKey.isEmpty() ? QStringLiteral("snack_bar_action") : current_->actionKey);
    setStyleSheet(QStringLiteral("QWidget#message_area { background: %1; border-radius: 4px; }")
                      .arg(cssColor(current_->background)));
    setAccessibleName(current_->text);
    place();
    QWidget::show();
    raise();
    QPointer<MessageArea> self(this);
    timer_ = clock_->startTimer(current_->duration, [self] {
        if (self) {
            self->dismiss();
        }
    });
}

void MessageArea::place() {
    if (!parentWidget()) {
        return;
    }
    const QRect area = parentWidget()->rect();
    const int width = std::min(560, area.width() - 32);
    const int height = std::max(48, sizeHint().height());
    setGeometry((area.width() - width) / 2, area.height() - height - 24, width, height);
}

bool MessageArea::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        place();
    }
    return QWidget::eventFilter(watched, event);
}

void showGlobalSessionExpiryMessage() {
    try {
        log().w(QStringLiteral("Session expired: showing the message"));
        MessageArea* area = MessageArea::instance();
        if (!area) {
            log().w(QStringLiteral("No message area yet; the session-expiry message is not shown"));
            return;
        }
        area->show({QStringLiteral("Session has expired. Please log in again."), palette::warning,
                    std::chrono::milliseconds(4000), QStringLiteral("OK")});
        log().i(QStringLiteral("Session-expiry message shown"));
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Error showing global session expiry snack bar: "), e);
    }
}

// ---- root view ----

TresselApp::TresselApp(Services services, QWidget* parent) : QWidget(parent), services_(std::move(services)) {
    setObjectName(QStringLiteral("tressel_app"));
    setProperty("surface", QStringLiteral("scaffold"));
    setAttribute(Qt::WA_StyledBackground);
    if (!services_.clock) {
        services_.clock = std::make_shared<SystemAuthClock>();
    }
    router_ = std::make_unique<AppRouter>(services_.pages,
                                          AppRouter::Sources{services_.auth, services_.hasPendingFile});
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget;
    splash_ = buildSplash();
    stack_->addWidget(new AppVersionShell(splash_, services_.footer));
    routed_ = new QWidget;
    routed_->setObjectName(QStringLiteral("routed_app"));
    auto* routedLayout = new QVBoxLayout(routed_);
    routedLayout->setContentsMargins(0, 0, 0, 0);
    routedLayout->addWidget(new AppVersionShell(router_->host(), services_.footer));
    stack_->addWidget(routed_);
    layout->addWidget(stack_);
    log().i(QStringLiteral("_TresselAppState.build called - _isAppReady: false"));
}

TresselApp::~TresselApp() {
    if (currentMessageArea() == messages_) {
        currentMessageArea() = nullptr;
    }
}

void TresselApp::start() {
    auto task = initializeApp();
    Q_UNUSED(task);
}

QCoro::Task<void> TresselApp::initializeApp() {
    QPointer<TresselApp> self(this);
    try {
        if (services_.initDeepLinks) {
            auto links = services_.initDeepLinks;
            co_await links();
        }
        if (!self) {
            co_return;
        }
        co_await checkAuthentication();
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Startup initialization failed: "), e);
        reportToCrashReporter(QStringLiteral("Startup initialization failed"), e);
    }
    if (!self) {
        co_return;
    }
    ready_ = true;
    log().i(QStringLiteral("_TresselAppState.build called - _isAppReady: true"));
    messages_ = new MessageArea(services_.clock, routed_);
    stack_->setCurrentWidget(routed_);
    router_->go(services_.initialRoute.isEmpty() ? QStringLiteral("/") : services_.initialRoute);
    emit ready();
    if (services_.handlePendingLinks) {
        services_.handlePendingLinks();
    }
    setupSessionExpiryCallback();
    if (services_.checkForUpdate) {
        try {
            auto check = services_.checkForUpdate;
            co_await check();
        } catch (const std::exception& e) {
            if (self) {
                log().e(QStringLiteral("Error checking for app updates: "), e);
            }
        }
    }
}

QCoro::Task<void> TresselApp::checkAuthentication() {
    try {
        if (services_.auth) {
            co_await services_.auth->checkAuthentication();
        }
        auto connect = connectDesktopNotifications();
        Q_UNUSED(connect);
    } catch (const std::exception& e) {
        reportToCrashReporter(QStringLiteral("Error checking authentication"), e);
        log().e(QStringLiteral("Error checking authentication: "), e);
    }
}

QCoro::Task<void> TresselApp::connectDesktopNotifications() {
    if (!services_.auth) {
        co_return;
    }
    const QString token = services_.auth->apiClient().sessionToken().value_or(QString());
    if (token.isEmpty() || !services_.connectNotifications) {
        log().d(QStringLiteral("No session token (or no notification service): the notification socket stays closed"));
        co_return;
    }
    try {
        auto connect = services_.connectNotifications;
        co_await connect(token);
    } catch (const std::exception& e) {
        log().w(QStringLiteral("Notification socket could not connect: "), e);
    }
}

void TresselApp::setupSessionExpiryCallback() {
    if (!services_.auth) {
        return;
    }
    QPointer<TresselApp> self(this);
    // The server client's expiry hook has shown the message already; this
    // only brings the user back to the sign-in route.
    services_.auth->setSessionExpiredCallback([self] {
        if (!self) {
            return;
        }
        log().w(QStringLiteral("Session expired: returning to the sign-in route"));
        self->expiryNavigation_ = self->services_.clock->startTimer(std::chrono::milliseconds(500), [self] {
            if (self) {
                self->router_->go(QStringLiteral("/login"));
            }
        });
    });
}

}  // namespace tressel
