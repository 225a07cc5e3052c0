#pragma once

// The modal layers laid over the routed page — dialogs, operation surfaces,
// pages pushed above it — bottom first, and the views that want to know when
// their own layer is covered by another one and uncovered again (the Word
// viewer hides its web view while something covers it).
#include "shell/navigation_observers.h"

#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

namespace tressel {

// A change of the modal layers: `layer` pushed (`other`: the layer it
// covers), popped from the top (`other`: the layer on top now) or removed from
// below the top (`other`: the layer below it). A whole page opened above the
// routed page is a page layer. `other` is nullopt for the routed page.
struct LayerChange {
    enum class Kind { push, pop, remove };
    Kind kind;
    bool layerIsPage = false;
    std::optional<bool> otherIsPage;
};

// It is also one of the router's navigator observers: the router's own pages
// are not modal layers, so it takes no notice of them.
class RouteObserver : public QObject, public NavigatorObserver {
    Q_OBJECT
public:
    struct Aware {
        std::function<void()> covered;    // a layer was laid directly above
        std::function<void()> uncovered;  // the layer above went and this one is on top again
    };
    // How a layer closes itself with a result.
    using Closer = std::function<void(const QVariant& result)>;

    RouteObserver();
    ~RouteObserver() override;

    // Surfaces report themselves; dialog windows are followed on their own
    // (shown: pushed; hidden or deleted: popped). Pushing a layer twice or
    // popping one that is not there changes nothing.
    //
    // The keyboard: a layer drawn inside its window remembers where the
    // window's focus was when it was pushed (call this before the layer takes
    // the focus). When it goes from the top, that place takes the focus back,
    // or the nearest part of it that still stands; when that lies in
    // another layer, now on top, `takeKeys` of that layer gives it its keys
    // (a surface hands them to its card). While such a layer is on top, a
    // key that reaches a widget below it in its window (a page rebuilt under
    // it while the window was not active) goes to the layer instead.
    void didPush(QWidget* layer, Closer close = {}, std::function<void()> takeKeys = {});
    void didPop(QWidget* layer);

    // Gives `widget` the keyboard now when nothing covers its layer in its
    // window; else it takes the keyboard when the layers above have gone
    // (in place of what had it before them). A control that replaces the
    // one that had the focus hands it on so.
    void focusWhenUncovered(QWidget* widget);
    // Whether a layer drawn in `widget`'s window lies above `widget`'s own
    // layer, and where the keyboard was when the lowest of those came (the
    // nearest part of it that still stands; nullptr: nowhere).
    bool isCovered(const QWidget* widget) const;
    QWidget* coveredFocus(const QWidget* widget) const;

    // The layer `view` belongs to: its nearest ancestor that is a layer, or
    // nullptr for the routed page.
    QWidget* layerOf(const QWidget* view) const;
    bool isActive(const QWidget* layer) const;
    // The top layer; nullptr when the routed page is on top.
    QWidget* top() const;
    int depth() const { return static_cast<int>(layers_.size()); }

    // Calls `aware` back for the layer of `view` (looked up now) until the
    // view is deleted or `unsubscribe` is called with the answer.
    int subscribe(QWidget* view, Aware aware);
    void unsubscribe(int id);

    // Closes the layer with `result` when it is still active.
    void close(QWidget* layer, const QVariant& result);

Q_SIGNALS:
    // Every push, pop and removal of a layer, after the layers changed.
    void layerChanged(const tressel::LayerChange& change);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Layer {
        QPointer<QWidget> widget;
        const QObject* identity;
        Closer close;
        bool page = false;
        std::function<void()> takeKeys;
        // The window's focus when the layer came, and its ancestors (nearest
        // first), so the nearest that still stands can take it back.
        std::vector<QPointer<QWidget>> focusPath;

        // Its own way of taking the keys, else its first control that takes them.
        void giveKeys() const;
    };
    struct Subscription {
        int id;
        QPointer<QWidget> view;
        const QObject* layer;  // nullptr: the routed page
        Aware aware;
    };
    const QObject* topIdentity() const;
    void notify(const QObject* layer, bool covered);
    void forget(const QObject* identity);
    // The first layer drawn in `window` above the layer of `widget` (the
    // routed page for nullptr), or end().
    std::vector<Layer>::iterator layerAbove(const QWidget* widget);
    std::vector<Layer>::const_iterator layerAbove(const QWidget* widget) const;
    const Layer* topIn(const QWidget* window) const;
    void giveBackFocus(const Layer& gone);
    void keepKeysOnTop(const Layer& gone);
    bool redirectKey(QObject* receiver, QEvent* event);

    std::vector<Layer> layers_;
    std::vector<Subscription> subscriptions_;
    int nextId_ = 1;
};

// The application's one observer of modal layers.
RouteObserver& docxViewerRouteObserver();

// Closes the layer that holds `view` with `result` (a dialog ends with it):
// the top layer, or one below it while the layers above stay. Nothing happens
// when the view belongs to no layer or its layer has already gone.
void completeOwningRoute(QWidget* view, const QVariant& result = {});

}  // namespace tressel
