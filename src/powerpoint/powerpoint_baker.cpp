/*
 * Loads a .pptx package, rewrites chosen parts of it, packs it again, and checks that a redacted
 * deck has lost what it should. Loading turns bytes into a PptxArchive; the XML methods take one
 * part's bytes and return its new bytes; editParts combines such parts into a new archive, which
 * the zip methods write out. The functions share no state: decks, parts and slide numbers travel
 * as arguments. The two check functions read the finished deck again instead of relying on the
 * edits, and throw at the first thing out of place. checkPptxStripInvariant also needs the part
 * graph taken before the strip, to tell new broken links from old ones.
 */
#include "powerpoint/powerpoint_baker.h"

#include "foundation/file_helpers.h"
#include "foundation/log_service.h"
#include "foundation/refusal_lines.h"
#include "office/office_namespaces.h"
#include "office/package_zip.h"
#include "powerpoint/pptx_blank_slide.h"
#include "powerpoint/pptx_duzi_exception.h"
#include "powerpoint/pptx_part_names.h"
#include "powerpoint/pptx_work.h"
#include "office/zip_file_writer.h"

#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace tressel {

namespace {

// Archive entries are named without a leading slash, while a PartName in this part begins with
// one. That is why names gain a '/' before they are compared with Overrides.
const QString kContentTypes = QStringLiteral("[Content_Types].xml");
const QString kPresentation = QStringLiteral("ppt/presentation.xml");

// A missing attribute and an empty one both give an empty string. Where the difference matters,
// optionalAttribute is used instead.
QString attributeOf(pugi::xml_node element, const char* name) {
    return fromXml(element.attribute(name).value());
}

std::optional<QString> optionalAttribute(pugi::xml_node element, const char* name) {
    pugi::xml_attribute attribute = element.attribute(name);
    return attribute ? std::optional<QString>(fromXml(attribute.value())) : std::nullopt;
}

// The descendants of `root` (the root itself excluded), in document order.
std::vector<pugi::xml_node> descendants(pugi::xml_node root) {
    // Collects handles first instead of acting during the walk, so a caller may remove elements
    // without upsetting the traversal.
    std::vector<pugi::xml_node> found;
    forEachXmlElement(root, [&](pugi::xml_node element) {
        if (element != root) {
            found.push_back(element);
        }
    });
    return found;
}

// Compares local names, so an element matches whatever prefix the file gives it, and in whatever
// namespace; callers that care about the namespace ask namespaceOf as well.
std::vector<pugi::xml_node> descendantsNamed(pugi::xml_node root, const QStringList& locals) {
    std::vector<pugi::xml_node> found;
    for (pugi::xml_node element : descendants(root)) {
        if (locals.contains(pptxLocal(element))) {
            found.push_back(element);
        }
    }
    return found;
}

// The namespace of an element by the declaration in scope for its prefix.
std::optional<QString> namespaceOf(pugi::xml_node element) {
    // For p14:section the prefix looked up is p14; a name without a colon looks up the empty
    // prefix, which stands for the default namespace.
    const QString name = fromXml(element.name());
    const qsizetype colon = name.indexOf(QLatin1Char(':'));
    return lookupNamespace(element, colon < 0 ? QString() : name.left(colon));
}

// A part name can be spelled in more than one way, so it is compared as a list of keys: two names
// count as the same part when they have one key in common.
bool sharesKey(const QStringList& a, const QStringList& b) {
    return std::any_of(a.begin(), a.end(), [&](const QString& key) { return b.contains(key); });
}

// The Overrides whose PartName folds onto "/" + one of the names.
std::vector<pugi::xml_node> overridesNamed(const pugi::xml_document& document, const QStringList& names) {
    QSet<QString> keys;
    for (const QString& name : names) {
        for (const QString& key : pptxPartNameKeys(QLatin1Char('/') + name)) {
            keys.insert(key);
        }
    }
    std::vector<pugi::xml_node> found;
    for (pugi::xml_node element : descendantsNamed(document.document_element(), {QStringLiteral("Override")})) {
        // An Override without a PartName names no part, so it can match nothing and is passed
        // over.
        const std::optional<QString> partName = optionalAttribute(element, "PartName");
        if (!partName) {
            continue;
        }
        const QStringList partKeys = pptxPartNameKeys(*partName);
        if (std::any_of(partKeys.begin(), partKeys.end(), [&](const QString& key) { return keys.contains(key); })) {
            found.push_back(element);
        }
    }
    return found;
}

// Returns the exception for the caller to throw, so the throw stays visible where the check fails.
// The part appears both in the message and in the exception's list of parts.
PptxDuziException finalCheckFailure(const QString& part, const QString& reason) {
    return malformedPptx(QStringLiteral("The redacted presentation failed its final check: %1 %2").arg(part, reason),
                         {part});
}

PptxDuziException metadataFailure(const QString& part, const QString& reason) {
    return malformedPptx(QStringLiteral("The redacted presentation failed its metadata check: %1 %2").arg(part, reason),
                         {part});
}

// A cap of a deck's archive is said as such, with the cap and what to do;
// any other fault of it is `otherwise`.
[[noreturn]] void refuseDeckArchive(const QString& what, const ZipArchiveError& e, PptxDuziException otherwise) {
    switch (e.reason()) {
    case ZipArchiveError::Reason::TooManyEntries:
        throw PptxDuziException(pptx::packageTooLarge,
                                QStringLiteral("%1 is larger than Tressel reads: it holds %2 parts, and Tressel reads "
                                               "at most %3 (remove what the deck does not need, or seal the whole "
                                               "file)")
                                    .arg(what, readableCount(e.count()), readableCount(e.cap())),
                                {what});
    case ZipArchiveError::Reason::EntryTooLarge:
        throw PptxDuziException(pptx::packageTooLarge,
                                QStringLiteral("%1 is larger than Tressel reads: its part %2 inflates to more than "
                                               "%3, the most Tressel reads of one part (make its media smaller, or "
                                               "seal the whole file)")
                                    .arg(what, quotedInput(e.entry()), readableSize(e.cap())),
                                {e.entry()});
    case ZipArchiveError::Reason::TooLargeInAll:
        throw PptxDuziException(pptx::packageTooLarge,
                                QStringLiteral("%1 is larger than Tressel reads: it inflates to more than %2, the "
                                               "most Tressel reads of a presentation (split the deck into smaller "
                                               "ones, or seal the whole file)")
                                    .arg(what, readableSize(e.cap())),
                                {what});
    // Leaves the switch for the throw below, so the caller's own message is used. The three cases
    // above throw by themselves; a new case must end in a throw too, since the function is
    // declared not to return.
    case ZipArchiveError::Reason::Malformed:
        break;
    }
    throw otherwise;
}

// Matches the whole name and is case-sensitive, so checkStrippedMetadata applies it to part-name
// keys and not to raw entry names. docprops/thumbnail.jpeg matches; a name with a further slash
// after the dot does not. The pattern is compiled once, on first use.
const QRegularExpression& thumbnailName() {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("docprops/thumbnail\\.[^/]+")));
    return pattern;
}

}  // namespace

