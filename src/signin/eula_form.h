#pragma once

// The terms step: the Terms of Service fetched from the terms site (the
// asset copy when the site gives none), a required consent, an optional
// product-updates opt-in, and the acceptance recorded through the
// authentication service. Declining is confirmed, audited and signs out.
#include <QCheckBox>
#include <QUrl>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace tressel {

class AuthService;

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

class EulaAcceptanceForm : public QWidget {
    Q_OBJECT
public:
    EulaAcceptanceForm(AuthService& auth, std::shared_ptr<TermsSource> terms, QWidget* parent = nullptr,
                       std::function<bool(QWidget*)> confirmDecline = {});
    ~EulaAcceptanceForm() override;

    bool loading() const { return loading_; }
    bool termsLoaded() const { return termsLoaded_; }
    bool loadFailed() const { return loadFailed_; }
    bool submitting() const { return submitting_; }

    QCoro::Task<void> load();
    QCoro::Task<void> accept();
    QCoro::Task<void> decline();
    static bool showDeclineDialog(QWidget* parent);

Q_SIGNALS:
    void stateChanged();

private:
    void refresh();
    void setActionError(const QString& title, const QString& message);

    AuthService& auth_;
    std::shared_ptr<TermsSource> terms_;
    std::function<bool(QWidget*)> confirmDecline_;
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
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    QVBoxLayout* column_ = nullptr;
    QWidget* body_ = nullptr;
};

}  // namespace tressel
