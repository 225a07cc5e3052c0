#include "workbench/workbench_cards.h"

#include "shell/alert_overlay.h"

#include <QPointer>

#include <memory>

namespace tressel {

AlertOverlay* showCardOverWindow(QWidget* context, const std::function<AlertOverlay*(std::function<void()>)>& make) {
    auto holder = std::make_shared<QPointer<AlertOverlay>>();
    AlertOverlay* card = make([holder] {
        if (*holder) {
            (*holder)->hide();
            (*holder)->deleteLater();
        }
    });
    *holder = card;
    QWidget* window = context->window();
    card->setParent(window);
    card->setGeometry(window->rect());
    card->show();
    card->raise();
    card->setFocus();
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