QString pptxLocal(pugi::xml_node node) {
    return pptxLocalName(node.name());
}

// Opens the package and makes sure that the three parts a presentation cannot do without are
// there. Their content is not parsed at this point, so a deck that loads can still be refused when
// one of its parts is read.
PptxArchive PowerPointBaker::loadPptxBytes(const QByteArray& bytes, const QString& fileName) const {
    PptxArchive deck;
    try {
        deck = PptxArchive::open(bytes);
    } catch (const ZipArchiveError& e) {
        // Logged before the refusal, because the exception thrown next is a different one and
        // drops the archive's own error.
        log().w(QStringLiteral("%1 is not a readable zip").arg(fileName), e);
        refuseDeckArchive(
            fileName, e,
            malformedPptx(
                QStringLiteral("%1 is not a readable presentation: it cannot be read as a .pptx package").arg(fileName),
                {fileName}));
    }
    // The parts are tried in this order and the first one missing is reported, so a zip that is no
    // presentation at all is refused for ppt/presentation.xml.
    for (const QString& part : {kPresentation, kContentTypes, QStringLiteral("ppt/_rels/presentation.xml.rels")}) {
        if (!deck.find(part)) {
            throw malformedPptx(QStringLiteral("%1 is not a readable presentation: it has no %2").arg(quotedInput(fileName), part),
                                {part});
        }
    }
    log().i(QStringLiteral("Successfully loaded .pptx with %1 files").arg(deck.entries().size()));
    return deck;
}

PptxArchive PowerPointBaker::loadPptx(const QString& path) const {
    log().i(QStringLiteral("Loading PowerPoint from: %1").arg(path));
    // The limit on a deck's inflated total also serves as the cap for reading the file. Messages
    // get the file name alone, without its folders.
    return loadPptxBytes(readPackageFile(path, kPptxReadLimits.maxTotalBytes), QFileInfo(path).fileName());
}

// Packs the deck in memory, with the bytes of all its parts held at once; zipPptxTo writes part by
// part to a file instead. Folder entries are left out, as part names carry their full path.
QByteArray PowerPointBaker::zipPptx(const PptxArchive& deck) const {
    std::vector<ZipWriteEntry> entries;
    entries.reserve(deck.entries().size());
    for (const PptxEntry& entry : deck.entries()) {
        if (entry.isFolder()) {
            continue;
        }
        entries.push_back(pptxZipEntry(entry.name, pptxEntryBytes(deck, entry)));
        // The work is charged after the part has been read, when its size is known, and it is
        // taken from the stored entry because the bytes were moved into it.
        chargeWork(WorkMeter::Steps(entries.back().bytes.size()) * pptxWork::entryByte);
    }
    QByteArray bytes = writeZipEntries(entries);
    // Even a zip without entries has an end record, so an empty result can only mean that the
    // encoding failed.
    if (bytes.isEmpty()) {
        throw std::runtime_error("Failed to encode the presentation as a zip");
    }
    return bytes;
}

