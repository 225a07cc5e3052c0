/*
 * Shows the outcome of an operation in one of three layouts chosen at construction: a centred
 * card, or a full-surface view for an opened or a denied file. The static factories fill a content
 * record, the constructor builds the widgets from it once, and every way of closing runs through
 * dismiss(), which acts a single time. Folder and share buttons start coroutines that can outlast
 * the overlay, so these check a guarded pointer before they show an error. Inside an
 * OverlaySurface, the fades and the dimmed backdrop are left to that surface.
 */
#include "shell/alert_overlay.h"

#include "api/permission_entry.h"
#include "foundation/log_service.h"
#include "foundation/working_folder.h"
#include "shell/file_share.h"
#include "shell/marks.h"
#include "shell/motion.h"
#include "shell/overlay_surface.h"
#include "shell/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileInfo>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

namespace tressel {

// Puts a zero-width space after each separator, so that a long name without blanks can wrap:
// "a-b.pdf" may break after "-" and after ".". A separator at the very end gets none. The result
// is for display only, since it no longer equals the real file name.
QString breakableFileName(const QString& name) {
    static const QString separators = QStringLiteral("/_-.");
    QString out;
    out.reserve(name.size() + name.size() / 4);
    for (qsizetype i = 0; i < name.size(); ++i) {
        out += name[i];
        if (separators.contains(name[i]) && i + 1 < name.size()) {
            out += QChar(0x200B);
        }
    }
    return out;
}

namespace {

const QString folderErrorText = QStringLiteral(
    "Tressel could not open that folder. You can still find the output in your Tressel folder.");
const QString shareErrorText = QStringLiteral(
    "Tressel could not open the share sheet. The baked file is still saved in your Baked folder.");

QFrame* ruleLine() {
    auto* rule = new QFrame;
    rule->setFrameShape(QFrame::HLine);
    // The line is the background of a frame one pixel high; the style sheet removes the frame's
    // own border, which would cover it.
    rule->setFixedHeight(1);
    rule->setStyleSheet(QStringLiteral("QFrame { border: none; background: %1; }").arg(cssColor(palette::rule)));
    return rule;
}

QLabel* label(const QString& text, const QString& key, TextStyle style) {
    auto* l = new QLabel(text);
    l->setObjectName(key);
    // File names and server texts are never read as markup.
    l->setTextFormat(Qt::PlainText);
    setTextStyle(l, style);
    l->setWordWrap(true);
    return l;
}

QLabel* heading(const QString& text, int px, const QString& key) {
    auto* l = new QLabel(text);
    l->setObjectName(key);
    l->setTextFormat(Qt::PlainText);
    l->setFont(AppTheme::font(px, QFont::Bold));
    // Size and weight are given both in the font and in the style sheet, so a change has to be
    // made in both places.
    l->setStyleSheet(QStringLiteral("QLabel { font-size: %1px; font-weight: 700; color: %2; }")
                         .arg(px)
                         .arg(cssColor(palette::ink)));
    l->setWordWrap(true);
    return l;
}

QLabel* monoName(const QString& path, const QString& key) {
    auto* l = new QLabel(breakableFileName(QFileInfo(path).fileName()));
    // Keeps the real name for screen readers, because the visible text contains zero-width spaces.
    l->setAccessibleName(QFileInfo(path).fileName());
    l->setObjectName(key);
    l->setTextFormat(Qt::PlainText);
    l->setFont(AppTheme::monoFont(13));
    l->setWordWrap(true);
    return l;
}

QPushButton* button(const QString& text, const QString& key, ButtonKind kind) {
    auto* b = new QPushButton(text);
    b->setObjectName(key);
    setButtonKind(b, kind);
    return b;
}

// Children laid left to right, wrapping onto new rows when wider than `width`.
QWidget* wrapRow(const QList<QWidget*>& items, int gap, int width) {
    auto* box = new QWidget;
    auto* rows = new QVBoxLayout(box);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(gap);
    QHBoxLayout* row = nullptr;
    int used = 0;
    for (QWidget* item : items) {
        const int w = item->sizeHint().width();
        // With a width of 420 and a gap of 6, items of 200, 200 and 100 fill a first row of 406;
        // adding the third would need 512, so it starts a new row. An item wider than the limit
        // still gets a row to itself. The widths are size hints, as nothing has been laid out yet.
        if (!row || (used > 0 && used + gap + w > width)) {
            row = new QHBoxLayout;
            row->setSpacing(gap);
            rows->addLayout(row);
            used = 0;
        }
        row->addWidget(item);
        used += (used > 0 ? gap : 0) + w;
    }
    if (row) {
        for (int i = 0; i < rows->count(); ++i) {
            if (auto* l = qobject_cast<QHBoxLayout*>(rows->itemAt(i)->layout())) {
                // The stretch at the end of each row keeps its items at the left instead of
                // spreading them over the width.
                l->addStretch();
            }
        }
    }
    return box;
}

}  // namespace

AlertOverlay::AlertOverlay(AlertOverlayContent content, std::function<void()> onDismiss, Share share, QWidget* parent)
    : QWidget(parent), content_(std::move(content)), onDismiss_(std::move(onDismiss)),
      share_(share ? std::move(share) : Share(shareSecuredFile)), openFolder_(openDirectory) {
    setObjectName(QStringLiteral("alert_overlay"));
    // Lets the overlay itself take the keyboard focus, which keyPressEvent() needs when no button
    // has it.
    setFocusPolicy(Qt::StrongFocus);
    // An open receipt with an empty path has no file to name or show, so it falls through to the
    // plain card.
    if (content_.kind == AlertOverlayContent::Kind::denied) {
        buildDenied();
    } else if (content_.kind == AlertOverlayContent::Kind::openReceipt && !content_.openedPath.isEmpty()) {
        buildOpened();
    } else {
        buildCard();
    }
    // A finished operation's result (not a plain notice) gets the success feedback.
    if (content_.kind != AlertOverlayContent::Kind::info) {
        Haptics::success();
    }
}

void AlertOverlay::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Inside a surface the surface's cross-fade carries the card.
    if (!entered_ && !OverlaySurface::hosts(this)) {
        // Remembered so that hiding the overlay and showing it again does not repeat the fade.
        entered_ = true;
        motion::fadeInLive(this);
    }
}

