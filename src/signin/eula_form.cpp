/*
 * Lets a user read the terms, tick consent and accept, or decline and sign out. State and
 * asynchronous work live in a shared `EulaStep`, while `EulaAcceptanceForm` only mirrors it: a
 * click calls the step, the step emits `changed`, and `refresh` brings the widgets into line. The
 * terms come from a `TermsSource`; the default one asks a web site first and falls back to a
 * bundled file. Failures also travel by `failureShown`, emitted after `changed` so that the error
 * panel exists before it is given focus. Work that outlasts a wait checks that the step still
 * exists before touching it.
 */
#include "signin/eula_form.h"

#include "auth/auth_service.h"
#include "foundation/desktop_launcher.h"
#include "foundation/env_config.h"
#include "foundation/log_service.h"
#include "shell/theme.h"
#include "signin/auth_components.h"

#include <QCoreApplication>
#include <QDialog>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include <qcoro/qcoronetworkreply.h>

namespace tressel {

namespace {

// 1,048,576 bytes, the most that is read of either the web response or the bundled file.
constexpr qint64 kMaxTermsBytes = 1 << 20;

// Gives the trimmed text or throws, never an empty string, so callers have a single failure path
// to handle.
QString readAsset(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(QStringLiteral("Bundled terms could not be read: %1").arg(file.errorString()).toStdString());
    }
    const QString text = QString::fromUtf8(file.read(kMaxTermsBytes)).trimmed();
    if (text.isEmpty()) {
        throw std::runtime_error("Bundled terms were empty");
    }
    return text;
}

}  // namespace

SiteTermsSource::SiteTermsSource(QUrl site, QString assetPath) : site_(std::move(site)), assetPath_(std::move(assetPath)) {}

// In the local and test environments the terms come from the configured server itself; in the
// others the site is fixed at build time by a macro, which must be a string literal for
// QStringLiteral.
QUrl SiteTermsSource::defaultSite() {
    const Environment e = EnvConfig::environment();
    if (e == Environment::local || e == Environment::test) {
        return QUrl(EnvConfig::serverUrl());
    }
    return QUrl(QStringLiteral(TRESSEL_TERMS_SITE));
}

// Prefers the copy beside the executable to the one in the build-defined directory. If neither
// exists the second path is still returned, so the failure appears later, in `readAsset`, with the
// reason the file could not be opened.
QString SiteTermsSource::defaultAssetPath() {
    for (const QString& candidate :
         {QCoreApplication::applicationDirPath() + QStringLiteral("/assets/eula.txt"),
          QStringLiteral(TRESSEL_ASSET_DIR "/eula.txt")}) {
        if (QFile::exists(candidate)) {
            return candidate;
        }
    }
    return QStringLiteral(TRESSEL_ASSET_DIR "/eula.txt");
}