// Writes the deck to a file one part after another, so the parts need not be in memory together.
// Compressed media is passed on in the form the deck stores, without being inflated and packed
// again; other parts are read and packed anew.
qint64 PowerPointBaker::zipPptxTo(const PptxArchive& deck, const QString& path) const {
    ZipFileWriter zip(path);
    std::int64_t copiedBytes = 0;
    for (const PptxEntry& entry : deck.entries()) {
        if (entry.isFolder()) {
            continue;
        }
        std::optional<ZipStoredForm> copied;
        try {
            if (isPptxCompressedMedia(entry.name)) {
                // For a part that is not compressed media, copied stays empty and the part takes
                // the ordinary path at the end of the loop.
                copied = deck.storedForm(entry);
            }
        } catch (const ZipArchiveError& e) {
            const QString message = QStringLiteral("%1 cannot be read from the package").arg(entry.name);
            log().w(message, e);
            refuseDeckArchive(QStringLiteral("The presentation"), e, malformedPptx(message, {entry.name}));
        }
        if (copied) {
            // Media kept as it is: copied as the deck stores it, counted
            // toward what a deck may hold as if it were read.
            copiedBytes += copied->size;
            // The limit applies to the running sum, not to a single file, so many media parts of
            // modest size can reach it together. A sum exactly at the limit passes.
            if (copiedBytes > kPptxReadLimits.maxTotalBytes) {
                throw PptxDuziException(
                    pptx::packageTooLarge,
                    QStringLiteral("The presentation is larger than Tressel reads: its media inflates to more than "
                                   "%1, the most Tressel reads of a presentation (make its media smaller, or seal "
                                   "the whole file)")
                        .arg(readableSize(kPptxReadLimits.maxTotalBytes)),
                    {entry.name});
            }
            // The size has to be read here, since copied is moved into the writer on the next
            // line.
            chargeWork(WorkMeter::Steps(copied->size) * pptxWork::entryByte);
            zip.add({entry.name, {}, false, 0, std::move(copied)});
            continue;
        }
        const QByteArray bytes = pptxEntryBytes(deck, entry);
        chargeWork(WorkMeter::Steps(bytes.size()) * pptxWork::entryByte);
        zip.add(pptxZipEntry(entry.name, bytes));
    }
    // Reached only when no part was refused: an exception in the loop leaves the function before
    // the archive is finished.
    return zip.finish();
}

void PowerPointBaker::repackPptx(const PptxArchive& deck, const QString& path) const {
    log().i(QStringLiteral("Repacking PowerPoint to: %1").arg(path));
    // The archive is encoded completely before the file is touched, so a failure while reading or
    // packing a part leaves the target path as it was.
    const QByteArray bytes = zipPptx(deck);
    writeFileThroughPartial(path, bytes);
    log().i(QStringLiteral("Successfully repacked PowerPoint (%1 bytes) to: %2").arg(bytes.size()).arg(path));
}

// Builds a new deck from an old one and three sets of edits. Every check comes before the first
// entry is copied, so a refused edit costs no reading of parts. Remaining parts keep their order,
// replaced ones stay in their place, and added ones go to the end.
PptxArchive PowerPointBaker::editParts(const PptxArchive& deck, const PptxNamedParts& replacing,
                                       const PptxNamedParts& adding, const QStringList& dropping) const {
    QHash<QString, int> edits;
    QStringList twice;
    auto count = [&](const QString& name) {
        // Comparing with exactly 2 lists a name once, even if it is given three or more edits.
        if (++edits[name] == 2) {
            twice.append(name);
        }
    };
    for (const auto& [name, bytes] : replacing) {
        count(name);
    }
    for (const QString& name : dropping) {
        count(name);
    }
    for (const auto& [name, bytes] : adding) {
        count(name);
    }
    if (!twice.isEmpty()) {
        // Sorting makes the name in the message independent of the order in which the caller
        // listed its edits.
        std::sort(twice.begin(), twice.end());
        // A name edited twice is a mistake in the calling code, not a fault of the deck, so it
        // gets a different exception type from the checks on the package below.
        throw std::invalid_argument(
            QStringLiteral("%1 is given two edits at once; this is a caller bug").arg(twice.first()).toStdString());
    }
    auto sortedNames = [](QStringList names) {
        std::sort(names.begin(), names.end());
        return names;
    };
    QStringList replaced;
    QHash<QString, QByteArray> replacement;
    for (const auto& [name, bytes] : replacing) {
        replaced.append(name);
        replacement.insert(name, bytes);
    }
    // The names are checked in sorted order, so when several are missing the same one is reported
    // each time.
    for (const QString& name : sortedNames(replaced)) {
        if (!deck.find(name)) {
            throw malformedPptx(QStringLiteral("%1 is not in the package, so it cannot be replaced").arg(quotedInput(name)), {name});
        }
    }
    for (const QString& name : sortedNames(dropping)) {
        if (!deck.find(name)) {
            throw malformedPptx(QStringLiteral("%1 is not in the package, so it cannot be removed").arg(quotedInput(name)), {name});
        }
    }
    QStringList added;
    for (const auto& [name, bytes] : adding) {
        added.append(name);
    }
    for (const QString& name : sortedNames(added)) {
        // Adding under a name that exists would give the package two entries of that name, so the
        // caller has to replace the part instead.
        if (deck.find(name)) {
            throw malformedPptx(QStringLiteral("%1 is already in the package, so it cannot be added").arg(quotedInput(name)), {name});
        }
    }
    const QSet<QString> dropped(dropping.begin(), dropping.end());
    // Media kept as it is stays in the deck it came from, read only when
    // asked: zipped, it is copied as that deck stores it.
    std::vector<PptxArchive::Edited> entries;
    entries.reserve(deck.entries().size() + adding.size());
    for (const PptxEntry& entry : deck.entries()) {
        // Charged for each entry looked at, the dropped ones included, so the cost follows the
        // size of the old deck and not that of the result.
        chargeWork(pptxWork::partStep);
        if (dropped.contains(entry.name)) {
            continue;
        }
        const auto it = replacement.constFind(entry.name);
        // Tested before the media case, so a media part that has a replacement gets its new bytes
        // and is not carried over from the old deck.
        if (it != replacement.constEnd()) {
            entries.push_back({entry.name, *it});
        } else if (!entry.isFolder() && entry.kind == ZipEntryInfo::Kind::File && isPptxCompressedMedia(entry.name)) {
            // Passes a pointer into the old deck's entries in place of bytes, so that deck has to
            // stay alive at least until the new archive has been made below.
            entries.push_back({entry.name, {}, &entry});
        } else {
            entries.push_back({entry.name, pptxEntryBytes(deck, entry)});
        }
    }
    for (const auto& [name, bytes] : adding) {
        entries.push_back({name, bytes});
    }
    return PptxArchive::edited(deck, entries);
}