// Like the other factories, passes no parent; the caller receives the widget and has to place it.
AlertOverlay* AlertOverlay::error(const QString& title, const QString& message, std::function<void()> onDismiss) {
    AlertOverlayContent c;
    c.kind = AlertOverlayContent::Kind::error;
    c.title = title;
    c.message = message;
    return new AlertOverlay(std::move(c), std::move(onDismiss));
}

AlertOverlay* AlertOverlay::info(const QString& title, const QString& message, std::function<void()> onDismiss) {
    AlertOverlayContent c;
    c.kind = AlertOverlayContent::Kind::info;
    c.title = title;
    c.message = message;
    return new AlertOverlay(std::move(c), std::move(onDismiss));
}

AlertOverlay* AlertOverlay::duziReceipt(DuziReceiptArgs args, std::function<void()> onDismiss, Share share) {
    // Equal flags mean both or neither, and both cases are rejected before a widget exists.
    // buildCard() relies on this: a file gives the title, "Show in folder" and "Share", a
    // directory gives "Open Baked folder".
    if (args.bakedFile.has_value() == args.bakedDirectory.has_value()) {
        throw std::invalid_argument("A duzi receipt needs exactly one baked file or directory");
    }
    AlertOverlayContent c;
    c.kind = AlertOverlayContent::Kind::duziReceipt;
    c.title = args.title;
    c.message = args.message;
    c.openers = args.openers;
    c.expiry = args.expiry;
    c.availableFrom = args.availableFrom;
    c.bakedFile = args.bakedFile;
    c.bakedDirectory = args.bakedDirectory;
    c.originalFile = args.originalFile;
    return new AlertOverlay(std::move(c), std::move(onDismiss), std::move(share));
}

AlertOverlay* AlertOverlay::openReceipt(const QString& message, const QString& openedPath,
                                        std::optional<bool> viewerOpened, std::function<void()> onDismiss) {
    AlertOverlayContent c;
    c.kind = AlertOverlayContent::Kind::openReceipt;
    c.title = QStringLiteral("Opened");
    c.message = message;
    c.openedPath = openedPath;
    // Left unset, it is treated by buildOpened() as a viewer that did not accept the file.
    c.viewerOpened = viewerOpened;
    return new AlertOverlay(std::move(c), std::move(onDismiss));
}

