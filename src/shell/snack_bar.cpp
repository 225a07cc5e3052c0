#include "shell/snack_bar.h"

#include "foundation/log_service.h"
#include "shell/root_view.h"

#include <QWidget>

namespace tressel {

bool showSnackBar(const QWidget* screen, const QString& text, QRgb background, std::chrono::milliseconds duration) {
    if (!screen || !screen->isVisible()) {
        return false;
    }
    MessageArea* area = MessageArea::instance();
    if (!area) {
        log().w(QStringLiteral("No message area; a message bar is not shown"));
        return false;
    }
    area->show({text, background, duration, QString()});
    return true;
}

}  // namespace tressel