// Removes the Overrides that name the given parts. Default elements, which give a content type by
// file extension, stay even when no part with that extension remains. A name without an Override
// is no error.
QByteArray PowerPointBaker::removeContentTypeOverrides(const QByteArray& contentTypes,
                                                       const QStringList& removedParts) const {
    const XmlDocument document = parsePptxXmlPart(kContentTypes, contentTypes);
    for (pugi::xml_node element : overridesNamed(*document, removedParts)) {
        element.parent().remove_child(element);
    }
    return serializePptxXmlPart(kContentTypes, *document);
}

// Reads out the Overrides of the given parts in a form that addContentTypeOverrides can put back
// later. The PartName is kept as the file spells it, not as the caller spelled it.
QList<PptxContentTypeOverride> PowerPointBaker::contentTypeOverridesFor(const QByteArray& contentTypes,
                                                                        const QStringList& parts) const {
    const XmlDocument document = parsePptxXmlPart(kContentTypes, contentTypes);
    QList<PptxContentTypeOverride> overrides;
    for (pugi::xml_node element : overridesNamed(*document, parts)) {
        const QString partName = attributeOf(element, "PartName");
        const std::optional<QString> type = optionalAttribute(element, "ContentType");
        // An Override without a type could not be restored later, so the deck is refused here
        // instead of losing the entry quietly.
        if (!type) {
            throw malformedPptx(
                QStringLiteral("[Content_Types].xml has an Override for %1 with no ContentType").arg(partName),
                {kContentTypes});
        }
        overrides.append({partName, *type});
    }
    return overrides;
}

// Puts Overrides back, leaving alone those already present with the same type. A part that is
// present with a different type is refused, because one part cannot have two content types.
QByteArray PowerPointBaker::addContentTypeOverrides(const QByteArray& contentTypes,
                                                    const QList<PptxContentTypeOverride>& overrides) const {
    const XmlDocument document = parsePptxXmlPart(kContentTypes, contentTypes);
    pugi::xml_node root = document->document_element();
    const QString rootName = fromXml(root.name());
    const qsizetype colon = rootName.indexOf(QLatin1Char(':'));
    // The new element takes the root's prefix, which places it in the root's namespace: under
    // ct:Types it is called ct:Override, under a plain Types just Override.
    const QString overrideName =
        colon < 0 ? QStringLiteral("Override") : rootName.left(colon) + QStringLiteral(":Override");
    for (const PptxContentTypeOverride& item : overrides) {
        // The wanted name is given both as written and percent-decoded, in lower case, so an
        // existing Override in either spelling is recognised.
        const QStringList wanted{pptxAsciiLower(item.partName), pptxAsciiLower(pptxPercentDecoded(item.partName))};
        bool present = false;
        // The document is searched afresh for each item, so an Override added for an earlier item
        // is found as well and the same item listed twice is added once.
        for (pugi::xml_node element : descendantsNamed(root, {QStringLiteral("Override")})) {
            const std::optional<QString> partName = optionalAttribute(element, "PartName");
            if (!partName || !sharesKey(pptxPartNameKeys(*partName), wanted)) {
                continue;
            }
            const std::optional<QString> type = optionalAttribute(element, "ContentType");
            // An Override with no ContentType also compares as different, so it is refused and not
            // taken for a match.
            if (type != item.contentType) {
                throw malformedPptx(QStringLiteral("[Content_Types].xml already has an Override for %1 with "
                                                   "ContentType \"%2\", so %3 cannot be restored as \"%4\"")
                                        .arg(*partName, type.value_or(QString()), item.partName, item.contentType),
                                    {item.partName});
            }
            // The search goes on after a match, so a second Override for the same part with
            // another type is still noticed.
            present = true;
        }
        if (!present) {
            pugi::xml_node added = root.append_child(toXml(overrideName).constData());
            added.append_attribute("PartName").set_value(toXml(item.partName).constData());
            added.append_attribute("ContentType").set_value(toXml(item.contentType).constData());
        }
    }
    return serializePptxXmlPart(kContentTypes, *document);
}

