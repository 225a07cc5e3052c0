/*
 * Passes the screens' bar requests on to the one MessageArea; the shorter overload feeds the
 * longer, which returns false when it drops a request.
 */
#include "shell/snack_bar.h"

#include "foundation/log_service.h"
#include "shell/root_view.h"

#include <QWidget>

namespace tressel {

bool showSnackBar(const QWidget* screen, const QString& text, QRgb background, std::chrono::milliseconds duration) {
    return showSnackBar(screen, text, background, duration, QString(), nullptr);
}

bool showSnackBar(const QWidget* screen, const QString& text, QRgb background, std::chrono::milliseconds duration,
                  const QString& actionLabel, std::function<void()> onAction) {
    // A null or hidden screen drops the bar without a log line, while a missing message area is
    // logged.
    if (!screen || !screen->isVisible()) {
        return false;
    }
    MessageArea* area = MessageArea::instance();
    if (!area) {
        log().w(QStringLiteral("No message area; a message bar is not shown"));
        return false;
    }
    area->show({text, background, duration, actionLabel, std::move(onAction)});
    return true;
}

void hideCurrentSnackBar() {
    // Empty text counts as no bar showing, so dismiss() is skipped.
    if (MessageArea* area = MessageArea::instance(); area && !area->currentText().isEmpty()) {
        area->dismiss();
    }
}

}  // namespace tressel
