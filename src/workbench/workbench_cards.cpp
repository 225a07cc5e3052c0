#include "workbench/workbench_cards.h"

#include "shell/alert_overlay.h"
#include "shell/overlay_surface.h"
#include "shell/route_observer.h"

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
    // One such card at a time: a card that comes while another one shows on
    // top of the window replaces it on its surface (two refusals in a row
    // leave one card, which has the keys), rather than stacking a second.
    auto* shown = qobject_cast<OverlaySurface*>(docxViewerRouteObserver().top());
    if (shown && !shown->isClosed() && shown->window() == context->window() &&
        shown->property("cardOverWindow").toBool()) {
        *holder = shown;
        shown->present(card);
        return card;
    }
    *holder = OverlaySurface::open(context, card);
    (*holder)->setProperty("cardOverWindow", true);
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