// Reduces a slide's relationships to the link to its layout, which a blanked slide still needs.
// The checks come first: there must be exactly one such link and it must stay inside the package.
// The root element with its namespace declarations is kept, and its content is replaced by the one
// relationship.
QByteArray PowerPointBaker::layoutOnlyRels(const QByteArray& rels, const QString& name) const {
    const XmlDocument document = parsePptxXmlPart(name, rels);
    pugi::xml_node root = document->document_element();
    std::vector<pugi::xml_node> layouts;
    for (pugi::xml_node element : descendantsNamed(root, {QStringLiteral("Relationship")})) {
        // Testing the ending accepts the relationship type under different URI prefixes, as the
        // transitional and strict forms of the format use.
        if (attributeOf(element, "Type").endsWith(QLatin1String("/slideLayout"))) {
            layouts.push_back(element);
        }
    }
    if (layouts.size() != 1) {
        throw malformedPptx(QStringLiteral("%1 has %2 slideLayout relationships; a redacted slide keeps exactly one, to "
                                           "its layout")
                                .arg(name)
                                .arg(layouts.size()),
                            {name});
    }
    pugi::xml_node layout = layouts.front();
    const std::optional<QString> mode = optionalAttribute(layout, "TargetMode");
    // A missing TargetMode passes both this test and the next, because a relationship without one
    // is internal by default.
    if (mode == QLatin1String("External")) {
        throw malformedPptx(QStringLiteral("%1 links its slideLayout outside the package (TargetMode \"External\"); a "
                                           "redacted slide keeps a layout the package holds")
                                .arg(quotedInput(name)),
                            {name});
    }
    if (mode && *mode != QLatin1String("Internal")) {
        throw malformedPptx(QStringLiteral("%1 gives its slideLayout relationship TargetMode \"%2\", which is neither "
                                           "Internal nor External")
                                .arg(quotedInput(name), quotedInput(*mode)),
                            {name});
    }
    // The kept element is built in a separate document, because clearing the root below destroys
    // the original. Its name and attributes are copied but not its child nodes, so nothing nested
    // in it survives.
    pugi::xml_document copy;
    pugi::xml_node kept = copy.append_child(layout.name());
    for (pugi::xml_attribute attribute : layout.attributes()) {
        kept.append_attribute(attribute.name()).set_value(attribute.value());
    }
    // Removes every kind of child node, comments and text included, and not just the other
    // relationships.
    while (pugi::xml_node child = root.first_child()) {
        root.remove_child(child);
    }
    root.append_copy(kept);
    return serializePptxXmlPart(name, *document);
}

QByteArray PowerPointBaker::relsWithout(const QByteArray& rels, const QList<PptxRelationship>& relationships,
                                        const QString& name) const {
    const XmlDocument document = parsePptxXmlPart(name, rels);
    for (pugi::xml_node element : descendantsNamed(document->document_element(), {QStringLiteral("Relationship")})) {
        const std::optional<QString> id = optionalAttribute(element, "Id");
        const std::optional<QString> type = optionalAttribute(element, "Type");
        const std::optional<QString> target = optionalAttribute(element, "Target");
        const bool cut = std::any_of(relationships.begin(), relationships.end(), [&](const PptxRelationship& r) {
            // Id, Type and Target must all agree. An element that shares the Id but points
            // elsewhere is a different link and stays.
            return id == r.id && type == r.type && target == r.target;
        });
        if (cut) {
            element.parent().remove_child(element);
        }
    }
    return serializePptxXmlPart(name, *document);
}

// Removes the list of part titles, which includes the slide titles, from the document properties.
// HeadingPairs goes with it because it holds the counts that divide that list into groups.
QByteArray PowerPointBaker::stripAppTitles(const QByteArray& app) const {
    const QString name = QStringLiteral("docProps/app.xml");
    const XmlDocument document = parsePptxXmlPart(name, app);
    const QStringList locals{QStringLiteral("HeadingPairs"), QStringLiteral("TitlesOfParts")};
    std::vector<pugi::xml_node> outermost;
    for (pugi::xml_node element : descendantsNamed(document->document_element(), locals)) {
        // Collects only the outermost matches. Removing an element destroys what is inside it, so
        // a TitlesOfParts nested in a HeadingPairs would be a dead handle by the time its turn
        // came.
        bool inside = false;
        // The walk up ends at the document node, whose type is not an element.
        for (pugi::xml_node up = element.parent(); up && up.type() == pugi::node_element; up = up.parent()) {
            inside = inside || locals.contains(pptxLocal(up));
        }
        if (!inside) {
            outermost.push_back(element);
        }
    }
    for (pugi::xml_node element : outermost) {
        element.parent().remove_child(element);
    }
    return serializePptxXmlPart(name, *document);
}

// Empties the title but keeps the element itself, which checkStrippedMetadata accepts, as it looks
// for text and not for the element.
QByteArray PowerPointBaker::blankCoreTitle(const QByteArray& core) const {
    const QString name = QStringLiteral("docProps/core.xml");
    const XmlDocument document = parsePptxXmlPart(name, core);
    std::vector<pugi::xml_node> titles;
    forEachXmlElement(document->document_element(), [&](pugi::xml_node element) {
        // Blanks titles in the Dublin Core namespace only. The later check goes by local name
        // alone, so a title with text in another namespace is left here and refused there.
        if (pptxLocal(element) == QLatin1String("title") && namespaceOf(element) == pptx::dublinCoreNamespace) {
            titles.push_back(element);
        }
    });
    for (pugi::xml_node title : titles) {
        // Takes the first child until none is left, so text split over several nodes or wrapped in
        // further elements goes too.
        while (pugi::xml_node child = title.first_child()) {
            title.remove_child(child);
        }
    }
    return serializePptxXmlPart(name, *document);
}