// Only the middle part sits in a scroll area. The title above and the buttons below stay in view
// however long the message or the list of openers gets.
void AlertOverlay::buildCard() {
    const bool receipt = content_.kind == AlertOverlayContent::Kind::duziReceipt;
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 16, 16, 16);
    // Set in this layout only. mousePressEvent() uses it to tell a press beside the card, so the
    // full-surface layouts do not close on a press.
    card_ = new QWidget;
    card_->setObjectName(QStringLiteral("alert_card"));
    card_->setProperty("surface", QStringLiteral("paper"));
    card_->setAttribute(Qt::WA_StyledBackground);
    card_->setMinimumWidth(280);
    card_->setMaximumWidth(480);
    card_->setMaximumHeight(620);
    card_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    outer->addWidget(card_, 0, Qt::AlignCenter);

    auto* column = new QVBoxLayout(card_);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    column->addWidget(new Logo(28), 0, Qt::AlignLeft);
    const bool titledByFile = receipt && content_.bakedFile;
    const QString title = titledByFile ? QFileInfo(*content_.bakedFile).fileName() : content_.title;
    // Only a file name gets the extra break points; a title text wraps at its blanks. The
    // accessible name is the unmodified title in both cases.
    QLabel* titleLabel = heading(titledByFile ? breakableFileName(title) : title, 22, QStringLiteral("alert_title"));
    titleLabel->setAccessibleName(title);
    column->addWidget(titleLabel);
    column->addWidget(ruleLine());

    auto* middle = new QWidget;
    auto* middleColumn = new QVBoxLayout(middle);
    middleColumn->setContentsMargins(0, 0, 0, 0);
    middleColumn->setSpacing(12);
    // The ledger is created only when it will hold at least one row, so a receipt without details
    // leaves no empty gap in the column.
    if (receipt && (!content_.openers.isEmpty() || content_.expiry || content_.availableFrom)) {
        auto* ledger = new QWidget;
        ledger->setObjectName(QStringLiteral("duzi_receipt_ledger"));
        auto* rows = new QVBoxLayout(ledger);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(8);
        // Stacks the name above its value and closes the row with a line. All rows share one
        // object name, so the name is also kept as a property that tells them apart.
        const auto addRow = [&](const QString& name, QWidget* value) {
            auto* row = new QWidget;
            row->setObjectName(QStringLiteral("receipt_row"));
            row->setProperty("rowLabel", name);
            auto* l = new QVBoxLayout(row);
            l->setContentsMargins(0, 0, 0, 0);
            l->setSpacing(6);
            l->addWidget(label(name, QStringLiteral("receipt_row_label"), TextStyle::labelSmall));
            l->addWidget(value);
            l->addWidget(ruleLine());
            rows->addWidget(row);
        };
        if (!content_.openers.isEmpty()) {
            QList<QWidget*> chips;
            for (const QString& opener : content_.openers) {
                auto* chip = new QLabel(permissionDisplayName(opener));
                chip->setTextFormat(Qt::PlainText);
                chip->setObjectName(QStringLiteral("opener_chip"));
                chip->setStyleSheet(QStringLiteral("QLabel#opener_chip { background: %1; border: 1px solid %2;"
                                                   " border-radius: 10px; padding: 2px 8px; }")
                                        .arg(cssColor(palette::sand), cssColor(palette::line)));
                chips << chip;
            }
            // The card is at most 480 wide with margins of 24 on both sides, which leaves 432;
            // rows of 420 stay within that.
            addRow(QStringLiteral("OPENABLE BY"), wrapRow(chips, 6, 420));
        }
        if (content_.expiry) {
            addRow(QStringLiteral("EXPIRES"), label(*content_.expiry, QStringLiteral("receipt_expiry"),
                                                    TextStyle::bodyMedium));
        }
        if (content_.availableFrom) {
            addRow(QStringLiteral("SERVES AFTER"), label(*content_.availableFrom, QStringLiteral("receipt_serves_after"),
                                                         TextStyle::bodyMedium));
        }
        middleColumn->addWidget(ledger);
    }
    middleColumn->addWidget(label(content_.message, QStringLiteral("alert_message"), TextStyle::bodyMedium));
    if (receipt) {
        middleColumn->addWidget(ruleLine());
        QList<QWidget*> actions;
        if (content_.bakedFile) {
            // absolutePath() is the directory that contains the file, not the path of the file
            // itself.
            actions << folderButton(QStringLiteral("Show in folder"), QFileInfo(*content_.bakedFile).absolutePath());
        }
        if (content_.bakedDirectory) {
            actions << folderButton(QStringLiteral("Open Baked folder"), *content_.bakedDirectory);
        }
        middleColumn->addWidget(wrapRow(actions, 8, 420));
        // Created empty and hidden; setActionError() fills and shows it. Layouts without folder or
        // share buttons never create it, which is why its users test for null.
        actionError_ = label(QString(), QStringLiteral("output_action_error"), TextStyle::bodySmall);
        actionError_->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(cssColor(palette::error)));
        actionError_->hide();
        middleColumn->addWidget(actionError_);
    }
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The selector limits the transparent background to this one widget; a bare rule would also
    // reach its children, such as the opener chips.
    middle->setStyleSheet(QStringLiteral("QWidget#alert_middle { background: transparent; }"));
    middle->setObjectName(QStringLiteral("alert_middle"));
    scroll->setWidget(middle);
    scroll_ = scroll;
    // Has to follow both setWidget() and the assignment of scroll_, since it measures the widget
    // through that pointer.
    fitMiddle();
    column->addWidget(scroll);

    column->addWidget(ruleLine());
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    if (receipt && content_.bakedFile) {
        auto* share = button(QStringLiteral("Share"), QStringLiteral("share_baked_file_button"), ButtonKind::secondary);
        // The returned task is dropped. A QCoro coroutine runs on without it, so shareBakedFile()
        // has to deal with its own failures.
        connect(share, &QPushButton::clicked, this, [this, share] { shareBakedFile(share); });
        buttons->addWidget(share);
    }
    auto* done = button(QStringLiteral("Done"), QStringLiteral("duzi_success_ok_button"), ButtonKind::primaryCompact);
    connect(done, &QPushButton::clicked, this, &AlertOverlay::dismiss);
    buttons->addWidget(done);
    column->addLayout(buttons);
    // offerRetry() adds its button through this pointer and counts on the closing button being the
    // last item.
    buttons_ = buttons;
}

