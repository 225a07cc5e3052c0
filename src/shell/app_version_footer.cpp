/*
 * Draws the footer's links, environment chip and version text, and wraps a page with that footer.
 * The constructor builds the widgets, and `arrange` places them in one grid, as a row or stacked,
 * again whenever a resize crosses `kRowFrom`. The first show sets the chip and starts
 * `loadVersion`, whose text arrives later; a click on a link starts `openLink`. Both coroutines
 * may resume after the footer is gone, so they hold a `QPointer` to it and check that before
 * touching its members or reporting a failure.
 */
#include "shell/app_version_footer.h"

#include "foundation/log_service.h"
#include "shell/message_area.h"
#include "shell/theme.h"

#include <QGridLayout>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace tressel {

namespace {

// Lays its items out in lines, wrapping onto the next line when the width
// runs out, each line centred; or, not centred, in one line from the left
// edge that asks for its whole width.
class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget* parent) : QLayout(parent) { setContentsMargins(0, 0, 0, 0); }
    // The items belong to the layout, and the base class cannot reach `items_`, so they are
    // deleted here. This frees the layout items, not the buttons, which belong to their parent
    // widget.
    ~FlowLayout() override {
        while (QLayoutItem* item = takeAt(0)) {
            delete item;
        }
    }
    void setCentred(bool centred) {
        centred_ = centred;
        // Line breaks and the minimum size both depend on the flag, so the geometry worked out
        // before is dropped.
        invalidate();
    }

    void addItem(QLayoutItem* item) override { items_.append(item); }
    int count() const override { return static_cast<int>(items_.size()); }
    // `value` gives null for an index out of range, which is how Qt's layout code finds the end of
    // the items.
    QLayoutItem* itemAt(int i) const override { return items_.value(i); }
    QLayoutItem* takeAt(int i) override { return i >= 0 && i < items_.size() ? items_.takeAt(i) : nullptr; }
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    // A dry run of `place`: the height comes from the same line breaking that `setGeometry` uses,
    // so the two cannot disagree. The zero height passed in is not read.
    int heightForWidth(int width) const override { return place(QRect(0, 0, width, 0), false); }
    QSize sizeHint() const override {
        QSize size;
        for (QLayoutItem* item : items_) {
            size.setWidth(size.width() + item->sizeHint().width());
            size.setHeight(std::max(size.height(), item->sizeHint().height()));
        }
        return size;
    }
    // When wrapping, the layout may shrink to its widest single item, since the others can move to
    // further lines.
    QSize minimumSize() const override {
        if (!centred_) {
            return sizeHint();  // one line, never wrapped
        }
        QSize size;
        for (QLayoutItem* item : items_) {
            size = size.expandedTo(item->minimumSize());
        }
        return size;
    }
    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        place(rect, true);
    }

private:
    // Breaks the items into lines and returns the total height; the items move only when `apply`
    // is set. With centring, width 300 and three items 120 wide, the first line holds two (240,
    // starting at x = 30), because a third would need 360; the last item gets its own line at x =
    // 90.
    int place(const QRect& rect, bool apply) const {
        int y = rect.y();
        int i = 0;
        while (i < items_.size()) {
            // One line: as many items as fit (at least one).
            int lineWidth = 0;
            int lineHeight = 0;
            int end = i;
            while (end < items_.size()) {
                const QSize hint = items_[end]->sizeHint();
                // `end > i` lets the first item of a line through even when it is too wide by
                // itself. Without it `end` would stay at `i` and the outer loop would never
                // advance.
                if (centred_ && end > i && lineWidth + hint.width() > rect.width()) {
                    break;
                }
                lineWidth += hint.width();
                lineHeight = std::max(lineHeight, hint.height());
                ++end;
            }
            // A line wider than the rectangle starts at its left edge instead of at a negative
            // offset.
            int x = rect.x() + (centred_ ? std::max(0, (rect.width() - lineWidth) / 2) : 0);
            for (int k = i; k < end; ++k) {
                const QSize hint = items_[k]->sizeHint();
                if (apply) {
                    items_[k]->setGeometry(QRect(QPoint(x, y), hint));
                }
                x += hint.width();
            }
            y += lineHeight;
            i = end;
        }
        return y - rect.y();
    }

    QList<QLayoutItem*> items_;
    bool centred_ = true;
};

struct FooterLink {
    QString label;
    QString address;
};

// The addresses are fully encoded because `openLink` parses them again in strict mode.
QList<FooterLink> footerLinks() {
    return {
        {QStringLiteral("About"), publicLinks::site().toString(QUrl::FullyEncoded)},
        {QStringLiteral("Privacy Policy"),
         publicLinks::sitePage(QStringLiteral("/privacy-policy.html")).toString(QUrl::FullyEncoded)},
        {QStringLiteral("Terms of Service"),
         publicLinks::sitePage(QStringLiteral("/terms-of-service.html")).toString(QUrl::FullyEncoded)},
        {QStringLiteral("Contact"), publicLinks::supportMail().toString(QUrl::FullyEncoded)},
    };
}

}  // namespace

