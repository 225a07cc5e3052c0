#pragma once

// The pictures of a preview run: decoding a picture at the size it is drawn
// (its declared size checked and its decoding charged before it is read),
// the decoded pictures kept for the rest of the run, the decoding ahead of
// the next slides' pictures on helper threads, and the PNG encoding of a
// drawn preview.

#include "office/xml_part.h"
#include "powerpoint/preview/preview_budget.h"
#include "powerpoint/preview/preview_page.h"
#include "powerpoint/preview/preview_svg.h"

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

namespace tressel::preview {

class PreviewDeck;

// A picture as decoded, or the decoder's reason why it could not be.
struct DecodedPicture {
    QImage image;
    QString error;
};

// Decodes `bytes`, scaled to `scaledTo` as it is read when that is valid,
// the decoder allocating no more than the picture cap. Any thread.
DecodedPicture decodePicture(QByteArray bytes, const QSize& scaledTo);

// A preview's PNG; no bytes when it cannot be encoded. Any thread.
QByteArray encodePreview(const QImage& image);

// Runs `work` on `pool`, adding the processor time it takes to `cpu`.
template <typename Work>
auto onHelper(QThreadPool& pool, const std::shared_ptr<std::atomic<std::int64_t>>& cpu, Work work)
    -> std::shared_future<decltype(work())> {
    using Result = decltype(work());
    auto promise = std::make_shared<std::promise<Result>>();
    std::shared_future<Result> future = promise->get_future().share();
    pool.start([promise, cpu, work = std::move(work)]() mutable {
        const std::chrono::nanoseconds start = Budget::threadCpuTime();
        try {
            promise->set_value(work());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
        cpu->fetch_add((Budget::threadCpuTime() - start).count());
    });
    return future;
}

class PreviewPictures {
public:
    // `helpers` decodes ahead; the work it is given holds copies of what it
    // reads, so it may outlive this.
    PreviewPictures(const PreviewDeck& deck, Budget& budget, QThreadPool& helpers)
        : deck_(deck), budget_(budget), helpers_(helpers) {}

    // Starts decoding, on helper threads, the pictures the slides after
    // `current` show in frames of their own (a background, a picture of the
    // shape tree), as the drawing will ask for them: a picture is decoded
    // ahead only when its declared size is within the caps and its steps fit
    // in what the run has left beside what is decoded ahead already. The
    // drawing still charges each picture at its turn and takes the decoded
    // picture then; one it does not ask for is let go.
    void prefetchFrom(const QStringList& slides, qsizetype current, const PageScale& page);
    void stopPrefetching();

    // The picture `element`'s blip embeds (through the slide's relationships
    // `rels`), decoded at the size it is drawn, once per run for that size;
    // nothing when it embeds none the deck holds.
    std::optional<QImage> imageFromElement(pugi::xml_node element, const QSize& drawnSize,
                                           const QHash<QString, QString>& rels);

private:
    using Key = std::pair<QString, QSize>;  // picture part and the size it is decoded at
    struct KeyLess {
        bool operator()(const Key& a, const Key& b) const {
            return std::tuple(a.first, a.second.width(), a.second.height()) <
                   std::tuple(b.first, b.second.width(), b.second.height());
        }
    };
    // A picture being decoded ahead of its slide.
    struct Prefetched {
        qsizetype slide = 0;
        QSize scaledTo;
        double steps = 0;
        qint64 bytes = 0;
        std::shared_future<DecodedPicture> picture;
    };

    void prefetchSlide(const QString& slide, qsizetype index, const PageScale& page);
    // Keeps `image` for the rest of the run when it fits in what is kept.
    QImage keep(const Key& key, QImage image);

    const PreviewDeck& deck_;
    Budget& budget_;
    QThreadPool& helpers_;
    // Decoded pictures by part and drawn size (std::map: QSize has no hash).
    std::map<Key, QImage, KeyLess> pictures_;
    qint64 picturesBytes_ = 0;
    std::map<Key, Prefetched, KeyLess> prefetched_;
    double prefetchedSteps_ = 0;
    qint64 prefetchedBytes_ = 0;
    qsizetype prefetchedUpTo_ = -1;
    bool prefetchStopped_ = false;
    QHash<QString, SvgShape> svgShapes_;  // by picture part, read once
};

}  // namespace tressel::preview