// Tries the site, then the bundled file. A good response returns from inside the first try block;
// every other outcome leaves its reason in `failure` and goes on to the fallback. It throws only
// when the bundled file fails too.
QCoro::Task<QString> SiteTermsSource::fetchTerms() {
    QString failure;
    try {
        // Lives in the coroutine's frame, so the manager, which owns the reply, stays alive during
        // the wait.
        QNetworkAccessManager network;
        QUrl url = site_;
        // Replaces the site's whole path rather than adding to it: a site with the path /app is
        // asked for /terms-of-service.txt, not /app/terms-of-service.txt.
        url.setPath(QStringLiteral("/terms-of-service.txt"));
        QNetworkRequest request(url);
        request.setRawHeader("Accept", "text/plain");
        request.setTransferTimeout(10000);
        QNetworkReply* reply = network.get(request);
        co_await qCoro(reply).waitForFinished();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray body = reply->read(kMaxTermsBytes);
        const QString errorText = reply->errorString();
        // Qt reports HTTP errors through `error()` as well. A 404 has a status, so it is logged
        // below as "HTTP 404"; a refused connection has none (0), so Qt's own error text is used.
        const bool networkError = reply->error() != QNetworkReply::NoError && status == 0;
        reply->deleteLater();
        if (networkError) {
            failure = errorText;
        } else if (status != 200) {
            failure = QStringLiteral("HTTP %1: Failed to load terms").arg(status);
        } else if (QString::fromUtf8(body).trimmed().isEmpty()) {
            failure = QStringLiteral("Terms response was empty");
        } else {
            co_return QString::fromUtf8(body).trimmed();
        }
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    log().w(QStringLiteral("Failed to load EULA content from URL: ") + failure);
    try {
        co_return readAsset(assetPath_);
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Failed to load fallback EULA content: "), e);
        // Passed on so that `EulaStep::load` can enter its failed state.
        throw;
    }
}

bool SiteTermsSource::openPrivacyPolicy() {
    QUrl url = site_;
    url.setPath(QStringLiteral("/privacy-policy.html"));
    return DesktopLauncher::open(url);
}

// The terms' scroll box. It asks for the room the terms need as measured
// when the form last came into view: a scroll area measures its widget once,
// so a form kept while the terms arrive or the screen is laid out anew would
// otherwise keep the size of an empty box.
class TermsScrollArea : public QScrollArea {
public:
    using QScrollArea::QScrollArea;

    // Measures the terms again at the next layout.
    void remeasure() {
        // Dropping the cached size is not enough: the layout asks for the hint again only once
        // `updateGeometry` tells it that the hint may have changed.
        measured_.reset();
        updateGeometry();
    }

    QSize sizeHint() const override {
        // As the scroll area's own: the widget's size, the frame and the
        // bar that is always on, at most 36 by 24 lines.
        if (!measured_) {
            measured_ = widget() ? widget()->sizeHint() : QSize();
        }
        const int frame = 2 * frameWidth();
        QSize size = QSize(frame, frame) + *measured_;
        if (verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOn) {
            size.rwidth() += verticalScrollBar()->sizeHint().width();
        }
        if (horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOn) {
            size.rheight() += horizontalScrollBar()->sizeHint().height();
        }
        const int line = fontMetrics().height();
        return size.boundedTo(QSize(36 * line, 24 * line));
    }

private:
    // Empty until the next `sizeHint` call fills it; mutable because that method is const.
    mutable std::optional<QSize> measured_;
};

// A null `terms` or an empty `confirmDecline` selects the default: the site's terms and the form's
// own dialog. The service is held by reference and must outlive the step and any call still
// waiting.
EulaStep::EulaStep(AuthService& auth, std::shared_ptr<TermsSource> terms, std::function<bool(QWidget*)> confirmDecline,
                   QObject* parent)
    : QObject(parent), auth_(auth), terms_(terms ? std::move(terms) : std::make_shared<SiteTermsSource>()),
      confirmDecline_(confirmDecline ? std::move(confirmDecline) : &EulaAcceptanceForm::showDeclineDialog) {}

// Emits only on a real change, so setting the value it already has causes no refresh.
void EulaStep::setConsent(bool on) {
    if (consent_ != on) {
        consent_ = on;
        emit changed();
    }
}

void EulaStep::setMarketing(bool on) {
    if (marketing_ != on) {
        marketing_ = on;
        emit changed();
    }
}

// Forms that share a step may each call this; only the first starts a load. `started_` stays set
// after a failure, so a new form does not retry by itself. Dropping the task does not cancel it,
// as a QCoro task starts at once and runs on.
void EulaStep::loadOnce() {
    if (!started_) {
        auto task = load();
        Q_UNUSED(task);
    }
}

// Also the Retry action, so it first resets the outcome of the previous attempt. A call during a
// running load does nothing.
QCoro::Task<void> EulaStep::load() {
    if (loading_) {
        co_return;
    }
    started_ = true;
    QPointer<EulaStep> self(this);
    const int generation = ++loadGeneration_;
    loading_ = true;
    loadFailed_ = false;
    termsLoaded_ = false;
    // Empty text is what makes the form show the loading mark.
    termsText_.clear();
    actionError_.reset();
    emit changed();
    bool ok = false;
    QString text;
    try {
        // A copy of the shared pointer keeps the source alive if the step is destroyed during the
        // wait; the site source still reads its asset path after its own wait.
        auto source = terms_;
        text = (co_await source->fetchTerms()).trimmed();
        // Other sources can be passed in, so blank text is turned into a failure here too.
        if (text.isEmpty()) {
            throw std::runtime_error("Terms content was empty");
        }
        ok = true;
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Failed to load EULA content: "), e);
    }
    // `self` is tested first because reading `loadGeneration_` needs a living step. A result from
    // a load that has since been superseded is dropped.
    if (!self || generation != loadGeneration_) {
        co_return;
    }
    if (ok) {
        termsText_ = text;
        termsLoaded_ = true;
        loadFailed_ = false;
    } else {
        loadFailed_ = true;
        termsLoaded_ = false;
        // This explanation takes the place of the terms in the box, while `termsLoaded_` stays
        // false, so it can be neither consented to nor accepted.
        termsText_ = QStringLiteral("The Terms of Service could not be loaded. Check your connection and try again, or "
                                    "contact Tressel support.");
    }
    loading_ = false;
    // `changed` must come first: it makes the form create the panel that `failureShown` then names
    // for focus.
    emit changed();
    if (loadFailed_) {
        emit failureShown(QStringLiteral("eula_load_error"));
    }
}

void EulaStep::setActionError(const QString& title, const QString& message) {
    actionErrorTitle_ = title;
    actionError_ = message;
    emit changed();
    emit failureShown(QStringLiteral("eula_inline_error"));
}

// Checks the conditions itself instead of relying on the button being disabled; `submitting_`
// turns away a second call while the first waits.
QCoro::Task<void> EulaStep::accept() {
    if (!consent_ || !termsLoaded_ || submitting_) {
        co_return;
    }
    QPointer<EulaStep> self(this);
    AuthService& auth = auth_;
    const bool marketing = marketing_;
    submitting_ = true;
    actionError_.reset();
    actionErrorTitle_ = QStringLiteral("Terms were not accepted");
    emit changed();
    bool recorded = false;
    try {
        // `recorded` stays false both when the service answers no and when it throws. Once it is
        // true, an exception from the evaluation below is only logged, and the user is not told
        // that the acceptance failed.
        recorded = co_await auth.eulaAccept(marketing);
        if (self) {
            co_await auth.evaluateAuthenticationState();
        }
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Error accepting EULA: "), e);
    }
    if (!self) {
        co_return;
    }
    submitting_ = false;
    if (!recorded) {
        // A refusal or no answer is said, not left silent.
        setActionError(QStringLiteral("Terms were not accepted"),
                       QStringLiteral("Nothing changed. Tressel could not record your acceptance. Please try again."));
    } else {
        emit changed();
    }
}

QCoro::Task<void> EulaStep::decline(QWidget* dialogParent) {
    if (!confirmDecline_(dialogParent)) {
        co_return;
    }
    // Taken before the wait, so nothing of the step is needed once the call is under way.
    AuthService& auth = auth_;
    co_await auth.eulaDecline();
}

void EulaStep::openPrivacyPolicy() {
    if (!terms_->openPrivacyPolicy()) {
        setActionError(QStringLiteral("Privacy Policy could not be opened"),
                       QStringLiteral("The Privacy Policy could not be opened. Please try again."));
    }
}

// The order matters. `refresh` needs the widgets from `build`, and the signals must be connected
// before `loadOnce`, which emits `changed` before it returns. The refresh in between shows what a
// shared step already holds, such as loaded terms or an earlier error.
EulaAcceptanceForm::EulaAcceptanceForm(std::shared_ptr<EulaStep> step, QWidget* parent)
    : QWidget(parent), step_(std::move(step)) {
    setObjectName(QStringLiteral("eula_form"));
    build();
    connect(step_.get(), &EulaStep::changed, this, &EulaAcceptanceForm::refresh);
    connect(step_.get(), &EulaStep::failureShown, this, &EulaAcceptanceForm::focusPanelLater);
    refresh();
    step_->loadOnce();
}

// Makes a step of its own for this form. The step is owned by the shared pointer and so must not
// have a QObject parent, which would delete it a second time.
EulaAcceptanceForm::EulaAcceptanceForm(AuthService& auth, std::shared_ptr<TermsSource> terms, QWidget* parent,
                                       std::function<bool(QWidget*)> confirmDecline)
    : EulaAcceptanceForm(std::make_shared<EulaStep>(auth, std::move(terms), std::move(confirmDecline)), parent) {}

EulaAcceptanceForm::~EulaAcceptanceForm() = default;

bool EulaAcceptanceForm::showDeclineDialog(QWidget* parent) {
    return confirmDialog(parent, QStringLiteral("eula_decline_dialog"), QStringLiteral("Decline Terms of Service?"),
                         QStringLiteral("Declining signs you out. You cannot use Tressel until you accept the Terms of "
                                        "Service."),
                         QStringLiteral("Decline and sign out"));
}

// `panelKey` is the panel's object name. Focus waits for the next turn of the event loop, when the
// new panel has been added; a panel that is not visible, as in a hidden form, is left alone.
void EulaAcceptanceForm::focusPanelLater(const QString& panelKey) {
    QPointer<EulaAcceptanceForm> self(this);
    QTimer::singleShot(0, this, [self, panelKey] {
        if (!self) {
            return;
        }
        if (auto* panel = self->findChild<QWidget*>(panelKey); panel && panel->isVisible()) {
            panel->setFocus();
        }
    });
}

void EulaAcceptanceForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Shown again (the screen laid out anew, the connection back): the
    // terms' box and the title are measured for what they hold now.
    if (shownBefore_) {
        intro_->remeasure();
        textScroll_->remeasure();
    }
    shownBefore_ = true;
}

