#include "workbench/workbench_cards.h"

#include "shell/alert_overlay.h"
#include "shell/overlay_surface.h"

#include <QPointer>

#include <memory>

namespace tressel {

AlertOverlay* showCardOverWindow(QWidget* context, const std::function<AlertOverlay*(std::function<void()>)>& make) {
    // On a surface of its own, like an operation's result card: it takes the
    // keyboard, holds the window's shortcuts back and follows the window's size.
    auto holder = std::make_shared<QPointer<OverlaySurface>>();
    AlertOverlay* card = make([holder] {
        if (*holder) {
            (*holder)->close();
        }
    });
    // A card that comes while another one shows lies over it; when it goes,
    // the one below takes the keys again (the layers give them back).
    *holder = OverlaySurface::open(context, card);
    return card;
}

QString failureText(std::exception_ptr failure) {
    QString text;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        text = QString::fromUtf8(e.what());
    } catch (...) {
        text = QStringLiteral("Unknown error");
    }
    return text.remove(QStringLiteral("Exception: "));
}

}  // namespace tressel
