/*
 * Counts what the chosen slides link to that stays behind in the deck once they are sealed, and
 * words the result by kind. The overload on bytes loads the deck, turns labels into slide parts
 * and calls the overload on a part graph. That one works out the sealed parts and follows their
 * relationships to targets outside the sealed set, asking kindOf() for the kind of each. Kind
 * constants are compared by address, so kindOf(), the counts and kOrder have to share the same
 * objects.
 */
#include "powerpoint/pptx_selection_contents.h"

#include "powerpoint/powerpoint_baker.h"
#include "powerpoint/powerpoint_layered_baker.h"
#include "powerpoint/pptx_work.h"

#include <QSet>

#include <array>
#include <cstdint>

namespace tressel {

const QString kOnSelectedSlides = QStringLiteral("on the selected slides");

namespace {

struct Kind {
    const char* one;
    const char* many;
};

constexpr Kind kPicture{"picture", "pictures"};
constexpr Kind kMedia{"media file", "media files"};
constexpr Kind kChart{"chart", "charts"};
constexpr Kind kDiagram{"diagram", "diagrams"};
constexpr Kind kEmbedded{"embedded object", "embedded objects"};
constexpr Kind kNotes{"notes page", "notes pages"};
constexpr Kind kComments{"list of comments", "lists of comments"};
constexpr Kind kOther{"other linked part", "other linked parts"};
// The report loop walks this list alone, in this order. A kind that kindOf() returns but that is
// absent here would be counted and then dropped.
constexpr std::array<const Kind*, 8> kOrder{&kPicture, &kMedia, &kChart, &kDiagram, &kEmbedded, &kNotes,
                                            &kComments, &kOther};

// The kind a relationship's type names by its last segment; null for what
// is the deck's design or bookkeeping (layouts, masters, themes, the lists
// of comment authors, a chart's style, the parts of a diagram besides its
// data) and for a link to another slide (in the deck as a slide, or sealed).
const Kind* kindOf(const QString& type) {
    // With -1, section() gives the text after the last slash, so a type ending in
    // "/relationships/image" gives "image". The comparisons below are case-sensitive.
    const QString last = type.section(QLatin1Char('/'), -1);
    static const QSet<QString> unnamed = {
        QStringLiteral("slideLayout"),    QStringLiteral("slideMaster"),   QStringLiteral("theme"),
        QStringLiteral("themeOverride"),  QStringLiteral("notesMaster"),   QStringLiteral("handoutMaster"),
        QStringLiteral("commentAuthors"), QStringLiteral("authors"),       QStringLiteral("chartStyle"),
        QStringLiteral("chartColorStyle"), QStringLiteral("diagramLayout"), QStringLiteral("diagramQuickStyle"),
        QStringLiteral("diagramColors"),  QStringLiteral("diagramDrawing"), QStringLiteral("slide"),
        QStringLiteral("presProps"),      QStringLiteral("viewProps"),     QStringLiteral("tableStyles"),
    };
    if (unnamed.contains(last)) {
        return nullptr;
    }
    if (last == QLatin1String("image") || last == QLatin1String("hdphoto")) {
        return &kPicture;
    }
    if (last == QLatin1String("audio") || last == QLatin1String("video") || last == QLatin1String("media")) {
        return &kMedia;
    }
    if (last == QLatin1String("chart") || last == QLatin1String("chartEx")) {
        return &kChart;
    }
    if (last == QLatin1String("diagramData")) {
        return &kDiagram;
    }
    if (last == QLatin1String("oleObject") || last == QLatin1String("package") || last == QLatin1String("control")) {
        return &kEmbedded;
    }
    if (last == QLatin1String("notesSlide")) {
        return &kNotes;
    }
    if (last == QLatin1String("comments")) {
        return &kComments;
    }
    // A type none of the tests knows still counts, as "other linked part", until it gets a kind or
    // joins the unnamed set.
    return &kOther;
}

}  // namespace

UncoveredItems uncoveredOnSelectedSlides(const PptxPartGraph& graph, const QStringList& selectedSlides) {
    // What the seal takes: each selected slide's part and the parts of its
    // closure that the deck left behind does not reach.
    const QStringList kept = graph.keep(selectedSlides);
    const QSet<QString> keptSet(kept.begin(), kept.end());
    QStringList sealed;
    QSet<QString> sealedSet;
    for (const QString& slide : selectedSlides) {
        for (const QString& part : graph.closure(slide)) {
            if (!keptSet.contains(part) && !sealedSet.contains(part)) {
                sealedSet.insert(part);
                sealed.append(part);
            }
        }
    }
    // What they link to that stays in the deck, each part counted once.
    QSet<QString> counted;
    QHash<const Kind*, int> counts;
    for (const QString& part : sealed) {
        for (const PptxRelationship& relationship : graph.relsOf(part)) {
            // Charged before the test below, so skipped relationships use up budget too.
            chargeWork(pptxWork::partStep);
            if (!relationship.resolved || sealedSet.contains(*relationship.targetPart) ||
                counted.contains(*relationship.targetPart)) {
                continue;
            }
            // A target is marked as counted only once it gets a kind. Reached first over "slide"
            // and later over "image", it still counts as a picture; reached over "image" and then
            // over "package", it stays a picture.
            if (const Kind* kind = kindOf(relationship.type)) {
                counted.insert(*relationship.targetPart);
                ++counts[kind];
            }
        }
    }
    UncoveredItems items;
    for (const Kind* kind : kOrder) {
        // For a kind never met value() gives 0, so add() also receives zero counts.
        items.add(QString::fromLatin1(kind->one), QString::fromLatin1(kind->many), counts.value(kind));
    }
    return items;
}

UncoveredItems uncoveredOnSelectedSlides(const QByteArray& deck, const QStringList& labels) {
    // The graph overload is called inside this lambda so that its chargeWork() steps fall under
    // the same meter as the loading.
    return withPptxWorkMeter(kPptxSealBudget, "PowerPoint seal", [&] {
        const PowerPointBaker baker;
        const PptxArchive archive = baker.loadPptxBytes(deck, QStringLiteral("source.pptx"));
        const PptxPartGraph graph = PptxPartGraph::fromArchive(archive);
        const QStringList slideParts = graph.slidePartsInOrder();
        QSet<std::int64_t> numbers;
        // Slide numbers start at 1, list positions at 0: three slides give {1, 2, 3}, and number 3
        // reads slideParts[2]. The lookup below has no range check and relies on getting back only
        // numbers from this set.
        for (qsizetype n = 1; n <= slideParts.size(); ++n) {
            numbers.insert(n);
        }
        QStringList selected;
        QSet<QString> seen;
        for (const auto& [label, n] : PowerPointLayeredBaker::resolveSlideSelections(labels, numbers).first) {
            const QString& part = slideParts[n - 1];
            if (!seen.contains(part)) {
                seen.insert(part);
                selected.append(part);
            }
        }
        return uncoveredOnSelectedSlides(graph, selected);
    });
}

}  // namespace tressel
