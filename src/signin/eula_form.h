#pragma once

// The terms step: the Terms of Service fetched from the terms site (the
// asset copy when the site gives none), a required consent, an optional
// product-updates opt-in, and the acceptance recorded through the
// authentication service.
#include <QCheckBox>
#include <QUrl>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QFrame;
class QLabel;
class QPushButton;

namespace tressel {

class AuthIntro;
class AuthService;
class TermsScrollArea;

// Where the terms text comes from.
class TermsSource {
public:
    virtual ~TermsSource() = default;
    // The terms text (trimmed, not empty); throws with the reason otherwise.
    virtual QCoro::Task<QString> fetchTerms() = 0;
    // Opens the privacy page in the browser; false when nothing took it.
    virtual bool openPrivacyPolicy() = 0;
};

// The terms site (a build setting; the local server in the local and test
// environments) with the asset "assets/eula.txt" behind it.
class SiteTermsSource : public TermsSource {
public:
    explicit SiteTermsSource(QUrl site = defaultSite(), QString assetPath = defaultAssetPath());
    static QUrl defaultSite();
    static QString defaultAssetPath();
    QCoro::Task<QString> fetchTerms() override;
    bool openPrivacyPolicy() override;

private:
    QUrl site_;
    QString assetPath_;
};

// What the terms step holds while it is shown: the terms once fetched, the
// consent and product-updates ticks, an acceptance on its way and the error
// to show. The form is only a view of it, so a form made anew or shown
// again (the sign-in screen is laid out anew whenever the session or the
// connection changes) neither fetches the terms again nor loses a tick.
// Declining is confirmed, audited by the service and signs out.
class EulaStep : public QObject {
    Q_OBJECT
public:
    EulaStep(AuthService& auth, std::shared_ptr<TermsSource> terms, std::function<bool(QWidget*)> confirmDecline = {},
             QObject* parent = nullptr);

    bool loading() const { return loading_; }
    bool termsLoaded() const { return termsLoaded_; }
    bool loadFailed() const { return loadFailed_; }
    bool submitting() const { return submitting_; }
    bool consent() const { return consent_; }
    bool marketing() const { return marketing_; }
    // The terms, the failure text, or empty while nothing has arrived.
    const QString& termsText() const { return termsText_; }
    const std::optional<QString>& actionError() const { return actionError_; }
    const QString& actionErrorTitle() const { return actionErrorTitle_; }

    void setConsent(bool on);
    void setMarketing(bool on);
    // Fetches the terms unless a fetch was started already.
    void loadOnce();
    // Fetches the terms (again: the retry after a failure).
    QCoro::Task<void> load();
    QCoro::Task<void> accept();
    // Asks the user (the dialog over `dialogParent`), then declines.
    QCoro::Task<void> decline(QWidget* dialogParent);
    void openPrivacyPolicy();

Q_SIGNALS:
    void changed();
    // A failure the user must be told about at once: the form moves the
    // keyboard focus to the panel named `panelKey`.
    void failureShown(const QString& panelKey);

private:
    void setActionError(const QString& title, const QString& message);

    AuthService& auth_;
    std::shared_ptr<TermsSource> terms_;
    std::function<bool(QWidget*)> confirmDecline_;
    bool started_ = false;
    bool consent_ = false;
    bool marketing_ = false;
    bool submitting_ = false;
    bool loading_ = false;
    int loadGeneration_ = 0;
    bool loadFailed_ = false;
    bool termsLoaded_ = false;
    QString termsText_;
    std::optional<QString> actionError_;
    QString actionErrorTitle_ = QStringLiteral("Terms were not accepted");
};

// The terms form: a view of an `EulaStep`, updated in place as it changes.
class EulaAcceptanceForm : public QWidget {
    Q_OBJECT
public:
    // Shows `step` and starts its fetch unless it has one already.
    explicit EulaAcceptanceForm(std::shared_ptr<EulaStep> step, QWidget* parent = nullptr);
    // A form with a step of its own.
    EulaAcceptanceForm(AuthService& auth, std::shared_ptr<TermsSource> terms, QWidget* parent = nullptr,
                       std::function<bool(QWidget*)> confirmDecline = {});
    ~EulaAcceptanceForm() override;

    EulaStep& step() const { return *step_; }
    bool loading() const { return step_->loading(); }
    bool termsLoaded() const { return step_->termsLoaded(); }
    bool loadFailed() const { return step_->loadFailed(); }
    bool submitting() const { return step_->submitting(); }

    QCoro::Task<void> load() { return step_->load(); }
    QCoro::Task<void> accept() { return step_->accept(); }
    QCoro::Task<void> decline() { return step_->decline(this); }
    static bool showDeclineDialog(QWidget* parent);

Q_SIGNALS:
    void stateChanged();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void build();
    void refresh();
    void focusPanelLater(const QString& panelKey);

    std::shared_ptr<EulaStep> step_;
    AuthIntro* intro_ = nullptr;
    bool shownBefore_ = false;
    QFrame* box_ = nullptr;
    QWidget* loadingMark_ = nullptr;
    TermsScrollArea* textScroll_ = nullptr;
    QLabel* text_ = nullptr;
    QWidget* errors_ = nullptr;
    QWidget* loadError_ = nullptr;
    QPushButton* retry_ = nullptr;
    QWidget* actionError_ = nullptr;
    QString actionErrorShown_;
    QCheckBox* consent_ = nullptr;
    QCheckBox* marketing_ = nullptr;
    QPushButton* accept_ = nullptr;
    QPushButton* decline_ = nullptr;
};

}  // namespace tressel
