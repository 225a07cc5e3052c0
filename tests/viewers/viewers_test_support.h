#pragma once

// Shared pieces of the viewers' tests: a thumbnail renderer whose renders
// finish when the test says so, and a log that records its lines.

#include "foundation/log_service.h"
#include "viewers/thumbnail_renderer.h"

#include <QColor>
#include <QFile>
#include <QFuture>
#include <QImage>
#include <QPromise>
#include <QStringList>

#include <qcoro/qcorofuture.h>

#include <memory>
#include <stdexcept>

namespace tressel::test {

struct RecordedLog {
    QStringList errors;
    QStringList warnings;
    LogService log{true, [this](const LogService::Event& event) {
                       if (event.level == LogService::Level::Error) {
                           errors.append(event.message);
                       } else if (event.level == LogService::Level::Warning) {
                           warnings.append(event.message);
                       }
                   }};
};

// Each render waits until `finish(i)` (writes a page picture) or `fail(i)`.
class ManualRenderer : public ThumbnailRenderer {
public:
    struct Request {
        QString pdf;
        QString output;
        int page = 0;
        int dpi = 0;
        std::shared_ptr<QPromise<void>> gate;
        bool fails = false;
        QByteArray bytes;  // written instead of a picture when not empty
    };

    bool available = true;
    QList<Request> requests;

    bool isAvailable() const override { return available; }

    QCoro::Task<void> renderPageToPng(int dpi, QString pdf, QString output, int page) override {
        auto gate = std::make_shared<QPromise<void>>();
        gate->start();
        requests.append({pdf, output, page, dpi, gate, false, {}});
        const qsizetype index = requests.size() - 1;
        QFuture<void> waiting = gate->future();
        co_await waiting;
        const Request& request = requests[index];
        if (request.fails) {
            throw std::runtime_error("Tool failed with exit code 1");
        }
        QFile file(output);
        file.open(QIODevice::WriteOnly);
        if (!request.bytes.isEmpty()) {
            file.write(request.bytes);
        } else {
            QImage picture(85, 110, QImage::Format_RGB32);
            picture.fill(QColor(0x3366aa));
            picture.save(&file, "PNG");
        }
    }

    void finish(qsizetype i) { requests[i].gate->finish(); }
    void fail(qsizetype i) {
        requests[i].fails = true;
        requests[i].gate->finish();
    }
};

}  // namespace tressel::test
