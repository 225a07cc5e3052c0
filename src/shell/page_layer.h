#pragma once

// A full-window page laid over the routed page: the screens that the
// workbench opens as a page of their own (the layered editor) live in one.
// It reports itself to the route observer, so `completeOwningRoute(view,
// result)` from anywhere inside it closes it with that result.
#include <QPointer>
#include <QVariant>
#include <QWidget>

namespace tressel {

class PageLayer : public QWidget {
    Q_OBJECT
public:
    // Lays `page` over the whole window of `context` and shows it.
    static PageLayer* open(QWidget* context, QWidget* page);

    QWidget* page() const { return page_; }
    // Removes the layer (the page with it); later calls do nothing.
    void close(const QVariant& result = {});
    bool isClosed() const { return closed_; }

Q_SIGNALS:
    // After the layer left the observer, before it is deleted.
    void closed(const QVariant& result);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit PageLayer(QWidget* window);

    QPointer<QWidget> page_;
    bool closed_ = false;
};

}  // namespace tressel