// Runs once, from the constructor. What depends on the step is left to `refresh`, and only the
// error panels are created there.
void EulaAcceptanceForm::build() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    intro_ = new AuthIntro({QStringLiteral("Review the terms."),
                            QStringLiteral("Tressel protects files using encryption and the access rules you choose."),
                            QStringLiteral("eula_title"), {}, false});
    column->addWidget(intro_);
    box_ = new QFrame;
    box_->setObjectName(QStringLiteral("eula_content"));
    // The fixed height keeps the controls below in place when the terms replace the loading mark.
    box_->setFixedHeight(220);
    auto* boxLayout = new QVBoxLayout(box_);
    boxLayout->setContentsMargins(1, 1, 1, 1);
    loadingMark_ = new AuthLoadingMark(QStringLiteral("Loading terms"), true);
    boxLayout->addWidget(loadingMark_, 0, Qt::AlignCenter);
    auto* scroll = new TermsScrollArea;
    // The label follows the width of the viewport, so its lines wrap instead of running out
    // sideways.
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setFrameShape(QFrame::NoFrame);
    text_ = new QLabel;
    text_->setObjectName(QStringLiteral("eula_text"));
    text_->setWordWrap(true);
    // The text may come from the network; as plain text, any markup in it is shown literally and
    // not interpreted.
    text_->setTextFormat(Qt::PlainText);
    text_->setContentsMargins(12, 10, 12, 10);
    text_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    text_->setStyleSheet(QStringLiteral("color: %1; font-size: 13px;").arg(cssColor(palette::body)));
    scroll->setWidget(text_);
    textScroll_ = scroll;
    boxLayout->addWidget(scroll);
    column->addWidget(box_);

    // The load and action errors, when there are any.
    errors_ = new QWidget;
    // Panels go into a container of their own, so hiding it also removes the gap it would take in
    // the form.
    auto* errorColumn = new QVBoxLayout(errors_);
    errorColumn->setContentsMargins(0, 0, 0, 0);
    errorColumn->setSpacing(12);
    column->addWidget(errors_);

    consent_ = new QCheckBox(QStringLiteral("I have read and consent to the Terms of Service."));
    consent_->setObjectName(QStringLiteral("eula_checkbox"));
    connect(consent_, &QCheckBox::toggled, this, [this](bool on) { step_->setConsent(on); });
    column->addWidget(consent_);
    auto* rule = new QFrame;
    rule->setFixedHeight(1);
    rule->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(cssColor(palette::rule)));
    column->addWidget(rule);
    auto* marketingRow = new QHBoxLayout;
    // Has no text of its own, since the label beside it carries a link; the accessible name tells
    // a screen reader what the box is for.
    marketing_ = new QCheckBox;
    marketing_->setObjectName(QStringLiteral("marketing_checkbox"));
    marketing_->setAccessibleName(QStringLiteral("Send me occasional product updates."));
    connect(marketing_, &QCheckBox::toggled, this, [this](bool on) { step_->setMarketing(on); });
    marketingRow->addWidget(marketing_, 0, Qt::AlignTop);
    auto* marketingText = new QLabel(
        QStringLiteral("Send me occasional product updates. I can unsubscribe at any time. Read the "
                       "<a href=\"privacy\" style=\"color: %1; font-weight: 600;\">Privacy Policy</a>.")
            .arg(cssColor(palette::accent)));
    marketingText->setObjectName(QStringLiteral("marketing_text"));
    marketingText->setWordWrap(true);
    marketingText->setTextFormat(Qt::RichText);
    // The link's target is only a marker. QLabel does not open links by itself unless told to, so
    // the step chooses the address and reports a failure to open it.
    connect(marketingText, &QLabel::linkActivated, this, [this] { step_->openPrivacyPolicy(); });
    marketingRow->addWidget(marketingText, 1);
    column->addLayout(marketingRow);
    auto* acceptButton = new AuthButton(QStringLiteral("Accept and continue"));
    acceptButton->setObjectName(QStringLiteral("eula_accept_button"));
    AuthVisual::primaryButton(acceptButton);
    connect(acceptButton, &QPushButton::clicked, this, [this] {
        auto task = step_->accept();
        Q_UNUSED(task);
    });
    accept_ = acceptButton;
    column->addWidget(acceptButton);
    decline_ = new QPushButton(QStringLiteral("Decline and sign out"));
    decline_->setObjectName(QStringLiteral("eula_decline_button"));
    AuthVisual::linkButton(decline_, true);
    connect(decline_, &QPushButton::clicked, this, [this] {
        auto task = step_->decline(this);
        Q_UNUSED(task);
    });
    column->addWidget(decline_, 0, Qt::AlignLeft);
}

