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
#include <QTimer>
#include <QVBoxLayout>

#include <qcoro/qcoronetworkreply.h>

namespace tressel {

namespace {

constexpr qint64 kMaxTermsBytes = 1 << 20;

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

QUrl SiteTermsSource::defaultSite() {
    const Environment e = EnvConfig::environment();
    if (e == Environment::local || e == Environment::test) {
        return QUrl(EnvConfig::serverUrl());
    }
    return QUrl(QStringLiteral(TRESSEL_TERMS_SITE));
}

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

QCoro::Task<QString> SiteTermsSource::fetchTerms() {
    QString failure;
    try {
        QNetworkAccessManager network;
        QUrl url = site_;
        url.setPath(QStringLiteral("/terms-of-service.txt"));
        QNetworkRequest request(url);
        request.setRawHeader("Accept", "text/plain");
        request.setTransferTimeout(10000);
        QNetworkReply* reply = network.get(request);
        co_await qCoro(reply).waitForFinished();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray body = reply->read(kMaxTermsBytes);
        const QString errorText = reply->errorString();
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
        throw;
    }
}

bool SiteTermsSource::openPrivacyPolicy() {
    QUrl url = site_;
    url.setPath(QStringLiteral("/privacy-policy.html"));
    return DesktopLauncher::open(url);
}

EulaAcceptanceForm::EulaAcceptanceForm(AuthService& auth, std::shared_ptr<TermsSource> terms, QWidget* parent,
                                       std::function<bool(QWidget*)> confirmDecline)
    : QWidget(parent), auth_(auth), terms_(terms ? std::move(terms) : std::make_shared<SiteTermsSource>()),
      confirmDecline_(confirmDecline ? std::move(confirmDecline) : &EulaAcceptanceForm::showDeclineDialog) {
    setObjectName(QStringLiteral("eula_form"));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    refresh();
    auto task = load();
    Q_UNUSED(task);
}

EulaAcceptanceForm::~EulaAcceptanceForm() { *alive_ = false; }

bool EulaAcceptanceForm::showDeclineDialog(QWidget* parent) {
    return confirmDialog(parent, QStringLiteral("eula_decline_dialog"), QStringLiteral("Decline Terms of Service?"),
                         QStringLiteral("Declining signs you out. You cannot use Tressel until you accept the Terms of "
                                        "Service."),
                         QStringLiteral("Decline and sign out"));
}

QCoro::Task<void> EulaAcceptanceForm::load() {
    if (loading_) {
        co_return;
    }
    const std::shared_ptr<bool> alive = alive_;
    const int generation = ++loadGeneration_;
    loading_ = true;
    loadFailed_ = false;
    termsLoaded_ = false;
    termsText_.clear();
    actionError_.reset();
    refresh();
    bool ok = false;
    QString text;
    try {
        auto source = terms_;
        text = (co_await source->fetchTerms()).trimmed();
        if (text.isEmpty()) {
            throw std::runtime_error("Terms content was empty");
        }
        ok = true;
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Failed to load EULA content: "), e);
    }
    if (!*alive || generation != loadGeneration_) {
        co_return;
    }
    if (ok) {
        termsText_ = text;
        termsLoaded_ = true;
        loadFailed_ = false;
    } else {
        loadFailed_ = true;
        termsLoaded_ = false;
        termsText_ = QStringLiteral("The Terms of Service could not be loaded. Check your connection and try again, or "
                                    "contact Tressel support.");
    }
    loading_ = false;
    refresh();
    if (loadFailed_) {
        QTimer::singleShot(0, this, [this] {
            if (auto* panel = findChild<QWidget*>(QStringLiteral("eula_load_error"))) {
                panel->setFocus();
            }
        });
    }
}

void EulaAcceptanceForm::setActionError(const QString& title, const QString& message) {
    actionErrorTitle_ = title;
    actionError_ = message;
    refresh();
    QTimer::singleShot(0, this, [this] {
        if (auto* panel = findChild<QWidget*>(QStringLiteral("eula_inline_error"))) {
            panel->setFocus();
        }
    });
}

QCoro::Task<void> EulaAcceptanceForm::accept() {
    if (!consent_ || !termsLoaded_ || submitting_) {
        co_return;
    }
    const std::shared_ptr<bool> alive = alive_;
    submitting_ = true;
    actionError_.reset();
    actionErrorTitle_ = QStringLiteral("Terms were not accepted");
    refresh();
    bool recorded = false;
    try {
        recorded = co_await auth_.eulaAccept(marketing_);
        if (*alive) {
            co_await auth_.evaluateAuthenticationState();
        }
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Error accepting EULA: "), e);
    }
    if (!*alive) {
        co_return;
    }
    submitting_ = false;
    if (!recorded) {
        // A refusal or no answer is said, not left silent.
        setActionError(QStringLiteral("Terms were not accepted"),
                       QStringLiteral("Nothing changed. Tressel could not record your acceptance. Please try again."));
    } else {
        refresh();
    }
}

QCoro::Task<void> EulaAcceptanceForm::decline() {
    if (!confirmDecline_(this)) {
        co_return;
    }
    co_await auth_.eulaDecline();
}

void EulaAcceptanceForm::refresh() {
    if (body_) {
        column_->removeWidget(body_);
        body_->hide();
        body_->setParent(nullptr);
        body_->deleteLater();
    }
    body_ = new QWidget;
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(new AuthIntro({QStringLiteral("Review the terms."),
                                     QStringLiteral("Tressel protects files using encryption and the access rules you "
                                                    "choose."),
                                     QStringLiteral("eula_title"), {}, false}));
    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("eula_content"));
    box->setFixedHeight(220);
    box->setStyleSheet(QStringLiteral("QFrame#eula_content { background: %1; border: 1px solid %2; border-radius: 4px; }")
                           .arg(cssColor(palette::paper), cssColor(loadFailed_ ? palette::error : palette::line)));
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(1, 1, 1, 1);
    if (termsText_.isEmpty()) {
        boxLayout->addWidget(new AuthLoadingMark(QStringLiteral("Loading terms"), true), 0, Qt::AlignCenter);
    } else {
        auto* scroll = new QScrollArea;
        scroll->setWidgetResizable(true);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        scroll->setFrameShape(QFrame::NoFrame);
        auto* text = new QLabel(termsText_);
        text->setObjectName(QStringLiteral("eula_text"));
        text->setWordWrap(true);
        text->setTextFormat(Qt::PlainText);
        text->setContentsMargins(12, 10, 12, 10);
        text->setAlignment(Qt::AlignTop | Qt::AlignLeft);
        text->setStyleSheet(QStringLiteral("color: %1; font-size: 13px;").arg(cssColor(palette::body)));
        scroll->setWidget(text);
        boxLayout->addWidget(scroll);
    }
    column->addWidget(box);
    if (loadFailed_) {
        auto* retry = new QPushButton(QStringLiteral("Retry"));
        retry->setObjectName(QStringLiteral("eula_retry_button"));
        AuthVisual::linkButton(retry, true);
        retry->setEnabled(!submitting_ && !loading_);
        connect(retry, &QPushButton::clicked, this, [this] {
            auto task = load();
            Q_UNUSED(task);
        });
        auto* panel = new AuthStatusPanel(QStringLiteral("Terms could not be loaded"),
                                          QStringLiteral("Check your connection and try loading the terms again."),
                                          AuthStatusKind::danger, retry, true);
        panel->setObjectName(QStringLiteral("eula_load_error"));
        panel->setFocusPolicy(Qt::StrongFocus);
        column->addWidget(panel);
    }
    if (actionError_) {
        auto* panel = new AuthStatusPanel(actionErrorTitle_, *actionError_, AuthStatusKind::danger, nullptr, true);
        panel->setObjectName(QStringLiteral("eula_inline_error"));
        panel->setFocusPolicy(Qt::StrongFocus);
        column->addWidget(panel);
    }
    auto* consent = new QCheckBox(QStringLiteral("I have read and consent to the Terms of Service."));
    consent->setObjectName(QStringLiteral("eula_checkbox"));
    consent->setChecked(consent_);
    consent->setEnabled(!submitting_ && termsLoaded_);
    connect(consent, &QCheckBox::toggled, this, [this](bool on) {
        consent_ = on;
        QTimer::singleShot(0, this, [this] { refresh(); });
    });
    column->addWidget(consent);
    auto* rule = new QFrame;
    rule->setFixedHeight(1);
    rule->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(cssColor(palette::rule)));
    column->addWidget(rule);
    auto* marketingRow = new QHBoxLayout;
    auto* marketing = new QCheckBox;
    marketing->setObjectName(QStringLiteral("marketing_checkbox"));
    marketing->setChecked(marketing_);
    marketing->setEnabled(!submitting_);
    marketing->setAccessibleName(QStringLiteral("Send me occasional product updates."));
    connect(marketing, &QCheckBox::toggled, this, [this](bool on) { marketing_ = on; });
    marketingRow->addWidget(marketing, 0, Qt::AlignTop);
    auto* marketingText = new QLabel(
        QStringLiteral("Send me occasional product updates. I can unsubscribe at any time. Read the "
                       "<a href=\"privacy\" style=\"color: %1; font-weight: 600;\">Privacy Policy</a>.")
            .arg(cssColor(palette::accent)));
    marketingText->setObjectName(QStringLiteral("marketing_text"));
    marketingText->setWordWrap(true);
    marketingText->setTextFormat(Qt::RichText);
    connect(marketingText, &QLabel::linkActivated, this, [this] {
        if (!terms_->openPrivacyPolicy()) {
            setActionError(QStringLiteral("Privacy Policy could not be opened"),
                           QStringLiteral("The Privacy Policy could not be opened. Please try again."));
        }
    });
    marketingRow->addWidget(marketingText, 1);
    column->addLayout(marketingRow);
    auto* acceptButton = new AuthButton(QStringLiteral("Accept and continue"));
    acceptButton->setObjectName(QStringLiteral("eula_accept_button"));
    AuthVisual::primaryButton(acceptButton);
    acceptButton->setBusy(submitting_);
    acceptButton->setEnabled(consent_ && termsLoaded_ && !submitting_);
    connect(acceptButton, &QPushButton::clicked, this, [this] {
        auto task = accept();
        Q_UNUSED(task);
    });
    column->addWidget(acceptButton);
    auto* declineButton = new QPushButton(QStringLiteral("Decline and sign out"));
    declineButton->setObjectName(QStringLiteral("eula_decline_button"));
    AuthVisual::linkButton(declineButton, true);
    declineButton->setEnabled(!submitting_);
    connect(declineButton, &QPushButton::clicked, this, [this] {
        auto task = decline();
        Q_UNUSED(task);
    });
    column->addWidget(declineButton, 0, Qt::AlignLeft);
    column_->addWidget(body_);
    emit stateChanged();
}

}  // namespace tressel