// Does nothing for the full-surface layouts, which have no buttons_, for an empty function, or
// when a retry button already exists.
void AlertOverlay::offerRetry(std::function<void()> retry) {
    if (!buttons_ || retryButton_ || !retry) {
        return;
    }
    auto* again = button(QStringLiteral("Try again"), QStringLiteral("alert_try_again_button"), ButtonKind::secondary);
    // The card goes first (its surface closes), then the operation starts
    // again with a progress card of its own.
    connect(again, &QPushButton::clicked, this, [this, retry = std::move(retry)] {
        // A further click while the card is fading out must not start the operation a second time.
        if (dismissed_) {
            return;
        }
        dismiss();
        // Runs on a later pass of the event loop. No context object is given, so the retry still
        // happens if the overlay is gone by then.
        QTimer::singleShot(0, retry);
    });
    // An error card holds a stretch and "Done", a count of 2, so the button goes in at index 1,
    // between them. "Done" stays last, which the lookup below depends on.
    buttons_->insertWidget(buttons_->count() - 1, again);
    retryButton_ = again;
    // Tab goes in the order the buttons are shown: "Try again", then the
    // closing button beside it.
    if (QWidget* closing = buttons_->itemAt(buttons_->count() - 1)->widget()) {
        QWidget::setTabOrder(again, closing);
    }
}

// Returns the inner column for the caller to fill. The column widget is centred and limited to
// maxWidth, so that long texts wrap instead of running across the whole window.
QVBoxLayout* AlertOverlay::fullSurfaceColumn(const QString& key, int maxWidth) {
    // An opaque view over the whole surface with a centred column.
    fillsSurface_ = true;
    setProperty("surface", QStringLiteral("scaffold"));
    // Qt paints a style-sheet background for a QWidget subclass only with this attribute, unless
    // its paintEvent() draws the styled background itself, which the one here does not.
    setAttribute(Qt::WA_StyledBackground);
    auto* outer = new QVBoxLayout(this);
    auto* surface = new QWidget;
    surface->setObjectName(key);
    outer->addWidget(surface);
    auto* centre = new QVBoxLayout(surface);
    auto* col = new QWidget;
    col->setMaximumWidth(maxWidth);
    centre->addWidget(col, 0, Qt::AlignCenter);
    auto* column = new QVBoxLayout(col);
    column->setSpacing(12);
    return column;
}

