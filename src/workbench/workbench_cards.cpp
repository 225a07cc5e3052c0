#include "workbench/workbench_cards.h"

#include "foundation/name_helpers.h"
#include "shell/alert_overlay.h"
#include "shell/overlay_surface.h"
#include "shell/route_observer.h"

#include <memory>

namespace tressel {

namespace {

// Marks the surfaces opened here, so the next card replaces theirs.
constexpr const char* kCardOverWindow = "cardOverWindow";

// The surface of a card shown over `window` that is on top of it now, if any.
OverlaySurface* cardSurfaceOnTop(const QWidget* window) {
    auto* top = qobject_cast<OverlaySurface*>(docxViewerRouteObserver().top());
    if (top && !top->isClosed() && top->window() == window && top->property(kCardOverWindow).toBool()) {
        return top;
    }
    return nullptr;
}

}  // namespace

QPointer<AlertOverlay> showCardOverWindow(QWidget* context,
                                          const std::function<AlertOverlay*(std::function<void()>)>& make) {
    // On a surface of its own, like an operation's result card: it takes the
    // keyboard, holds the window's shortcuts back and follows the window's
    // size. One such card at a time: a card that comes while another one is
    // on top of the window takes its place on that surface (and the keys),
    // so no card is left below to be closed again, and closing the new one
    // gives the keys back to where they were before the first.
    struct Slot {
        QPointer<OverlaySurface> surface;
        QPointer<AlertOverlay> card;
    };
    auto slot = std::make_shared<Slot>();
    slot->surface = cardSurfaceOnTop(context->window());
    AlertOverlay* card = make([slot] {
        // Only the card the surface shows closes it: one replaced since
        // (hidden, on its way out) never closes its successor.
        if (slot->surface && slot->card && slot->surface->card() == slot->card) {
            slot->surface->close();
        }
    });
    slot->card = card;
    if (slot->surface) {
        slot->surface->present(card);
    } else {
        slot->surface = OverlaySurface::open(context, card);
        slot->surface->setProperty(kCardOverWindow, true);
    }
    return slot->card;
}

QString failureText(std::exception_ptr failure) {
    return withoutExceptionWords(exceptionText(failure, QStringLiteral("Unknown error")));
}

}  // namespace tressel
