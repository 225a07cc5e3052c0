/*
 * Joins the slide ids in presentation.xml to their relationship targets, then searches each
 * distinct target's part for a title. The entry points narrow from a path to bytes to an opened
 * archive and meet in `listSlides`, with a work meter put in place on the way if the thread has
 * none. A fault in the package or in the two presentation parts ends the listing, while a fault in
 * a slide part costs only that slide's title. A spent meter passes through both paths.
 */
#include "powerpoint/powerpoint_slide_finder.h"

#include "foundation/file_helpers.h"
#include "foundation/log_service.h"
#include "office/office_namespaces.h"
#include "office/xml_part.h"
#include "powerpoint/pptx_archive.h"
#include "powerpoint/pptx_part_graph.h"
#include "powerpoint/pptx_part_names.h"
#include "powerpoint/pptx_work.h"
#include "sealing/guarded_worker.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <stdexcept>
#include <string_view>

namespace tressel {

namespace {

const QString kPresentation = QStringLiteral("ppt/presentation.xml");
const QString kPresentationRels = QStringLiteral("ppt/_rels/presentation.xml.rels");

// Strict UTF-8 XML: a UTF-16 part is not what the finder reads.
XmlDocument parseUtf8Part(const QByteArray& bytes, const QString& name) {
    // Charged by size ahead of the parse, so a part the meter cannot pay for is never built into a
    // tree.
    chargeWork(WorkMeter::Steps(bytes.size()) * pptxWork::xmlByte);
    // Only a byte order mark is looked for here: FF FE for little-endian, FE FF for big-endian.
    if (bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF")) {
        throw XmlPartRefusal(name + QStringLiteral(" is not UTF-8 text"));
    }
    return readXmlPart(bytes, name);
}

// One reading step; any failure becomes "<description> cannot be read".
template <typename Step>
auto decoding(const QString& description, const std::optional<QString>& part, Step step) {
    try {
        return step();
    } catch (const WorkLimitExceeded&) {
        // Caught ahead of the general handler, so a spent meter is not reported as an unreadable
        // part.
        throw;
    } catch (const std::exception& e) {
        // The cause goes to the log alone; the exception thrown next carries just the description
        // and the part.
        log().w(QStringLiteral("%1 could not be read").arg(description), e);
        throw PptxSlideListException(QStringLiteral("%1 cannot be read").arg(description), part);
    }
}

// The prefix takes part in the comparison: `name` is given as `p:sldId`, not `sldId`.
bool hasName(pugi::xml_node element, std::string_view name) {
    return std::string_view(element.name()) == name;
}

// White space stripped at both ends, every inner run one blank.
QString collapsedText(const QString& text) {
    QString out;
    out.reserve(text.size());
    bool pendingBlank = false;
    for (QChar c : text) {
        if (c.isSpace()) {
            // A blank is owed only once there is text before it, and is paid only when another
            // character follows. With "  Q3 \n plan " the leading blanks owe nothing, the inner
            // run becomes one blank before "plan", and the last one is never paid: "Q3 plan".
            pendingBlank = !out.isEmpty();
            continue;
        }
        if (pendingBlank) {
            out.append(QLatin1Char(' '));
            pendingBlank = false;
        }
        out.append(c);
    }
    return out;
}

// Whether `element` lies in a p:txBody that lies in a p:sp.
bool inShapeText(pugi::xml_node element) {
    // The walk goes from the element outwards, so the body has to be met before the shape; other
    // elements may lie between. Text in a table cell, whose body is `a:txBody`, does not count.
    bool inBody = false;
    for (pugi::xml_node node = element.parent(); node && node.type() == pugi::node_element; node = node.parent()) {
        if (!inBody && hasName(node, "p:txBody")) {
            inBody = true;
        } else if (inBody && hasName(node, "p:sp")) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The base class takes the message as UTF-8 for `what()`; `message_` keeps the QString.
PptxSlideListException::PptxSlideListException(const QString& message, std::optional<QString> part)
    : FormatError(message.toStdString()), message_(message), part_(std::move(part)) {}

QString shortenedSlideTitle(const QString& title) {
    if (title.size() <= 50) {
        return title;
    }
    qsizetype cut = 47;
    // A cut of 47 keeps index 46 as its last unit. If that is a high surrogate, its low half at
    // index 47 would be lost, so both go and the result is 49 units long.
    if (title.at(cut - 1).isHighSurrogate()) {
        cut = 46;
    }
    return title.left(cut) + QStringLiteral("...");
}

QCoro::Task<QList<SlideInfo>> PowerPointSlideFinder::findSlides(const QString& path) const {
    try {
        // The worker gets its own copies of the path and the finder, so it does not depend on the
        // caller's objects outliving it.
        auto work = runInBackground([path, finder = *this] {
            if (!QFileInfo(path).isFile()) {
                throw std::runtime_error(QStringLiteral("File not found: %1").arg(path).toStdString());
            }
            // Read no further than a deck may be, whatever the file says of its size.
            const QByteArray bytes = readFile(path, pptxPackageFileCap());
            return finder.findSlidesIn(bytes);
        });
        co_return co_await std::move(work);
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Error finding slides in PowerPoint: %1").arg(QString::fromUtf8(e.what())), e);
        throw;
    }
}

QList<SlideInfo> PowerPointSlideFinder::findSlidesIn(const QByteArray& bytes) const {
    const PptxArchive archive =
        decoding(QStringLiteral("the presentation"), std::nullopt, [&] { return PptxArchive::open(bytes); });
    return findSlidesIn(archive);
}

QList<SlideInfo> PowerPointSlideFinder::findSlidesIn(const PptxArchive& archive) const {
    if (WorkMeter::current()) {
        return listSlides(archive);
    }
    WorkMeter meter(kPptxSlideListBudget, "PowerPoint slide list");
    // Declared after `meter`, and so destroyed before the meter it refers to.
    WorkMeter::Use use(meter);
    return listSlides(archive);
}

QList<SlideInfo> PowerPointSlideFinder::listSlides(const PptxArchive& archive) const {
    const PptxEntry* presentationEntry = archive.find(kPresentation);
    if (!presentationEntry) {
        throw PptxSlideListException(QStringLiteral("Invalid .pptx file: ppt/presentation.xml not found"), kPresentation);
    }
    // The read and the parse are both inside the step, so a zip fault and an XML fault come out
    // alike, as an exception naming this part.
    const XmlDocument presentation = decoding(kPresentation, kPresentation, [&] {
        return parseUtf8Part(archive.read(*presentationEntry), kPresentation);
    });
    QStringList ids;
    forEachXmlElement(presentation->document_element(), [&](pugi::xml_node element) {
        if (!hasName(element, "p:sldId")) {
            return;
        }
        // An entry with only a plain `id` is looked up by that and fails below unless a
        // relationship bears the same Id. One with neither attribute is left out of the list.
        pugi::xml_attribute id = element.attribute("r:id");
        if (!id) {
            id = element.attribute("id");
        }
        if (id) {
            ids.append(fromXml(id.value()));
        }
    });
    const PptxEntry* relsEntry = archive.find(kPresentationRels);
    if (!relsEntry) {
        throw PptxSlideListException(QStringLiteral("Invalid .pptx file: ppt/_rels/presentation.xml.rels not found"),
                                     kPresentationRels);
    }
    const XmlDocument rels = decoding(kPresentationRels, kPresentationRels,
                                      [&] { return parseUtf8Part(archive.read(*relsEntry), kPresentationRels); });
    QHash<QString, QString> targets;
    forEachXmlElement(rels->document_element(), [&](pugi::xml_node element) {
        pugi::xml_attribute id = element.attribute("Id");
        pugi::xml_attribute target = element.attribute("Target");
        // Relationships of every type are gathered, as only the slide ids are looked up later. An
        // Id given twice keeps the later Target, since `insert` overwrites.
        if (hasName(element, "Relationship") && id && target) {
            targets.insert(fromXml(id.value()), fromXml(target.value()));
        }
    });
    QList<SlideInfo> slides;
    slides.reserve(ids.size());
    // A slide listed again has the same title: its part is read once.
    QHash<QString, QString> titles;
    for (const QString& id : ids) {
        // Charged for each listing, repeated ones too, so a long list of one slide is not free
        // although its title is found once.
        chargeWork(pptxWork::partStep);
        const auto target = targets.constFind(id);
        if (target == targets.constEnd()) {
            // One unresolved id ends the whole listing; leaving the entry out would shift the
            // number of every later slide.
            throw PptxSlideListException(QStringLiteral("Unresolved slide relationship: no Target for r:id \"%1\" in "
                                                        "ppt/_rels/presentation.xml.rels")
                                             .arg(id),
                                         kPresentationRels);
        }
        SlideInfo slide;
        // This is the Target as the relationship gives it, such as `slides/slide1.xml`;
        // `extractSlideTitle` resolves it to a part name for its own use.
        slide.path = *target;
        slide.rId = id;
        slide.index = int(slides.size()) + 1;
        auto title = titles.constFind(*target);
        if (title == titles.constEnd()) {
            title = titles.insert(*target, extractSlideTitle(archive, *target));
        }
        slide.title = *title;
        slides.append(slide);
    }
    log().d(QStringLiteral("Found %1 slides in the presentation").arg(slides.size()));
    return slides;
}

QString PowerPointSlideFinder::extractSlideTitle(const PptxArchive& archive, const QString& target) const {
    const QString untitled = QStringLiteral("Untitled Slide");
    try {
        const QString path =
            resolveSlidePartPathIn([&](const QString& name) { return archive.find(name) != nullptr; }, target);
        const PptxEntry* entry = archive.find(path);
        // A missing part does not drop the slide: it stays in the list as untitled.
        if (!entry) {
            log().w(QStringLiteral("Slide file not found: %1").arg(path));
            return untitled;
        }
        const XmlDocument slide = parseUtf8Part(archive.read(*entry), path);
        std::optional<QString> title;
        forEachXmlElement(slide->document_element(), [&](pugi::xml_node element) {
            // The first `a:t` with visible text wins, in whatever shape it lies, and only that one
            // is taken: a line split into "Q3" and "results" gives "Q3". The walk is not stopped
            // after a find, so testing `title` first keeps the remaining visits cheap.
            if (title || !hasName(element, "a:t") || !inShapeText(element)) {
                return;
            }
            const QString text = collapsedText(pptxTextContent(element));
            if (!text.isEmpty()) {
                title = shortenedSlideTitle(text);
            }
        });
        if (title) {
            return *title;
        }
        // The number comes from the part's name, not from the slide's place in the deck:
        // `slides/slide12.xml` listed first still gives "Slide 12".
        static const QRegularExpression numbered(QStringLiteral("slide(\\d+)\\.xml"));
        const QRegularExpressionMatch match = numbered.match(target);
        if (match.hasMatch()) {
            return QStringLiteral("Slide ") + match.captured(1);
        }
        return untitled;
    } catch (const WorkLimitExceeded&) {
        // Passed on so that a spent meter ends the listing, where the handler below would give
        // this slide a made-up title and let the work go on.
        throw;
    } catch (const std::exception& e) {
        log().w(QStringLiteral("Error extracting slide title from %1").arg(target), e);
        return untitled;
    }
}

}  // namespace tressel