QStringList PowerPointBaker::customShowNames(const QByteArray& presentation) const {
    const XmlDocument document = parsePptxXmlPart(kPresentation, presentation);
    QStringList names;
    forEachXmlElement(document->document_element(), [&](pugi::xml_node element) {
        if (pptxLocal(element) == QLatin1String("custShow")) {
            // A show without a name attribute still appears in the list, under a placeholder; one
            // whose name is empty appears as an empty string.
            names.append(optionalAttribute(element, "name").value_or(QStringLiteral("(unnamed)")));
        }
    });
    return names;
}

// Sorts the ids of the presentation's slide list into two sets: first holds those of sealed
// slides, second those of the rest. Slides are numbered from 1 in list order. With ids 256, 257,
// 258 and slide 2 sealed, first is {257} and second is {256, 258}.
std::pair<QSet<QString>, QSet<QString>> pptxListedSlideIds(const pugi::xml_document& presentation,
                                                           const PptxSlideNumbers& sealedSlides) {
    std::pair<QSet<QString>, QSet<QString>> ids;
    QHash<QString, int> firstPosition;
    int position = 0;
    for (pugi::xml_node element : pptxRootSlideList(presentation)) {
        // Counted before the id is looked at, so an entry without an id still takes up a position
        // and the slides after it keep their numbers.
        ++position;
        const std::optional<QString> id = optionalAttribute(element, "id");
        if (!id) {
            continue;
        }
        // A repeated id could stand for a sealed and an open slide at once, and the section test
        // could then give either answer, so the deck is refused.
        if (firstPosition.contains(*id)) {
            throw malformedPptx(QStringLiteral("ppt/presentation.xml lists slide id %1 twice (positions %2 and %3), so "
                                               "a section's slide ids cannot say which slide they name; re-saving the "
                                               "deck in PowerPoint may repair it; layered duzi aborted; no output "
                                               "written")
                                    .arg(*id)
                                    .arg(firstPosition.value(*id))
                                    .arg(position),
                                {kPresentation});
        }
        firstPosition.insert(*id, position);
        (sealedSlides.contains(position) ? ids.first : ids.second).insert(*id);
    }
    return ids;
}

// Reads the slide ids a section lists, looking at direct children by local name. Sections in an
// unfamiliar namespace are therefore read too, which checkStrippedMetadata depends on.
QStringList pptxSectionSlideIds(pugi::xml_node section) {
    QStringList ids;
    for (pugi::xml_node list : section.children()) {
        if (list.type() != pugi::node_element || pptxLocal(list) != QLatin1String("sldIdLst")) {
            continue;
        }
        for (pugi::xml_node id : list.children()) {
            if (id.type() == pugi::node_element && pptxLocal(id) == QLatin1String("sldId") && id.attribute("id")) {
                ids.append(attributeOf(id, "id"));
            }
        }
    }
    return ids;
}

// A section counts as redacted when it lists at least one sealed slide and no open one. With the
// sets {257} and {256, 258}, a section listing 257 is redacted and one listing 257 and 258 is not.
// Ids in neither set are ignored, so an empty section, or one with unknown ids alone, is not
// redacted.
bool pptxSectionIsRedacted(pugi::xml_node section, const std::pair<QSet<QString>, QSet<QString>>& ids) {
    bool sealed = false;
    for (const QString& id : pptxSectionSlideIds(section)) {
        if (ids.second.contains(id)) {
            return false;
        }
        sealed = sealed || ids.first.contains(id);
    }
    return sealed;
}

// Replaces the names of sections whose slides are sealed, since a name can tell what the slides
// were about. Returns nothing when no name had to change, so the caller can tell that from a
// rewritten part.
std::optional<QByteArray> PowerPointBaker::redactSectionNames(const QByteArray& presentation,
                                                              const PptxSlideNumbers& sealedSlides) const {
    const XmlDocument document = parsePptxXmlPart(kPresentation, presentation);
    const auto ids = pptxListedSlideIds(*document, sealedSlides);
    bool changed = false;
    forEachXmlElement(document->document_element(), [&](pugi::xml_node element) {
        // A section that already has the replacement name is skipped, so running this on its own
        // output reports no change. Sections outside the p14 namespace are left alone here;
        // checkStrippedMetadata refuses a deck where such a one still names redacted slides.
        if (pptxLocal(element) != QLatin1String("section") || namespaceOf(element) != pptx::p14Namespace ||
            !pptxSectionIsRedacted(element, ids) || attributeOf(element, "name") == pptx::redactedSectionName) {
            return;
        }
        pugi::xml_attribute name = element.attribute("name");
        if (!name) {
            name = element.append_attribute("name");
        }
        name.set_value(toXml(pptx::redactedSectionName).constData());
        changed = true;
    });
    if (!changed) {
        return std::nullopt;
    }
    return serializePptxXmlPart(kPresentation, *document);
}