// Safe to call at any time and as often as needed: it reads the step and changes only what differs
// or can be set again without effect.
void EulaAcceptanceForm::refresh() {
    const EulaStep& s = *step_;
    box_->setStyleSheet(QStringLiteral("QFrame#eula_content { background: %1; border: 1px solid %2; border-radius: 4px; }")
                            .arg(cssColor(palette::paper), cssColor(s.loadFailed() ? palette::error : palette::line)));
    loadingMark_->setVisible(s.termsText().isEmpty());
    textScroll_->setVisible(!s.termsText().isEmpty());
    // `changed` also comes for every tick of a checkbox; the comparison saves setting and laying
    // out the long text again.
    if (text_->text() != s.termsText()) {
        text_->setText(s.termsText());
    }

    // The cast holds because `build` gives `errors_` a QVBoxLayout.
    auto* errorColumn = static_cast<QVBoxLayout*>(errors_->layout());
    if (s.loadFailed() && !loadError_) {
        retry_ = new QPushButton(QStringLiteral("Retry"));
        retry_->setObjectName(QStringLiteral("eula_retry_button"));
        AuthVisual::linkButton(retry_, true);
        connect(retry_, &QPushButton::clicked, this, [this] {
            auto task = step_->load();
            Q_UNUSED(task);
        });
        auto* panel = new AuthStatusPanel(QStringLiteral("Terms could not be loaded"),
                                          QStringLiteral("Check your connection and try loading the terms again."),
                                          AuthStatusKind::danger, retry_, true);
        panel->setObjectName(QStringLiteral("eula_load_error"));
        panel->setFocusPolicy(Qt::StrongFocus);
        // At the top, so a load error stands above an action error, which is added at the end.
        errorColumn->insertWidget(0, panel);
        loadError_ = panel;
    } else if (!s.loadFailed() && loadError_) {
        errorColumn->removeWidget(loadError_);
        loadError_->hide();
        // Deletion must be deferred: clicking Retry calls `load`, whose first `changed` arrives
        // here while that button, shown in this panel, is still handling its click.
        loadError_->deleteLater();
        loadError_ = nullptr;
        retry_ = nullptr;
    }
    if (retry_) {
        retry_->setEnabled(!s.submitting() && !s.loading());
    }
    // Title and message joined into one key, so a change in either replaces the panel, while an
    // unrelated refresh keeps it and its focus. `accept` clears the error before it starts, so the
    // same refusal twice in a row still makes a new panel, which is announced again.
    const QString wanted = s.actionError() ? s.actionErrorTitle() + QLatin1Char('\n') + *s.actionError() : QString();
    if (actionError_ && wanted != actionErrorShown_) {
        errorColumn->removeWidget(actionError_);
        actionError_->hide();
        actionError_->deleteLater();
        actionError_ = nullptr;
    }
    actionErrorShown_ = wanted;
    if (s.actionError() && !actionError_) {
        auto* panel = new AuthStatusPanel(s.actionErrorTitle(), *s.actionError(), AuthStatusKind::danger, nullptr, true);
        panel->setObjectName(QStringLiteral("eula_inline_error"));
        panel->setFocusPolicy(Qt::StrongFocus);
        errorColumn->addWidget(panel);
        actionError_ = panel;
    }
    errors_->setVisible(loadError_ || actionError_);

    {
        // Showing the step's value is not user input, so `toggled` is held back until the end of
        // this block.
        const QSignalBlocker quiet(consent_);
        consent_->setChecked(s.consent());
    }
    // Consent can be given only to terms that have loaded; the marketing choice below does not
    // wait for them.
    consent_->setEnabled(!s.submitting() && s.termsLoaded());
    {
        const QSignalBlocker quiet(marketing_);
        marketing_->setChecked(s.marketing());
    }
    marketing_->setEnabled(!s.submitting());
    // `accept_` is declared with a more general type, but `build` always stores an AuthButton in
    // it.
    static_cast<AuthButton*>(accept_)->setBusy(s.submitting());
    // The same three conditions that `accept` checks; keep the two in step.
    accept_->setEnabled(s.consent() && s.termsLoaded() && !s.submitting());
    // Stays available when the terms fail to load, so the user can still sign out.
    decline_->setEnabled(!s.submitting());
    // Comes last, so listeners find the widgets already up to date.
    emit stateChanged();
}

}  // namespace tressel
