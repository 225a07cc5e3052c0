#pragma once

// The thin footer under every page and under the splash: links to the
// maker's public pages, the installed version and build, and in development
// and staging builds a chip naming the environment. `AppVersionShell` puts a
// page above it.
#include "foundation/env_config.h"
#include "shell/app_info.h"

#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QGridLayout;
class QLabel;
class QPushButton;

namespace tressel {

// What the footer reads. Empty members take the application's own: the
// running environment, the build's version, the desktop launcher.
struct FooterSources {
    std::function<Environment()> environment;
    VersionLookup version;
    LinkOpener openLink;

    FooterSources withDefaults() const;
};

class AppVersionFooter : public QWidget {
    Q_OBJECT
public:
    // From this width on the footer is one row; below it stacks.
    static constexpr int kRowFrom = 860;

    explicit AppVersionFooter(FooterSources sources, QWidget* parent = nullptr);

    // "v1.4.2 · build 87"; a blank part and its separator are left out;
    // "Version unavailable" with neither.
    static QString composeVersion(const InstalledVersion& installed);
    // The chip's text: "development", "stage", or none.
    static std::optional<QString> environmentChip(Environment environment);

    // Empty until the lookup has finished.
    QString versionText() const;
    bool isStacked() const { return stacked_; }

    // Opens a footer link; "<label> could not be opened." in the message
    // area when the address does not parse or nothing opened it.
    QCoro::Task<void> openLink(QString label, QString address);

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QCoro::Task<void> loadVersion();
    void arrange(bool stacked);

    FooterSources sources_;
    bool loadStarted_ = false;
    bool stacked_ = false;
    bool arranged_ = false;
    QGridLayout* grid_;
    QWidget* links_;
    QLabel* chip_;
    QLabel* version_;
};

class AppVersionShell : public QWidget {
    Q_OBJECT
public:
    // The shell takes `page`.
    AppVersionShell(QWidget* page, FooterSources sources, QWidget* parent = nullptr);
    AppVersionFooter* footer() const { return footer_; }

private:
    AppVersionFooter* footer_;
};

}  // namespace tressel