// Checks the stripped deck in four steps: the removed parts are gone, each selected slide is the
// blank slide, its relationships hold just the layout link, and no link has lost its target
// through the strip. It returns normally when all hold and throws at the first that does not.
void checkPptxStripInvariant(const PptxArchive& deck, const QStringList& removedParts,
                             const QStringList& selectedSlideParts, const PptxPartGraph& before) {
    if (selectedSlideParts.isEmpty()) {
        throw malformedPptx(QStringLiteral("The redacted presentation's final check was called with no selected slide "
                                           "parts; this is a caller bug: a duzi seals at least one slide, and checks "
                                           "(1) and (2) would check nothing"));
    }
    // Two lookups serve two needs: selected slides are found by their exact name, while removed
    // parts and relationship parts are found regardless of ASCII case, with the entry's real
    // spelling kept for messages. The pointers lead into the deck and are valid as long as it is.
    QHash<QString, const PptxEntry*> byName;
    QHash<QString, QString> byLower;
    for (const PptxEntry& entry : deck.entries()) {
        if (entry.isFolder()) {
            continue;
        }
        byName.insert(entry.name, &entry);
        byLower.insert(pptxAsciiLower(entry.name), entry.name);
    }
    QStringList removed = removedParts;
    std::sort(removed.begin(), removed.end());
    for (const QString& part : removed) {
        // A part that survived under a different letter case still counts as present, as package
        // part names are compared without regard to ASCII case.
        const auto still = byLower.constFind(pptxAsciiLower(part));
        if (still != byLower.constEnd()) {
            throw finalCheckFailure(*still, QStringLiteral("is still present, though the strip removed it"));
        }
    }
    for (const QString& slide : selectedSlideParts) {
        const PptxEntry* entry = byName.value(slide);
        if (!entry) {
            throw finalCheckFailure(slide, QStringLiteral("is missing; a redacted slide is blanked, never removed"));
        }
        // The comparison is byte for byte, so even a blank slide that was parsed and written again
        // with other spacing would fail.
        if (pptxEntryBytes(deck, *entry) != pptxBlankSlide()) {
            throw finalCheckFailure(slide, QStringLiteral("is not the blank slide"));
        }
        const QString relsName = pptxRelsPartOf(slide);
        const auto rels = byLower.constFind(pptxAsciiLower(relsName));
        if (rels == byLower.constEnd()) {
            throw finalCheckFailure(relsName, QStringLiteral("is missing; it must hold the layout link"));
        }
        const XmlDocument document = parsePptxXmlPart(*rels, pptxEntryBytes(deck, *byName.value(*rels)));
        pugi::xml_node root = document->document_element();
        const std::vector<pugi::xml_node> below = descendants(root);
        // Counting all descendants, not just children, means that anything nested inside the one
        // relationship fails the check as well. A missing TargetMode is read as Internal, the same
        // reading layoutOnlyRels uses.
        const bool layoutOnly =
            pptxLocal(root) == QLatin1String("Relationships") && below.size() == 1 &&
            pptxLocal(below.front()) == QLatin1String("Relationship") &&
            attributeOf(below.front(), "Type").endsWith(QLatin1String("/slideLayout")) &&
            optionalAttribute(below.front(), "TargetMode").value_or(QStringLiteral("Internal")) ==
                QLatin1String("Internal");
        if (!layoutOnly) {
            throw finalCheckFailure(*rels, QStringLiteral("must hold exactly one relationship, to its layout"));
        }
    }
    // The graph is built from the stripped deck itself, so it shows the links as a reader would
    // find them.
    const PptxPartGraph after = PptxPartGraph::fromArchive(deck);
    for (const QString& relsPart : after.entryNames()) {
        const auto relationships = after.relationshipsByPart().constFind(relsPart);
        if (relationships == after.relationshipsByPart().constEnd()) {
            continue;
        }
        for (const PptxRelationship& relationship : *relationships) {
            const std::pair<QString, QString> pair{relsPart, relationship.target};
            // Links that were already broken before the strip are tolerated. If a slide pointed to
            // a missing picture in the original, it passes; if the picture is missing only now,
            // the strip took something still in use and the deck is refused.
            if (after.danglingTargets().contains(pair) && !before.danglingTargets().contains(pair)) {
                throw malformedPptx(QStringLiteral("The redacted presentation failed its final check: %1 targets \"%2\", "
                                                   "which the strip removed")
                                        .arg(quotedInput(relsPart), quotedInput(relationship.target)),
                                    {relsPart});
            }
        }
    }
}

