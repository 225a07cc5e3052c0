#pragma once

// The slides of a deck in presentation order, each with the Target of its
// relationship, its relationship id, its number and a short title taken from
// the slide's own text.

#include "api/exchanged_models.h"
#include "powerpoint/pptx_archive.h"
#include "sealing/format_error.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace tressel {

// A deck whose slide list cannot be read. One of the format errors, with the
// zip reader's and the XML reader's, so one catch takes all three.
class PptxSlideListException : public FormatError {
public:
    PptxSlideListException(const QString& message, std::optional<QString> part);

    const QString& message() const { return message_; }
    // The package part that failed; nothing when the package itself cannot
    // be read.
    const std::optional<QString>& part() const { return part_; }

private:
    QString message_;
    std::optional<QString> part_;
};

class PowerPointSlideFinder {
public:
    // Reads the file and lists its slides, both in a one-shot worker. A
    // missing file fails with "File not found: <path>"; every failure is
    // logged and passed on unchanged.
    QCoro::Task<QList<SlideInfo>> findSlides(const QString& path) const;

    // The listing itself, for callers that already run in a worker. Throws
    // PptxSlideListException. Only the entries it needs are inflated. Its
    // steps are charged to the thread's work meter, or to one of its own
    // (kPptxSlideListBudget) when there is none; a spent meter throws
    // WorkLimitExceeded.
    QList<SlideInfo> findSlidesIn(const QByteArray& bytes) const;
    QList<SlideInfo> findSlidesIn(const PptxArchive& archive) const;

    // The title of the slide that `target` names; never fails but for a
    // spent work meter.
    QString extractSlideTitle(const PptxArchive& archive, const QString& target) const;

private:
    QList<SlideInfo> listSlides(const PptxArchive& archive) const;
};

// A title cut to at most 50 UTF-16 code units: 47 and "...", or 46 and "..."
// when the 47th would split a surrogate pair.
QString shortenedSlideTitle(const QString& title);

}  // namespace tressel