// Works on a copy and fills only the empty members. The constructor stores the result, so the
// other methods call these functions without checking them.
FooterSources FooterSources::withDefaults() const {
    FooterSources s = *this;
    if (!s.environment) {
        s.environment = [] { return EnvConfig::environment(); };
    }
    if (!s.version) {
        s.version = installedVersionLookup();
    }
    if (!s.openLink) {
        s.openLink = desktopLinkOpener();
    }
    return s;
}

AppVersionFooter::AppVersionFooter(FooterSources sources, QWidget* parent)
    : QWidget(parent), sources_(sources.withDefaults()) {
    setObjectName(QStringLiteral("app_version_footer"));
    // A plain `QWidget` subclass paints its style sheet background and border only with this
    // attribute.
    setAttribute(Qt::WA_StyledBackground);
    setMinimumHeight(44);
    setStyleSheet(QStringLiteral(
                      "QWidget#app_version_footer { background: %1; border-top: 1px solid %2; }"
                      // The focus ring's room is kept whether or not it shows,
                      // so taking the focus neither moves nor cuts the text.
                      "QPushButton[footerLink=\"true\"] { color: %3; font-size: 12px; font-weight: 600;"
                      " padding: 0 6px; border: 2px solid transparent; outline: none; min-height: 40px;"
                      " max-height: 40px; background: transparent; }"
                      "QPushButton[footerLink=\"true\"]:focus { border-color: %7; }"
                      "QPushButton[footerLink=\"true\"]:hover { background: %4; }"
                      "QLabel#app_version_text { color: %5; font-family: \"Geist Mono\", \"DejaVu Sans Mono\", monospace;"
                      " font-size: 12px; }"
                      "QLabel#app_environment_indicator { background: #FAEBCF; border: 1px solid %6; border-radius: 10px;"
                      " color: #6C3E00; font-family: \"Geist Mono\", \"DejaVu Sans Mono\", monospace; font-size: 11px;"
                      " font-weight: 500; padding: 2px 10px; }")
                      .arg(cssColor(palette::paper), cssColor(palette::rule), cssColor(palette::body),
                           cssColor(palette::sand), cssColor(palette::muted), cssColor(palette::line),
                           cssColor(palette::focus)));
    links_ = new QWidget;
    links_->setObjectName(QStringLiteral("app_footer_links"));
    auto* flow = new FlowLayout(links_);
    for (const FooterLink& link : footerLinks()) {
        auto* button = new QPushButton(link.label);
        // "Privacy Policy" gives `app_footer_privacy_policy`.
        button->setObjectName(QStringLiteral("app_footer_") + link.label.toLower().replace(QLatin1Char(' '), QLatin1Char('_')));
        // The style sheet above selects the link buttons by this property.
        button->setProperty("footerLink", true);
        button->setFocusPolicy(Qt::TabFocus);
        button->setCursor(Qt::PointingHandCursor);
        const FooterLink copy = link;
        connect(button, &QPushButton::clicked, this, [this, copy] {
            // The coroutine starts at the call and runs on after the task object is dropped. It
            // takes both strings by value, so it does not depend on this lambda's captures.
            auto task = openLink(copy.label, copy.address);
            Q_UNUSED(task);
        });
        flow->addWidget(button);
    }
    chip_ = new QLabel;
    chip_->setObjectName(QStringLiteral("app_environment_indicator"));
    // An explicit hide keeps the chip out of sight when the footer is shown, until `showEvent`
    // finds a text for it.
    chip_->hide();
    version_ = new QLabel;
    version_->setObjectName(QStringLiteral("app_version_text"));
    version_->setAlignment(Qt::AlignCenter);
    grid_ = new QGridLayout(this);
    grid_->setContentsMargins(12, 0, 16, 0);
    grid_->setHorizontalSpacing(12);
    grid_->setVerticalSpacing(4);
    // Comes last because it needs the grid and all three widgets; adding them to the grid also
    // makes the footer their parent.
    arrange(width() < kRowFrom);
}

// Both parts are trimmed first, so " 1.4.2 " with a build number of spaces gives "v1.4.2".
QString AppVersionFooter::composeVersion(const InstalledVersion& installed) {
    QStringList parts;
    if (!installed.version.trimmed().isEmpty()) {
        parts << QStringLiteral("v") + installed.version.trimmed();
    }
    if (!installed.buildNumber.trimmed().isEmpty()) {
        parts << QStringLiteral("build ") + installed.buildNumber.trimmed();
    }
    return parts.isEmpty() ? QStringLiteral("Version unavailable") : parts.join(QStringLiteral(" · "));
}