void AlertOverlay::buildOpened() {
    QVBoxLayout* column = fullSurfaceColumn(QStringLiteral("opened_state_surface"), 440);
    // No information about the viewer counts as not accepted, so the title never claims a handover
    // that was not reported.
    const bool accepted = content_.viewerOpened.value_or(false);
    auto* title = heading(accepted ? QStringLiteral("Handed to your viewer.") : QStringLiteral("No viewer accepted the file."),
                          20, QStringLiteral("opened_title"));
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    auto* name = monoName(content_.openedPath, QStringLiteral("opened_file_name"));
    name->setAlignment(Qt::AlignCenter);
    column->addWidget(name);
    auto* message = label(content_.message, QStringLiteral("alert_message"), TextStyle::bodyMedium);
    message->setAlignment(Qt::AlignCenter);
    column->addWidget(message);
    auto* note = label(QStringLiteral("Tressel keeps a temporary copy in Opened files and records this open in the Vovi audit log."),
                       QStringLiteral("opened_note"), TextStyle::bodySmall);
    note->setAlignment(Qt::AlignCenter);
    column->addWidget(note);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* show = folderButton(QStringLiteral("Show opened file"), QFileInfo(content_.openedPath).absolutePath());
    buttons->addWidget(show);
    auto* done = button(QStringLiteral("Done"), QStringLiteral("duzi_success_ok_button"), ButtonKind::primaryCompact);
    connect(done, &QPushButton::clicked, this, &AlertOverlay::dismiss);
    buttons->addWidget(done);
    buttons->addStretch();
    column->addLayout(buttons);
    // Placed below the buttons here. This layout has no scroll area, so fitMiddle() has nothing to
    // do when the error appears.
    actionError_ = label(QString(), QStringLiteral("output_action_error"), TextStyle::bodySmall);
    actionError_->setAlignment(Qt::AlignCenter);
    actionError_->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(cssColor(palette::error)));
    actionError_->hide();
    column->addWidget(actionError_);
}

void AlertOverlay::buildDenied() {
    QVBoxLayout* column = fullSurfaceColumn(QStringLiteral("denied_state_surface"), 420);
    auto* logo = new Logo(36);
    auto* faded = new QGraphicsOpacityEffect(logo);
    // The opacity effect dims the logo alone; the texts of the view keep their full strength.
    faded->setOpacity(0.58);
    logo->setGraphicsEffect(faded);
    column->addWidget(logo, 0, Qt::AlignCenter);
    auto* title = heading(content_.title, 22, QStringLiteral("denied_title"));
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    // The file name is optional here: a missing or empty path leaves out the line instead of
    // showing a blank one.
    if (content_.path && !content_.path->isEmpty()) {
        auto* name = monoName(*content_.path, QStringLiteral("denied_file_name"));
        name->setAlignment(Qt::AlignCenter);
        column->addWidget(name);
    }
    auto* message = label(content_.message, QStringLiteral("alert_message"), TextStyle::bodyMedium);
    message->setAlignment(Qt::AlignCenter);
    column->addWidget(message);
    // Carries the same object name as the "Done" buttons, so the closing button is found under one
    // name in all three layouts.
    auto* close = button(QStringLiteral("Close"), QStringLiteral("duzi_success_ok_button"), ButtonKind::secondary);
    connect(close, &QPushButton::clicked, this, &AlertOverlay::dismiss);
    column->addWidget(close, 0, Qt::AlignCenter);
}

QWidget* AlertOverlay::folderButton(const QString& text, const QString& folder) {
    auto* b = button(text, QStringLiteral("folder_button"), ButtonKind::secondary);
    b->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    connect(b, &QPushButton::clicked, this, [this, folder] {
        // The task object ends with this lambda while the coroutine carries on; openFolder()
        // catches standard exceptions itself.
        auto task = openFolder(folder);
        Q_UNUSED(task);
    });
    return b;
}

// The folder is taken by value, so that the coroutine keeps its own copy across the suspension; a
// reference could outlive the string it refers to.
QCoro::Task<void> AlertOverlay::openFolder(QString folder) {
    // The overlay may be closed and deleted while the folder is opening. After the co_await, its
    // members are touched only if this pointer is still set.
    QPointer<AlertOverlay> guard = this;
    bool failed = false;
    try {
        auto opening = openFolder_(folder);
        co_await std::move(opening);
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Could not open output folder: %1 (%2)").arg(folder, QString::fromUtf8(e.what())));
        failed = true;
    }
    if (failed && guard) {
        setActionError(folderErrorText);
    }
}

