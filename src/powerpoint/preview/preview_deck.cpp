/*
 * Holds the inflated parts of a deck in memory and answers questions about them by part name. The
 * constructor fills parts_ once; after that xml parses a part on request, charging the budget
 * first. Relationship lookups go through relationshipsOf, which caches the raw targets or the
 * error for each relationships part, and resolveTarget turns a target into a part name only when a
 * caller asks. slidePaths builds on these to list the slides in presentation order.
 */
#include "powerpoint/preview/preview_deck.h"

#include "powerpoint/pptx_archive.h"
#include "powerpoint/pptx_part_names.h"
#include "powerpoint/preview/preview_budget.h"
#include "powerpoint/preview/preview_xml.h"

namespace tressel::preview {

namespace {

// Matched against the last segment of a relationship's Type. relatedPartByType finds nothing for a
// type that is not listed here.
constexpr const char* kRelatedTypes[] = {"slideLayout", "slideMaster", "theme", "themeOverride"};

QString folderOf(const QString& part) {
    // "ppt/slides/slide1.xml" gives "ppt/slides/"; a name without a slash gives an empty folder,
    // since lastIndexOf returns -1.
    return part.left(part.lastIndexOf(QLatin1Char('/')) + 1);
}

QString normalized(const QString& path) {
    return pptxNormalizedPath(path);
}

}  // namespace

PreviewDeck::PreviewDeck(const QByteArray& deck, Budget& budget) : budget_(budget) {
    const PptxArchive archive = PptxArchive::open(deck);
    for (const PptxEntry& entry : archive.entries()) {
        if (entry.isFolder() || entry.kind != ZipEntryInfo::Kind::File) {
            continue;
        }
        // If two entries normalize to the same name, the later one replaces the earlier.
        parts_.insert(normalized(entry.name), archive.read(entry));
    }
}

const QByteArray* PreviewDeck::find(const QString& part) const {
    const auto it = parts_.constFind(part);
    // The pointer leads into parts_, which does not change after construction, so it holds as long
    // as the deck does.
    return it == parts_.constEnd() ? nullptr : &*it;
}

XmlDocument PreviewDeck::xml(const QString& part) const {
    const auto it = parts_.constFind(part);
    if (it == parts_.constEnd()) {
        fail(QStringLiteral("Missing %1").arg(part));
    }
    // These are the two UTF-16 byte order marks. Such a part is refused before anything is
    // charged.
    if (it->startsWith("\xFF\xFE") || it->startsWith("\xFE\xFF")) {
        fail(QStringLiteral("%1 is not UTF-8 text").arg(part));
    }
    budget_.xml(it->size());
    return readXmlPart(*it, part);
}

QString PreviewDeck::relsOf(const QString& part) {
    const qsizetype slash = part.lastIndexOf(QLatin1Char('/'));
    // "ppt/slides/slide1.xml" gives "ppt/slides/_rels/slide1.xml.rels".
    return part.left(slash + 1) + QStringLiteral("_rels/") + part.mid(slash + 1) + QStringLiteral(".rels");
}

QString PreviewDeck::resolveTarget(const QString& part, const QString& target) {
    // A target that contains "%" yet comes back from decoding unchanged is taken as undecodable.
    if (target.contains(QLatin1Char('%')) && pptxPercentDecoded(target) == target) {
        fail(QStringLiteral("a Target of %1 cannot be percent-decoded").arg(relsOf(part)));
    }
    const QString decoded = pptxPercentDecoded(target);
    // A leading slash means the target starts at the package root. Otherwise it is joined to the
    // part's folder: "../media/a.png" of "ppt/slides/slide1.xml" is normalized from
    // "ppt/slides/../media/a.png".
    return decoded.startsWith(QLatin1Char('/')) ? normalized(decoded) : normalized(folderOf(part) + decoded);
}

// Targets are stored as written, so one that cannot be decoded fails only the caller that resolves
// it. A part without a relationships part gets an empty, error-free record, which is cached as
// well.
std::shared_ptr<const PreviewDeck::Relationships> PreviewDeck::relationshipsOf(const QString& part) const {
    const QString rels = relsOf(part);
    const auto cached = relationships_.find(rels);
    if (cached != relationships_.end()) {
        return cached->second;
    }
    auto read = std::make_shared<Relationships>();
    if (parts_.contains(rels)) {
        try {
            const XmlDocument document = xml(rels);
            forEachXmlElement(document->document_element(), [&](pugi::xml_node element) {
                if (!isNamed(element, "Relationship") || !element.attribute("Target")) {
                    return;
                }
                const QString target = fromXml(element.attribute("Target").value());
                // A relationship without an Id cannot be looked up by one, but it still counts
                // below as the first of its type.
                if (element.attribute("Id")) {
                    read->byId.emplace_back(fromXml(element.attribute("Id").value()), target);
                }
                const QString type = fromXml(element.attribute("Type").value());
                for (const char* related : kRelatedTypes) {
                    if (!read->firstOfType.contains(QLatin1String(related)) &&
                        type.endsWith(QLatin1Char('/') + QLatin1String(related))) {
                        read->firstOfType.insert(QLatin1String(related), target);
                    }
                }
            });
        } catch (const OverBudget&) {
            // Nothing is cached on this path, because the part was not judged unreadable, only
            // unaffordable.
            throw;
        } catch (const std::exception& e) {
            // Discards what was read before the error. Later callers then fail with the same
            // message without parsing or paying again.
            read = std::make_shared<Relationships>();
            read->error = QString::fromUtf8(e.what());
        }
    }
    relationships_.emplace(rels, read);
    return read;
}

QHash<QString, QString> PreviewDeck::relationships(const QString& part) const {
    const std::shared_ptr<const Relationships> read = relationshipsOf(part);
    if (read->error) {
        fail(*read->error);
    }
    QHash<QString, QString> map;
    for (const auto& [id, target] : read->byId) {
        // With a repeated Id the last one wins, and a single target that cannot be decoded fails
        // the whole map.
        map.insert(id, resolveTarget(part, target));
    }
    return map;
}

std::optional<QString> PreviewDeck::relatedPartByType(const QString& part, const QString& type) const {
    const std::shared_ptr<const Relationships> read = relationshipsOf(part);
    if (read->error) {
        fail(*read->error);
    }
    const auto found = read->firstOfType.constFind(type);
    return found == read->firstOfType.constEnd() ? std::nullopt : std::optional<QString>(resolveTarget(part, *found));
}

QStringList PreviewDeck::slidePaths(const pugi::xml_document& presentation) const {
    const QHash<QString, QString> rels = relationships(QStringLiteral("ppt/presentation.xml"));
    QStringList slides;
    forEachXmlElement(presentation.document_element(), [&](pugi::xml_node element) {
        if (!isNamed(element, "sldId")) {
            return;
        }
        const auto target = rels.constFind(fromXml(element.attribute("r:id").value()));
        // A missing r:id was looked up as an empty string, so the attribute itself is tested
        // before the match counts.
        if (element.attribute("r:id") && target != rels.constEnd() && parts_.contains(*target)) {
            slides.append(*target);
        }
    });
    return slides;
}

}  // namespace tressel::preview