std::optional<QString> AppVersionFooter::environmentChip(Environment environment) {
    switch (environment) {
    case Environment::development: return QStringLiteral("development");
    case Environment::staging: return QStringLiteral("stage");
    default: return std::nullopt;
    }
}

QString AppVersionFooter::versionText() const { return version_->text(); }

void AppVersionFooter::arrange(bool stacked) {
    // Resizes that stay on one side of the limit leave the grid alone. `arranged_` lets the first
    // call through even when `stacked` equals the initial `stacked_`.
    if (arranged_ && stacked == stacked_) {
        return;
    }
    arranged_ = true;
    stacked_ = stacked;
    grid_->removeWidget(links_);
    grid_->removeWidget(chip_);
    grid_->removeWidget(version_);
    // Stretch factors stay with a column after its widgets leave, so those of the previous
    // arrangement are cleared.
    for (int c = 0; c < 4; ++c) {
        grid_->setColumnStretch(c, 0);
    }
    // The cast holds because the constructor gives `links_` a `FlowLayout`.
    static_cast<FlowLayout*>(links_->layout())->setCentred(stacked);
    if (stacked) {
        grid_->setContentsMargins(12, 4, 12, 8);
        // Without an alignment the links get the full column width, which is the width they wrap
        // and centre in.
        grid_->addWidget(links_, 0, 0);
        grid_->addWidget(chip_, 1, 0, Qt::AlignHCenter);
        grid_->addWidget(version_, 2, 0, Qt::AlignHCenter);
        grid_->setColumnStretch(0, 1);
    } else {
        grid_->setContentsMargins(12, 0, 16, 0);
        grid_->addWidget(links_, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
        // The empty column 1 takes the spare width and pushes the chip and the version to the
        // right edge.
        grid_->setColumnStretch(1, 1);
        grid_->addWidget(chip_, 0, 2, Qt::AlignVCenter);
        grid_->addWidget(version_, 0, 3, Qt::AlignVCenter);
    }
}

void AppVersionFooter::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrange(width() < kRowFrom);
}

void AppVersionFooter::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (loadStarted_) {
        return;
    }
    // Set before the lookup starts, so hiding and showing the footer again never starts a second
    // one, not even after a failure.
    loadStarted_ = true;
    if (const std::optional<QString> chip = environmentChip(sources_.environment())) {
        chip_->setText(*chip);
        chip_->setAccessibleName(*chip + QStringLiteral(" environment"));
        chip_->show();
    }
    auto task = loadVersion();
    Q_UNUSED(task);
}

QCoro::Task<void> AppVersionFooter::loadVersion() {
    QPointer<AppVersionFooter> self(this);
    QString text;
    try {
        // The copy lives in the coroutine, so the callable outlasts a footer deleted during the
        // wait.
        auto lookup = sources_.version;
        const InstalledVersion installed = co_await lookup();
        // `composeVersion` is static and `text` is local, so this step works even if the footer is
        // already gone.
        text = composeVersion(installed);
    } catch (const std::exception& e) {
        log().w(QStringLiteral("Installed version could not be read: "), e);
        text = QStringLiteral("Version unavailable");
    }
    if (self) {
        version_->setText(text);
        version_->setAccessibleName(text);
    }
}

QCoro::Task<void> AppVersionFooter::openLink(QString label, QString address) {
    QPointer<AppVersionFooter> self(this);
    bool opened = false;
    const QUrl url(address, QUrl::StrictMode);
    // A relative address such as "privacy.html" is a valid URL without a scheme; it counts as not
    // opened.
    if (url.isValid() && !url.scheme().isEmpty()) {
        try {
            auto open = sources_.openLink;
            opened = co_await open(url);
        } catch (const std::exception& e) {
            log().w(QStringLiteral("A footer link could not be opened: "), e);
        }
    }
    // An exception leaves `opened` false and so ends in the same message as a refusal. Nothing is
    // reported once the footer is gone.
    if (opened || !self) {
        co_return;
    }
    if (MessageArea* area = MessageArea::instance()) {
        area->show({label + QStringLiteral(" could not be opened."), palette::ink, std::chrono::milliseconds(4000), {}});
    }
}

AppVersionShell::AppVersionShell(QWidget* page, FooterSources sources, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("app_version_shell"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The page is the only item with a stretch factor, so spare height goes to it and not to the
    // footer.
    column->addWidget(page, 1);
    // Made in the shell: moving a widget with a style sheet of its own
    // restyles all of it.
    footer_ = new AppVersionFooter(std::move(sources), this);
    column->addWidget(footer_);
}

}  // namespace tressel