QCoro::Task<void> AlertOverlay::shareBakedFile(QWidget* button) {
    if (content_.kind != AlertOverlayContent::Kind::duziReceipt || !content_.bakedFile) {
        co_return;
    }
    QPointer<AlertOverlay> guard = this;
    // The path and the button's position are taken before the suspension, because the content and
    // the button may both be gone when the share call returns.
    const QString path = *content_.bakedFile;
    const QRect origin = sharePositionOriginFor(button);
    try {
        co_await share_(path, origin);
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Could not share baked file: %1 (%2)").arg(path, QString::fromUtf8(e.what())));
        if (guard) {
            guard->setActionError(shareErrorText);
        }
    }
}

// A later failure replaces the text of an earlier one. Showing the label makes the middle part
// taller, so its height has to be worked out again.
void AlertOverlay::setActionError(const QString& text) {
    if (actionError_) {
        actionError_->setText(text);
        actionError_->show();
        fitMiddle();
    }
}

void AlertOverlay::fitMiddle() {
    // The middle part takes the height of its content, up to what the card
    // leaves for it; beyond that it scrolls.
    if (scroll_) {
        QWidget* middle = scroll_->widget();
        middle->adjustSize();
        // Before the first layout the viewport has no useful width yet; anything up to 100 is
        // taken as such and 416 is used in its place.
        const int width = scroll_->viewport()->width() > 100 ? scroll_->viewport()->width() : 416;
        // heightForWidth() is negative when the content's height does not depend on its width; the
        // size hint then serves instead.
        const int wanted = middle->heightForWidth(width) > 0 ? middle->heightForWidth(width) : middle->sizeHint().height();
        // Content 300 high gets 300; content 700 high gets a minimum of 440 and scrolls when the
        // card has no more room.
        scroll_->setMinimumHeight(std::min(wanted, 440));
    }
}

// isVisibleTo() asks whether the label would show along with the overlay, so the text is also
// returned while the overlay itself is still hidden.
QString AlertOverlay::actionError() const { return actionError_ && actionError_->isVisibleTo(this) ? actionError_->text() : QString(); }

void AlertOverlay::dismiss() {
    if (dismissed_) {
        return;
    }
    // Set before the callback runs, so that a call to dismiss() from within it, or a second key
    // press during the fade, returns at once and the callback is not repeated.
    dismissed_ = true;
    if (!OverlaySurface::hosts(this)) {
        motion::fadeAway(this);
    }
    if (onDismiss_) {
        onDismiss_();
    }
}

void AlertOverlay::mousePressEvent(QMouseEvent* event) {
    // Accepting the press keeps it from travelling on to the widget behind the overlay.
    event->accept();
    // The card is a direct child, so its geometry and the event position share the overlay's
    // coordinates and can be compared as they are.
    if (card_ && !card_->geometry().contains(event->position().toPoint())) {
        dismiss();
    }
}

void AlertOverlay::keyPressEvent(QKeyEvent* event) {
    // Key_Back is how Qt delivers the Android back button, which closes the overlay just as Escape
    // does.
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) {
        dismiss();
        return;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Enter presses the focused button of the card, else its closing one.
        auto* focused = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
        // The focus may be on a button elsewhere in the application, and that one must not be
        // pressed from here. With "Share" focused, Enter shares; with no enabled button of this
        // overlay focused, it closes.
        if (focused && isAncestorOf(focused) && focused->isEnabled()) {
            focused->click();
        } else {
            dismiss();
        }
        return;
    }
    QWidget::keyPressEvent(event);
}

void AlertOverlay::paintEvent(QPaintEvent* event) {
    if (!fillsSurface_ && !OverlaySurface::hosts(this)) {
        QPainter painter(this);
        // fromRgba() keeps the alpha of the scrim value; the QColor constructor for a QRgb ignores
        // it and would paint an opaque backdrop.
        painter.fillRect(rect(), QColor::fromRgba(OverlaySurface::scrim));
    }
    QWidget::paintEvent(event);
}

}  // namespace tressel