// Looks through the finished deck for metadata that could reveal redacted content: thumbnails, the
// title, section names, slide title lists and leftover Overrides. It searches more widely than the
// strip edits, so what the strip could not handle ends in a refusal and not in the output.
void checkStrippedMetadata(const PptxArchive& deck, const QStringList& removedParts,
                           const PptxSlideNumbers& sealedSlides) {
    for (const PptxEntry& entry : deck.entries()) {
        if (entry.isFolder()) {
            continue;
        }
        const QString& name = entry.name;
        // The tests below use the name's keys instead of the raw name, so a part spelled in an
        // unusual way is still recognised.
        const QStringList keys = pptxPartNameKeys(name);
        auto hasKey = [&](const char* key) { return keys.contains(QLatin1String(key)); };
        if (std::any_of(keys.begin(), keys.end(), [](const QString& k) { return thumbnailName().match(k).hasMatch(); })) {
            throw metadataFailure(name, QStringLiteral("is a document thumbnail, a picture of slide 1, which the strip "
                                                       "removes"));
        }
        // The thumbnail's link has to go as well as the picture, so every relationship part is
        // searched, not just the package's top one.
        if (std::any_of(keys.begin(), keys.end(), [](const QString& k) { return pptxOwnerOfRelsPart(k).has_value(); })) {
            const XmlDocument document = parsePptxXmlPart(name, pptxEntryBytes(deck, entry));
            for (pugi::xml_node element : descendants(document->document_element())) {
                if (pptxLocal(element) == QLatin1String("Relationship") &&
                    attributeOf(element, "Type") == pptx::thumbnailRelationshipType) {
                    throw metadataFailure(name, QStringLiteral("still links a document thumbnail (%1), which the strip "
                                                               "removes")
                                                    .arg(attributeOf(element, "Target")));
                }
            }
        }
        if (hasKey("docprops/core.xml")) {
            const XmlDocument document = parsePptxXmlPart(name, pptxEntryBytes(deck, entry));
            std::optional<QString> titled;
            forEachXmlElement(document->document_element(), [&](pugi::xml_node element) {
                // An empty title element passes, since that is what blankCoreTitle leaves behind.
                // Only the first title with text is kept, for the message.
                if (!titled && pptxLocal(element) == QLatin1String("title") && !pptxTextContent(element).isEmpty()) {
                    titled = fromXml(element.name());
                }
            });
            if (titled) {
                throw metadataFailure(name, QStringLiteral("still carries a title (%1), which the strip blanks").arg(*titled));
            }
        }
        if (hasKey("ppt/presentation.xml")) {
            const XmlDocument document = parsePptxXmlPart(name, pptxEntryBytes(deck, entry));
            // The slide numbers still fit the stripped deck because a redacted slide is blanked
            // and stays in the slide list, so positions do not shift.
            const auto ids = pptxListedSlideIds(*document, sealedSlides);
            std::optional<QString> offender;
            forEachXmlElement(document->document_element(), [&](pugi::xml_node element) {
                // Sections are matched here in whatever namespace they are, unlike in
                // redactSectionNames. One without a name attribute passes, as it has no name to
                // reveal.
                if (!offender && pptxLocal(element) == QLatin1String("section") && element.attribute("name") &&
                    attributeOf(element, "name") != pptx::redactedSectionName && pptxSectionIsRedacted(element, ids)) {
                    offender = QStringLiteral("%1, id %2")
                                   .arg(fromXml(element.name()),
                                        optionalAttribute(element, "id").value_or(QStringLiteral("none")));
                }
            });
            if (offender) {
                throw metadataFailure(name, QStringLiteral("still names a section (%1) whose listed slides are all "
                                                           "redacted: the strip relabels one in the PowerPoint 2010 "
                                                           "namespace and cannot relabel one in another; re-saving "
                                                           "the deck in PowerPoint may repair it")
                                                .arg(*offender));
            }
        }
        if (hasKey("docprops/app.xml")) {
            const XmlDocument document = parsePptxXmlPart(name, pptxEntryBytes(deck, entry));
            for (pugi::xml_node element : descendants(document->document_element())) {
                const QString local = pptxLocal(element);
                if (local == QLatin1String("HeadingPairs") || local == QLatin1String("TitlesOfParts")) {
                    throw metadataFailure(name, QStringLiteral("still lists the slide titles (%1)").arg(local));
                }
            }
        }
    }
    const PptxEntry* contentTypes = deck.find(kContentTypes);
    // Looked up after the loop, because its absence is a failure in itself: a loop over the
    // entries would not notice a part that is not there.
    if (!contentTypes) {
        throw metadataFailure(kContentTypes, QStringLiteral("is missing; the strip keeps it"));
    }
    const XmlDocument document = parsePptxXmlPart(kContentTypes, pptxEntryBytes(deck, *contentTypes));
    // Maps each spelling of a removed part back to the name the caller gave, so the message can
    // show both the Override's wording and the part it refers to.
    QHash<QString, QString> removedByKey;
    for (const QString& removed : removedParts) {
        for (const QString& key : pptxPartNameKeys(QLatin1Char('/') + removed)) {
            removedByKey.insert(key, removed);
        }
    }
    for (pugi::xml_node element : descendantsNamed(document->document_element(), {QStringLiteral("Override")})) {
        const std::optional<QString> partName = optionalAttribute(element, "PartName");
        if (!partName) {
            continue;
        }
        for (const QString& key : pptxPartNameKeys(*partName)) {
            // A leftover Override would still give the name and type of a part that is gone, so
            // one shared key is enough to refuse the deck.
            if (removedByKey.contains(key)) {
                const QString removed = removedByKey.value(key);
                throw malformedPptx(QStringLiteral("The redacted presentation failed its metadata check: "
                                                   "[Content_Types].xml still has an Override for %1, which names %2, "
                                                   "a part the strip removed")
                                        .arg(*partName, removed),
                                    {kContentTypes});
            }
        }
    }
}

}  // namespace tressel
