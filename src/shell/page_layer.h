#pragma once

// A page opened above the routed page (a full-window screen such as the PDF
// area marking screen): it covers the whole window, is one of the modal
// layers of the route observer, and ends with a result when the page closes
// itself (`completeOwningRoute`) or its opener closes it.
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <qcoro/qcorotask.h>

namespace tressel {

class PageLayer : public QWidget {
    Q_OBJECT
public:
    // Lays `page` (taken) over the window of `context` and returns at once.
    static PageLayer* open(QWidget* context, QWidget* page);

    // Opens `page` and waits until the layer closes; its result (invalid when
    // the window went away first).
    static QCoro::Task<QVariant> push(QWidget* context, QWidget* page);

    ~PageLayer() override;

    QWidget* page() const { return page_; }
    bool isClosed() const { return closed_; }
    // Removes the layer with `result`; only the first call counts.
    void close(const QVariant& result = {});

signals:
    void finished(const QVariant& result);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit PageLayer(QWidget* window);

    QPointer<QWidget> page_;
    bool closed_ = false;
};

}  // namespace tressel
