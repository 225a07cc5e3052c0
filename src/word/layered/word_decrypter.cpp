/*
 * Opens a layered Word package that lies unpacked in a folder and writes a .docx in which each
 * section that the given keys open is put back. The manifest, the section files, the inner archive
 * and the bookmarked spans of its main document are checked before a key is tried. Then each
 * opened section becomes a list of ranges, and each range replaces the nodes between its two
 * bookmarks in the parsed tree. That tree and the relationships tree are shared state: spans are
 * found before the first change to them, and both are written back once after the last. Failures
 * leave as thrown refusals, and the output file is written only after the whole result exists in
 * memory.
 */
#include "word/layered/word_decrypter.h"

#include "foundation/bounded_json.h"
#include "foundation/file_helpers.h"
#include "foundation/log_service.h"
#include "foundation/refusal_lines.h"
#include "foundation/utf8_validator.h"
#include "foundation/work_meter.h"
#include "office/office_namespaces.h"
#include "office/package_zip.h"
#include "word/word_xml_part.h"
#include "sealing/guarded_worker.h"
#include "sealing/sealed_members.h"
#include "word/docx_duzi_exception.h"
#include "word/layered/word_layered_package.h"
#include "word/layered/word_tree.h"
#include "word/word_package.h"
#include "word/word_part_names.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tressel {

namespace {

using Json = nlohmann::ordered_json;

// The limits of everything read (layeredPackageLimits): the manifest and each
// fragment, the sections together, the redacted copy (its file no more than
// it inflates to) and the JSON values of each.
LayeredPackageLimits limits() { return layeredPackageLimits(); }

// Gives the exception back instead of throwing it, so the throw stands at the call and the
// compiler sees that the path ends there. The code and message are fixed; what went wrong is told
// by the details alone.
DocxDuziException refusal(const QStringList& details) {
    return DocxDuziException(docx::unsupportedFeature, QStringLiteral("This encrypted document could not be opened"),
                             details);
}
DocxDuziException refusal(const QString& detail) { return refusal(QStringList{detail}); }

// Strict UTF-8 JSON, nested at most 64 deep, with no repeated member name in
// any object; nothing on any failure.
std::optional<Json> parseJson(const QByteArray& bytes, qint64 maxBytes) {
    // Both callers lead here with bytes of a file or of an opened section, so the encoding is
    // checked before the parser runs.
    if (!Utf8Validator::isValid(bytes)) {
        return std::nullopt;
    }
    // The added 1 makes even an empty input cost a step. If openBytesPerStep were 100, then 99
    // bytes would cost 1 step and 250 bytes would cost 3.
    chargeWork(std::uint64_t(bytes.size()) / layered::openBytesPerStep + 1);
    Json value = parseBoundedJson(bytes, JsonLimits{.maxBytes = std::size_t(maxBytes), .maxValues = limits().maxJsonValues});
    // A discarded value is how the JSON library marks failed parsing without an exception. It is
    // not the same as a parsed null, which is returned as a value.
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

// A string gives its bare content, anything else its compact JSON text, so the string "2" and the
// number 2 read alike. Callers that depend on the type test is_string() themselves and use this
// text for the value or for their message.
QString jsonText(const Json& value) {
    if (value.is_string()) {
        return QString::fromStdString(value.get<std::string>());
    }
    return QString::fromStdString(value.dump());
}

// Missing and null are one case with its own message. A version that is present but unknown is
// quoted back, with the advice to update.
void requireFormatVersion(const Json& object, const QString& label) {
    const auto found = object.find("formatVersion");
    if (found == object.end() || found->is_null()) {
        throw refusal(QStringLiteral("%1 has no formatVersion").arg(label));
    }
    // Compared as a double, so 1 and 1.0 both pass. The string "1" is not a number and is refused.
    if (found->is_number() && found->get<double>() == 1.0) {
        return;
    }
    throw refusal(QStringLiteral("%1 was written in package format \"%2\", which this version of Tressel cannot open "
                                 "— update Tressel and try again")
                      .arg(label, jsonText(*found)));
}

// Matches by namespace, not by prefix, so a document may bind any prefix to the main namespace.
// The name is compared first because it spares most elements the namespace lookup. An empty node
// gives false, which lets callers pass parent() results unchecked.
bool isWord(pugi::xml_node node, std::string_view local) {
    return node.type() == pugi::node_element && writtenLocal(node.name()) == local && isElementIn(node, ns::w);
}

// The value of the main-namespace attribute `local` of an element.
std::optional<QString> wordAttribute(pugi::xml_node element, std::string_view local) {
    for (pugi::xml_attribute attribute : element.attributes()) {
        const std::string_view prefix = writtenPrefix(attribute.name());
        // An attribute without a prefix is in no namespace, whatever the default namespace is, so
        // it can't be a main-namespace attribute.
        if (prefix.empty() || writtenLocal(attribute.name()) != local) {
            continue;
        }
        // The prefix is resolved in the scope of this element. An attribute that is present but
        // empty gives an empty text, and only an absent one gives nothing.
        const char* bound = boundNamespace(element, prefix);
        if (bound && utf8Equals(bound, ns::w)) {
            return fromXml(attribute.value());
        }
    }
    return std::nullopt;
}

// Written raw, because indentation would add white space between the elements of the document. The
// second flag only stops pugixml from adding a default XML declaration; a declaration node in the
// tree would still be written.
QByteArray serialized(const pugi::xml_document& document) {
    struct Writer : pugi::xml_writer {
        QByteArray out;
        // pugixml may hand over the output in several pieces, so each one is appended.
        void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), qsizetype(size)); }
    } writer;
    document.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return writer.out;
}

// One entry of the manifest's section list. The number is parsed from the digits in the name, and
// fileName is a bare name inside the sections folder.
struct ManifestSection {
    qint64 number = 0;
    QString name;
    QString fileName;
};

// The two labels of a content control. An absent label and an empty one are different values: the
// first means that no element is written, the second an element with an empty value.
struct Labels {
    std::optional<QString> alias;
    std::optional<QString> tag;
    // Compares the optionals themselves, so an absent alias does not agree with an empty one.
    bool agreesWith(const Labels& other) const { return alias == other.alias && tag == other.tag; }
    QString text() const {
        // Both texts go into one arg() call, so a "%2" inside an alias is not taken for the second
        // placeholder.
        return QStringLiteral("\"%1\"/\"%2\"").arg(alias.value_or(QStringLiteral("null")), tag.value_or(QStringLiteral("null")));
    }
};

// One link target carried in a sealed range. The id has meaning only within that range, and
// importRelationships swaps it for a fresh one of the document.
struct Rel {
    QString id;
    QString target;
    QString targetMode;
};

// One bookmarked span's content as rangesOf has checked it. Without labels the content control
// around the span is left as it is.
struct Range {
    QString bookmark;
    QString runsXml;
    std::vector<Rel> rels;
    std::optional<Labels> labels;
};

// Relationship ids after the largest "rId<N>" of the document, of any length.
class FreshIds {
public:
    // The largest number is kept as decimal text, so an id with more digits than an integer type
    // holds cannot overflow it.
    explicit FreshIds(const pugi::xml_document& relationships) {
        // The whole id must match. Ids such as "rId07" or "link3" are passed over, and they cannot
        // clash with a new id, which is "rId" and a number without leading zeros.
        static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("rId([1-9][0-9]*)")));
        for (pugi::xml_node child = relationships.document_element().first_child(); child;
             child = child.next_sibling()) {
            if (child.type() != pugi::node_element) {
                continue;
            }
            const QRegularExpressionMatch match = pattern.match(fromXml(child.attribute("Id").value()));
            if (match.hasMatch() && larger(match.captured(1), largest_)) {
                largest_ = match.captured(1);
            }
        }
    }

    // Adds one to the decimal text by hand. From "199" the two nines turn to zeros and the 1
    // becomes 2, giving "200"; with no numbered id in the document the start is "0" and the first
    // result is "rId1".
    QString next() {
        QString digits = largest_;
        qsizetype i = digits.size() - 1;
        while (i >= 0 && digits[i] == QLatin1Char('9')) {
            digits[i] = QLatin1Char('0');
            --i;
        }
        // Every digit was a nine, so the carry needs a new leading digit: "99" has become "00" and
        // now becomes "100".
        if (i < 0) {
            digits.prepend(QLatin1Char('1'));
        } else {
            digits[i] = QChar(digits[i].unicode() + 1);
        }
        // Remembered so that the next call goes on from here; this is what keeps ids of different
        // ranges and sections apart.
        largest_ = digits;
        return QStringLiteral("rId") + digits;
    }

private:
    // With no leading zeros the longer number is the larger, and numbers of equal length order
    // like text. So "10" beats "9", which a plain text comparison would get wrong.
    static bool larger(const QString& a, const QString& b) {
        return a.size() != b.size() ? a.size() > b.size() : a > b;
    }
    QString largest_ = QStringLiteral("0");
};

// The work on one package, for a single run(): splicing uses up the recorded spans and changes the
// trees, so a second run on the same object would not start from the same state.
class Unbake {
public:
    // The decrypter and the keys are held by reference and must outlive this object. Only the
    // folder path is copied.
    Unbake(const Decrypter& decrypter, const QStringList& keys, const QString& packageDir)
        : decrypter_(decrypter), keys_(keys), dir_(packageDir) {}

    // The order of the steps matters. The manifest gives the sections that the inventory and the
    // spans are checked against, decodeInner fills the entries that parsePart searches, and all
    // spans are resolved while the tree is still unchanged.
    std::pair<QByteArray, DocxRestoreCount> run() {
        log().d(QStringLiteral("docx layered unbake of %1 with %2 key(s)").arg(dir_).arg(keys_.size()));
        const Json manifest = readManifest();
        const std::vector<ManifestSection> sections = sectionsOf(manifest);
        checkFragmentInventory(sections);
        decodeInner(readPart(layered::originalMember, limits().copy.zip.maxTotalBytes + limits().copy.maxBinaryBytes));
        document_ = parsePart(QStringLiteral("word/document.xml"));
        relationships_ = parsePart(QStringLiteral("word/_rels/document.xml.rels"));
        prevalidateAnchors(sections);
        // Made once the relationships are parsed and shared by all sections, so that no two
        // imported links receive the same id.
        FreshIds fresh(*relationships_);
        SealedMembers members(keys_);
        int restored = 0;
        QList<int> withheld;
        for (const ManifestSection& section : sections) {
            const QString part = layered::sectionsFolder + QLatin1Char('/') + section.fileName;
            const QByteArray sealed = readPart(part, limits().maxFragmentBytes);
            const auto plaintext = members.open(decrypter_, sealed);
            if (!plaintext) {
                log().i(QStringLiteral("No key for %1 — its bars stay").arg(section.name));
                // An unopened section does not stop the loop. It is noted here, and whether it is
                // damage or just a missing key is settled after all sections were tried.
                members.shut(part, section.name, sealed);
                withheld.append(int(section.number));
                continue;
            }
            // rangesOf checks the whole section before the first of its ranges is spliced. A
            // refusal halfway through the splicing abandons this object with its trees, so no
            // half-restored document gets out.
            for (const Range& range : rangesOf(section, *plaintext)) {
                splice(range, fresh);
            }
            // Counts sections, not ranges: a section with three ranges adds one.
            ++restored;
        }
        // A section whose key the reader holds, and which that key does not
        // open, is damage, not a section the reader may not see.
        if (const QStringList damage = members.damage(); !damage.isEmpty()) {
            throw refusal(damage);
        }
        const int total = int(sections.size());
        log().i(QStringLiteral("Restored %1 section(s), %2 left redacted in %3 work steps")
                    .arg(restored)
                    .arg(total - restored)
                    .arg(WorkMeter::current() ? WorkMeter::current()->used() : 0));
        std::sort(withheld.begin(), withheld.end());
        return {repack(), DocxRestoreCount{restored, total, std::move(withheld)}};
    }

private:
    // Whenever the file reader gives nothing, the refusal says that the part is missing. The cap
    // is the caller's, since the manifest, a fragment and the inner copy have different limits.
    QByteArray readPart(const QString& relative, qint64 cap) const {
        const auto bytes = readRegularFile(QDir(dir_).filePath(relative), cap);
        if (!bytes) {
            throw refusal(QStringLiteral("the file is missing its %1").arg(relative));
        }
        return *bytes;
    }

    Json readManifest() const {
        const QByteArray bytes = readPart(layered::manifestMember, limits().maxManifestBytes);
        // parseJson makes the same test but would only answer with nothing. Testing here first
        // lets the refusal tell bad text from bad JSON.
        if (!Utf8Validator::isValid(bytes)) {
            throw refusal(QStringLiteral("tr_manifest.json is not valid UTF-8 text"));
        }
        const auto json = parseJson(bytes, limits().maxManifestBytes);
        if (!json) {
            throw refusal(QStringLiteral("tr_manifest.json is not valid JSON"));
        }
        // Lookups by name need an object. Without this test an array would be reported as having
        // no formatVersion.
        if (!json->is_object()) {
            throw refusal(QStringLiteral("tr_manifest.json is not a JSON object"));
        }
        // Comes before anything else in the manifest is read, so a file in another format gets the
        // advice to update and not a complaint about its section list.
        requireFormatVersion(*json, layered::manifestMember);
        return *json;
    }

    // Turns the section list into entries sorted by number. Each name and file name must have the
    // expected shape, and the first that does not ends the opening.
    static std::vector<ManifestSection> sectionsOf(const Json& manifest) {
        const auto found = manifest.find("sections");
        if (found == manifest.end() || !found->is_object()) {
            throw refusal(QStringLiteral("tr_manifest.json has no section list"));
        }
        const WordLayeredNamePatterns& patterns = wordLayeredNamePatterns();
        // Tested before the loop, so an oversized list costs no work per entry.
        if (qint64(found->size()) > limits().maxSections) {
            throw refusal(QStringLiteral("tr_manifest.json lists %1, more than the %2 a document may carry")
                              .arg(readableCount(qint64(found->size()), QStringLiteral("sections")),
                                   readableCount(limits().maxSections)));
        }
        std::vector<ManifestSection> sections;
        for (auto it = found->begin(); it != found->end(); ++it) {
            chargeWork();
            const QString name = QString::fromStdString(it.key());
            const auto nameDigits = matchWholeName(patterns.sectionName, name);
            bool fits = false;
            // Digits too large for 64 bits match the pattern but do not convert; fits then stays
            // false and the name is refused like any other wrong shape.
            const qint64 number = nameDigits ? nameDigits->front().toLongLong(&fits) : 0;
            if (!nameDigits || !fits) {
                throw refusal(QStringLiteral("tr_manifest.json names a section \"%1\", which is not a shape Tressel "
                                             "writes")
                                  .arg(name));
            }
            const QString value = jsonText(it.value());
            // A value that is not a string is never matched; its JSON text in value serves the
            // message only.
            const auto fileDigits = it.value().is_string() ? matchWholeName(patterns.fragmentFile, value) : std::nullopt;
            if (!fileDigits) {
                throw refusal(QStringLiteral("tr_manifest.json files %1 under \"%2\", which is not a shape Tressel writes")
                                  .arg(name, value));
            }
            // The digits are compared as text and must be the same in both names, so a section
            // numbered 2 cannot point to the file of section 3.
            if (fileDigits->front() != nameDigits->front()) {
                throw refusal(QStringLiteral("%1 is filed under \"%2\", which belongs to another section").arg(name, value));
            }
            sections.push_back({number, name, value});
        }
        // The manifest's own order is that of its text. Sorting by number puts section 2 before
        // section 10 and makes the order of processing independent of how the manifest was
        // written.
        std::stable_sort(sections.begin(), sections.end(),
                         [](const ManifestSection& a, const ManifestSection& b) { return a.number < b.number; });
        return sections;
    }

    // Compares the folder and the manifest in both directions and gathers all differences, so that
    // one refusal names them together.
    void checkFragmentInventory(const std::vector<ManifestSection>& sections) const {
        QStringList problems;
        QStringList present;
        for (const FolderEntry& entry : listFolderEntries(QDir(dir_).filePath(layered::sectionsFolder))) {
            // Subfolders are passed over here; they count neither as section data nor as a
            // problem.
            if (entry.kind == FolderEntry::Kind::Folder) {
                continue;
            }
            // A link is reported and not added to the files present. If the manifest expects a
            // file of that name, a second line says that it is missing.
            if (entry.kind == FolderEntry::Kind::Link) {
                problems.append(QStringLiteral("the file carries a link \"%1\" where section data belongs").arg(entry.name));
                continue;
            }
            present.append(entry.name);
        }
        QSet<QString> expected;
        for (const ManifestSection& section : sections) {
            expected.insert(section.fileName);
            if (!present.contains(section.fileName)) {
                problems.append(QStringLiteral("the file is missing its %1/%2").arg(layered::sectionsFolder, section.fileName));
            }
        }
        for (const QString& name : present) {
            if (!expected.contains(name)) {
                problems.append(
                    QStringLiteral("the file carries section data \"%1\" that tr_manifest.json does not account for")
                        .arg(name));
            }
        }
        if (!problems.isEmpty()) {
            throw refusal(problems);
        }
        // Every section opened is spliced into the document: together they
        // may take no more than one document's sections can.
        qint64 total = 0;
        // Adds up the sizes the file system gives, before any fragment is read. The cap on a
        // single fragment alone would still let many of them add up without bound.
        for (const QString& name : present) {
            total += QFileInfo(QDir(dir_).filePath(layered::sectionsFolder + QLatin1Char('/') + name)).size();
        }
        if (total > limits().maxSectionBytes) {
            throw refusal(QStringLiteral("the file's section data takes more than the %1 a document's sections "
                                         "may take")
                              .arg(readableSize(limits().maxSectionBytes)));
        }
    }

    // Fills inner_ with the entries of the redacted copy and storedForms_ with the compressed form
    // of its binary parts. Everything that goes wrong with the archive is reported in the wording
    // of the lambda below.
    void decodeInner(const QByteArray& bytes) {
        auto unreadable = [](const QString& text) {
            return refusal(QStringLiteral("original.docx is not a readable archive — the file is truncated or corrupt "
                                          "(%1)")
                               .arg(text));
        };
        // Pictures and other binary parts come under caps of their own, as
        // when the document was admitted; the XML parts under the copy's.
        const DocxReadLimits copy = limits().copy;
        ZipReadLimits readLimits = copy.zip;
        // The reader takes one limit per entry and one in total, so it gets the looser of the two
        // per entry and the sum for the total. The exact caps for XML and binary parts are applied
        // to its result below.
        readLimits.maxEntryBytes = std::max<std::int64_t>(copy.zip.maxEntryBytes, copy.maxBinaryPartBytes);
        readLimits.maxTotalBytes = copy.zip.maxTotalBytes + copy.maxBinaryBytes;
        try {
            // Kept in a member before reading, because the stored forms taken further down share
            // these bytes until repack.
            innerArchive_ = bytes;
            inner_ = readZipEntries(innerArchive_, readLimits);
        } catch (const ZipReadError& error) {
            throw unreadable(error.detail());
        }
        std::int64_t xmlBytes = 0;
        std::int64_t binaryBytes = 0;
        for (const ZipEntry& entry : inner_) {
            const bool binary = isBinaryPartName(entry.name);
            const std::int64_t size = entry.bytes.size();
            (binary ? binaryBytes : xmlBytes) += size;
            // Suppose the cap is 10 MB for an XML part and 50 MB for a picture. A 30 MB XML part
            // gets past the reader, whose limit is 50, and is refused here.
            if (size > (binary ? copy.maxBinaryPartBytes : copy.zip.maxEntryBytes)) {
                throw unreadable(
                    zipEntryTooLargeLine(entry.name, binary ? copy.maxBinaryPartBytes : copy.zip.maxEntryBytes));
            }
        }
        // The two sums are held against their own caps, so room that pictures leave unused does
        // not let the XML parts grow.
        if (xmlBytes > copy.zip.maxTotalBytes || binaryBytes > copy.maxBinaryBytes) {
            throw unreadable(QStringLiteral("the archive inflates to more than the %1 a .docx may hold")
                                 .arg(readableSize(xmlBytes > copy.zip.maxTotalBytes ? copy.zip.maxTotalBytes
                                                                                     : copy.maxBinaryBytes)));
        }
        // Parts are looked up by name from here on. With a repeated name parsePart would read the
        // first entry, while repack would write the edited part in place of both.
        QSet<QString> names;
        for (const ZipEntry& entry : inner_) {
            if (entry.kind != ZipEntry::Kind::File) {
                throw unreadable(QStringLiteral("the entry %1 is not a regular file").arg(entry.name));
            }
            if (names.contains(entry.name)) {
                throw unreadable(QStringLiteral("the entry %1 occurs twice").arg(entry.name));
            }
            names.insert(entry.name);
        }
        // Pictures and other binary parts go back into what opens as the
        // copy holds them (their bytes checked above), never deflated again;
        // their inflated bytes are let go.
        try {
            // A second reader over the same bytes, which can hand out an entry's compressed form.
            // Its entries are paired with inner_ by position.
            const ZipArchiveReader reader(innerArchive_, readLimits);
            for (std::size_t i = 0; i < inner_.size() && i < reader.entries().size(); ++i) {
                ZipEntry& entry = inner_[i];
                // The stored names must agree at the same position. If they do not, the entry
                // keeps its inflated bytes and repack writes those.
                if (!isBinaryPartName(entry.name) || reader.entries()[i].storedName != entry.storedName) {
                    continue;
                }
                if (auto form = reader.storedForm(i)) {
                    storedForms_.emplace(i, std::move(*form));
                    // From here the entry is empty and its content lives in storedForms_ alone, so
                    // code that needs the bytes has to look there first.
                    entry.bytes = QByteArray();
                }
            }
        } catch (const ZipArchiveError& error) {
            throw unreadable(error.fact());
        }
    }

    // Parses a part of the inner copy by its name. It depends on decodeInner, which fills the list
    // and has ruled out repeated names.
    XmlDocument parsePart(const QString& name) const {
        const auto entry = std::find_if(inner_.begin(), inner_.end(), [&](const ZipEntry& e) { return e.name == name; });
        if (entry == inner_.end()) {
            throw refusal(QStringLiteral("the file is missing its %1").arg(name));
        }
        if (!Utf8Validator::isValid(entry->bytes)) {
            throw refusal(QStringLiteral("%1 is not readable").arg(name));
        }
        try {
            return parseXmlPart(entry->bytes, name);
        } catch (const WorkLimitExceeded&) {
            // Passed on as it is: the handler below takes every standard exception, and would
            // report a spent work budget as an unreadable part.
            throw;
        } catch (const std::exception&) {
            throw refusal(QStringLiteral("%1 is not readable").arg(name));
        }
    }

    // Finds the bookmark pair of every span and files it in pairs_, where splice takes it up. All
    // spans are resolved here, also those of sections that no key opens, so a malformed document
    // is refused before any content is decrypted.
    void prevalidateAnchors(const std::vector<ManifestSection>& sections) {
        QStringList namesInOrder;
        const pugi::xml_node root = document_->document_element();
        // One walk of the tree indexes every bookmark, the document's own ones included, since an
        // id reused by one of those would make a span's end ambiguous.
        for (pugi::xml_node element = root; element; element = nextElementIn(element, root)) {
            chargeWork();
            const std::string_view local = writtenLocal(element.name());
            const bool start = local == "bookmarkStart";
            if ((!start && local != "bookmarkEnd") || !isElementIn(element, ns::w)) {
                continue;
            }
            // An end has no name and is found through its id alone. A start without an id is still
            // filed by name below, and anchorPairOf refuses it if it belongs to a section.
            if (const auto id = wordAttribute(element, "id")) {
                (start ? startsById_ : endsById_)[*id].push_back(element);
            }
            if (start) {
                if (const auto name = wordAttribute(element, "name")) {
                    auto& list = startsByName_[*name];
                    // Each name is listed once however often it occurs; the repeats pile up in the
                    // list, where anchorPairOf counts them.
                    if (list.empty()) {
                        namesInOrder.append(*name);
                    }
                    list.push_back(element);
                }
            }
        }
        QHash<qint64, qint64> highest;
        QSet<QString> recorded;
        QSet<qint64> numbers;
        for (const ManifestSection& section : sections) {
            numbers.insert(section.number);
        }
        for (const QString& name : namesInOrder) {
            chargeWork();
            // Bookmarks with other names belong to the document itself and are left alone.
            if (!name.startsWith(QLatin1String("_trSection"))) {
                continue;
            }
            const auto captures = matchWholeName(wordLayeredNamePatterns().anchor, name);
            bool numberFits = false;
            bool indexFits = false;
            const qint64 number = captures ? captures->at(0).toLongLong(&numberFits) : 0;
            const qint64 index = captures ? captures->at(1).toLongLong(&indexFits) : 0;
            if (!captures || !numberFits || !indexFits) {
                throw refusal(QStringLiteral("the document holds a \"%1\" span, which is not a shape Tressel writes").arg(name));
            }
            if (!numbers.contains(number)) {
                throw refusal(
                    QStringLiteral("the document holds a \"%1\" span that tr_manifest.json does not account for").arg(name));
            }
            recorded.insert(name);
            // The highest index seen for a section tells how many spans to expect, because the
            // indexes must run from 0 without a gap.
            highest[number] = std::max(highest.value(number, 0), index);
        }
        for (const ManifestSection& section : sections) {
            // With spans 0, 1 and 3 the highest is 3, and the loop stops at the missing 2. A
            // section with no span at all has the default 0, so its span 0 is reported missing.
            // The first gap ends the loop, so a huge index does not make it long.
            for (qint64 i = 0; i <= highest.value(section.number, 0); ++i) {
                chargeWork();
                const QString name = QStringLiteral("_trSection%1_%2").arg(section.number).arg(i);
                if (!recorded.contains(name)) {
                    throw refusal(QStringLiteral("the document has no \"%1\" span").arg(name));
                }
                pairs_.insert(name, anchorPairOf(name));
            }
        }
    }

    // The places where a span may sit: directly in a paragraph, or in the content of a content
    // control that itself stands directly in a paragraph. A span inside a hyperlink or a nested
    // control is not accepted.
    static bool isContainer(pugi::xml_node parent) {
        if (isWord(parent, "p")) {
            return true;
        }
        return isWord(parent, "sdtContent") && isWord(parent.parent(), "sdt") && isWord(parent.parent().parent(), "p");
    }

    // Establishes what splice relies on: one start, one end with the same id, both under one
    // parent, the end after the start. The name must be among the recorded starts, as at() throws
    // for an unknown one.
    std::pair<pugi::xml_node, pugi::xml_node> anchorPairOf(const QString& name) const {
        const auto& starts = startsByName_.at(name);
        if (starts.size() != 1) {
            throw refusal(QStringLiteral("the document has %1 \"%2\" spans").arg(starts.size()).arg(name));
        }
        const pugi::xml_node start = starts.front();
        const auto id = wordAttribute(start, "id");
        if (!id) {
            throw refusal(QStringLiteral("the \"%1\" span has no id").arg(name));
        }
        // Counts every start with this id, whatever its name. The lookup cannot miss, because this
        // start was filed under the same id.
        if (startsById_.at(*id).size() != 1) {
            throw refusal(QStringLiteral("another span in the document reuses the \"%1\" span's id").arg(name));
        }
        const auto ends = endsById_.find(*id);
        if (ends == endsById_.end() || ends->second.empty()) {
            throw refusal(QStringLiteral("the \"%1\" span never ends").arg(name));
        }
        if (ends->second.size() != 1) {
            throw refusal(QStringLiteral("the \"%1\" span ends %2 times").arg(name).arg(ends->second.size()));
        }
        const pugi::xml_node end = ends->second.front();
        const pugi::xml_node parent = start.parent();
        // splice deletes from sibling to sibling until it meets the end, so an end under another
        // parent would never be reached.
        if (parent.type() != pugi::node_element || parent != end.parent()) {
            throw refusal(QStringLiteral("the \"%1\" span starts and ends in different places").arg(name));
        }
        // From the start on to the end, once: spans hold no other span's
        // bookmarks, so their children are walked once in all (a walk that
        // meets a foreign child ends with a refusal).
        pugi::xml_node foreign;
        pugi::xml_node child = start.next_sibling();
        for (; child && child != end; child = child.next_sibling()) {
            chargeWork();
            // Only runs and hyperlinks may stand in a span; text nodes and comments between them
            // don't matter. The find is remembered and not thrown yet, so a span that has no end
            // further on is reported as such first.
            if (!foreign && child.type() == pugi::node_element && !isWord(child, "r") && !isWord(child, "hyperlink")) {
                foreign = child;
            }
        }
        // The siblings ran out without meeting the end. Both nodes have the same parent, so the
        // end must stand before the start.
        if (!child) {
            throw refusal(QStringLiteral("the \"%1\" span ends before it starts").arg(name));
        }
        if (!isContainer(parent)) {
            throw refusal(QStringLiteral("the \"%1\" span sits directly inside a <%2>, which Tressel never does")
                              .arg(name, fromXml(parent.name())));
        }
        if (foreign) {
            throw refusal(QStringLiteral("the %1 span holds a <%2>, which Tressel never puts there")
                              .arg(name, fromXml(foreign.name())));
        }
        return {start, end};
    }

    // Reads an opened section's JSON and checks its structure without touching the document. The
    // XML text in each range is not looked into here; wrapperOf does that.
    static std::vector<Range> rangesOf(const ManifestSection& section, const QByteArray& plaintext) {
        const QString& name = section.name;
        const auto json = parseJson(plaintext, limits().maxFragmentBytes);
        if (!json) {
            throw refusal(QStringLiteral("the %1 content is corrupt").arg(name));
        }
        if (!json->is_object()) {
            throw refusal(QStringLiteral("the %1 content is not section data").arg(name));
        }
        requireFormatVersion(*json, QStringLiteral("the %1 data").arg(name));
        const auto sectionValue = json->find("section");
        // The sealed data names its own section. This catches fragments that were swapped in the
        // folder: content sealed for section 3 is refused when it lies in the file of section 2.
        if (sectionValue == json->end() || !sectionValue->is_string() || jsonText(*sectionValue) != name) {
            throw refusal(QStringLiteral("content sealed for \"%1\" is filed under \"%2\"")
                              .arg(sectionValue == json->end() ? QStringLiteral("null") : jsonText(*sectionValue), name));
        }
        const auto list = json->find("ranges");
        if (list == json->end() || !list->is_array()) {
            throw refusal(QStringLiteral("the %1 data has no range list").arg(name));
        }
        std::vector<Range> ranges;
        for (size_t i = 0; i < list->size(); ++i) {
            chargeWork();
            const Json& entry = (*list)[i];
            if (!entry.is_object()) {
                throw refusal(QStringLiteral("a %1 range is not section data").arg(name));
            }
            // The bookmark must follow from the position in the list. The third range of section 4
            // has i = 2 and must name "_trSection4_2", which rules out gaps, repeats and a changed
            // order.
            const QString expected = QStringLiteral("_trSection%1_%2").arg(section.number).arg(i);
            const auto bookmarkValue = entry.find("bookmark");
            const QString bookmark = bookmarkValue == entry.end() ? QStringLiteral("null") : jsonText(*bookmarkValue);
            if (bookmarkValue == entry.end() || !bookmarkValue->is_string() || bookmark != expected) {
                throw refusal(QStringLiteral("the %1 data names \"%2\" where \"%3\" belongs").arg(name, bookmark, expected));
            }
            Range range;
            range.bookmark = bookmark;
            const auto runs = entry.find("runsXml");
            if (runs == entry.end() || !runs->is_string()) {
                throw refusal(QStringLiteral("the %1 range carries no content").arg(bookmark));
            }
            range.runsXml = jsonText(*runs);
            const auto rels = entry.find("rels");
            if (rels == entry.end() || !rels->is_array()) {
                throw refusal(QStringLiteral("the %1 range does not list its link targets").arg(bookmark));
            }
            // Ids must differ within one range only. Two ranges may use the same id, because each
            // is given fresh ids on its own.
            QSet<QString> ids;
            for (const Json& rel : *rels) {
                chargeWork();
                // The order of the tests counts: operator[] on a constant JSON object requires the
                // key to exist, so contains() has to come first.
                const bool complete = rel.is_object() && rel.contains("id") && rel["id"].is_string() &&
                                      rel.contains("target") && rel["target"].is_string();
                if (!complete) {
                    throw refusal(QStringLiteral("a link target in the %1 range is missing its id or address").arg(bookmark));
                }
                const auto mode = rel.find("targetMode");
                const QString modeText = mode == rel.end() ? QStringLiteral("null") : jsonText(*mode);
                if (mode == rel.end() || !mode->is_string() ||
                    (modeText != QLatin1String("External") && modeText != QLatin1String("Internal"))) {
                    throw refusal(QStringLiteral("a link target in the %1 range has the unknown mode \"%2\"")
                                      .arg(bookmark, modeText));
                }
                const QString id = jsonText(rel["id"]);
                if (ids.contains(id)) {
                    throw refusal(QStringLiteral("the %1 range lists the link \"%2\" more than once").arg(bookmark, id));
                }
                ids.insert(id);
                range.rels.push_back({id, jsonText(rel["target"]), modeText});
            }
            const auto labels = entry.find("sdtLabels");
            // The key has to be there even when there is nothing to restore. Null says that there
            // are no labels, while a missing key is refused.
            if (labels == entry.end()) {
                throw refusal(
                    QStringLiteral("the %1 range does not say whether it carries control labels").arg(bookmark));
            }
            if (!labels->is_null()) {
                // Exactly the two known keys must be present, which is also what makes the lookups
                // in the lambda below valid.
                if (!labels->is_object() || labels->size() != 2 || !labels->contains("alias") || !labels->contains("tag")) {
                    throw refusal(QStringLiteral("the %1 range carries control labels Tressel did not write").arg(bookmark));
                }
                auto label = [&](const char* key) -> std::optional<QString> {
                    const Json& value = (*labels)[key];
                    // Null means that the control had no such label; an empty string is kept as an
                    // empty label.
                    if (value.is_null()) {
                        return std::nullopt;
                    }
                    if (!value.is_string()) {
                        throw refusal(
                            QStringLiteral("the %1 range carries a control label that is not text").arg(bookmark));
                    }
                    return jsonText(value);
                };
                Labels parsed;
                parsed.alias = label("alias");
                parsed.tag = label("tag");
                range.labels = parsed;
            }
            ranges.push_back(std::move(range));
        }
        return ranges;
    }

    // Parses a range's content and admits just the shapes that a span may hold: runs, and
    // hyperlinks whose element children are runs. The caller gets the whole document because its
    // nodes live only as long as it does.
    static XmlDocument wrapperOf(const Range& range) {
        XmlDocument wrapper;
        try {
            chargeWork(std::uint64_t(range.runsXml.size()) / layered::openBytesPerStep + 1);
            wrapper = parseXmlPart(range.runsXml.toUtf8(), range.bookmark);
        } catch (const WorkLimitExceeded&) {
            // Must stay ahead of the general handler, which would turn the spent budget into a
            // message about corrupt content.
            throw;
        } catch (const std::exception&) {
            throw refusal(QStringLiteral("the %1 content is corrupt").arg(range.bookmark));
        }
        const pugi::xml_node root = wrapper->document_element();
        if (writtenLocal(root.name()) != "runs" || !isElementIn(root, layered::fragmentNamespace)) {
            throw refusal(QStringLiteral("the %1 content is not section data").arg(range.bookmark));
        }
        for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
            chargeWork();
            if (child.type() == pugi::node_element) {
                if (isWord(child, "r")) {
                    continue;
                }
                if (!isWord(child, "hyperlink")) {
                    throw refusal(QStringLiteral("the %1 content holds a <%2>, which Tressel never seals")
                                      .arg(range.bookmark, fromXml(child.name())));
                }
                for (pugi::xml_node inner = child.first_child(); inner; inner = inner.next_sibling()) {
                    chargeWork();
                    if (inner.type() == pugi::node_element && !isWord(inner, "r")) {
                        throw refusal(QStringLiteral("a link in the %1 content holds a <%2>, which Tressel never seals")
                                          .arg(range.bookmark, fromXml(inner.name())));
                    }
                }
            } else if (child.type() != pugi::node_pcdata || !fromXml(child.value()).trimmed().isEmpty()) {
                // White space between the elements is allowed and later dropped, since splice
                // copies elements only. Other text, and any other kind of node such as a comment,
                // is refused here.
                throw refusal(QStringLiteral("the %1 content holds stray text").arg(range.bookmark));
            }
        }
        return wrapper;
    }

    // Gives the links of a range fresh relationships in the document and rewrites their ids in the
    // wrapper. It must run before splice copies the nodes, or the copies would keep ids that mean
    // nothing, or something else, in the document.
    void importRelationships(pugi::xml_node wrapperRoot, const Range& range, FreshIds& fresh) {
        std::vector<pugi::xml_attribute> held;
        QSet<QString> heldIds;
        for (pugi::xml_node child = wrapperRoot.first_child(); child; child = child.next_sibling()) {
            if (!isWord(child, "hyperlink")) {
                continue;
            }
            for (pugi::xml_attribute attribute : child.attributes()) {
                chargeWork();
                // Compared by resolved name, so the range may bind any prefix to the relationships
                // namespace.
                const auto qname = qnameOfAttribute(child, attribute);
                if (qname && *qname == QName(ns::r, QStringLiteral("id"))) {
                    held.push_back(attribute);
                    heldIds.insert(fromXml(attribute.value()));
                }
            }
        }
        QSet<QString> carried;
        for (const Rel& rel : range.rels) {
            carried.insert(rel.id);
        }
        // The ids used and the ids carried must be the same set. Both directions are tested before
        // the first relationship is added.
        for (pugi::xml_attribute attribute : held) {
            if (!carried.contains(fromXml(attribute.value()))) {
                throw refusal(QStringLiteral("the %1 range holds a link \"%2\" whose target it does not carry")
                                  .arg(range.bookmark, fromXml(attribute.value())));
            }
        }
        for (const Rel& rel : range.rels) {
            if (!heldIds.contains(rel.id)) {
                throw refusal(QStringLiteral("the %1 range carries a target for the link \"%2\", which it does not hold")
                                  .arg(range.bookmark, rel.id));
            }
        }
        // Old ids are mapped to new ones first and applied in one go. If the range uses rId5 and
        // rId6 and the document's largest is rId5, they become rId6 and rId7; replacing them one
        // after the other could turn the first into rId7 as well.
        QHash<QString, QString> renamed;
        pugi::xml_node root = relationships_->document_element();
        for (const Rel& rel : range.rels) {
            chargeWork();
            const QString id = fresh.next();
            pugi::xml_node element = root.append_child("Relationship");
            element.append_attribute("Id").set_value(toXml(id).constData());
            element.append_attribute("Type").set_value(toXml(reltype::hyperlink).constData());
            element.append_attribute("Target").set_value(toXml(rel.target).constData());
            // Internal is the default of the package format, so the attribute is written for
            // external targets only.
            if (rel.targetMode == QLatin1String("External")) {
                element.append_attribute("TargetMode").set_value("External");
            }
            renamed.insert(rel.id, id);
        }
        for (pugi::xml_attribute attribute : held) {
            // Two links that shared an old id share the new one too.
            attribute.set_value(toXml(renamed.value(fromXml(attribute.value()))).constData());
        }
    }

    // Replaces one span, bookmarks included, by the content of its range. The new nodes go in
    // before the old ones are removed, because the start bookmark marks the place.
    void splice(const Range& range, FreshIds& fresh) {
        const auto pair = pairs_.find(range.bookmark);
        if (pair == pairs_.end()) {
            throw refusal(QStringLiteral("the document has no \"%1\" span").arg(range.bookmark));
        }
        const auto [start, end] = *pair;
        // The two nodes were copied out first. Erasing the entry means that a span is used once
        // and that no handle to the nodes deleted below stays behind in pairs_.
        pairs_.erase(pair);
        const XmlDocument wrapper = wrapperOf(range);
        const pugi::xml_node wrapperRoot = wrapper->document_element();
        importRelationships(wrapperRoot, range, fresh);
        pugi::xml_node parent = start.parent();
        // The namespaces in force where the copies will stand, taken once for the whole range
        // because all copies get the same parent.
        const NamespaceBindings destination = inScopeBindings(parent);
        const std::string_view wrapperPrefix = writtenPrefix(wrapperRoot.name());
        for (pugi::xml_node child = wrapperRoot.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element) {
                continue;
            }
            chargeWork();
            // Each copy lands directly before the start bookmark and so after the copy made before
            // it, which keeps the order of the range.
            pugi::xml_node copy = parent.insert_copy_before(child, start);
            // Prefixes declared on the wrapper's root would be lost when its children are copied
            // alone, so each copy is given the ones it may need.
            for (pugi::xml_attribute declaration : wrapperRoot.attributes()) {
                chargeWork();
                if (!isNamespaceDeclaration(declaration)) {
                    continue;
                }
                const QString name = fromXml(declaration.name());
                const NamespaceBindings::Key prefix =
                    name == QLatin1String("xmlns") ? NamespaceBindings::Key() : NamespaceBindings::Key(declaredPrefix(declaration));
                const QString uri = fromXml(declaration.value());
                // The prefix of the wrapper element itself is left out. A missing prefix stands
                // for the default namespace, which is why an unprefixed wrapper matches the empty
                // key.
                const bool ownPrefix = wrapperPrefix.empty() ? !prefix
                                                             : prefix && *prefix == QString::fromUtf8(wrapperPrefix.data(), qsizetype(wrapperPrefix.size()));
                // Nothing is added when the destination already binds the prefix to the same URI,
                // or when the copy declares it itself, since that inner declaration wins and a
                // repeated attribute would be malformed XML. A prefix the destination binds
                // differently is declared anew on the copy.
                if (ownPrefix || destination.value(prefix) == uri || copy.attribute(declaration.name())) {
                    continue;
                }
                copy.append_attribute(declaration.name()).set_value(declaration.value());
            }
        }
        for (pugi::xml_node node = start; node;) {
            chargeWork();
            // The sibling is fetched and the end is recognised before the removal, because a
            // removed node can no longer be asked. The loop counts on the end being a later
            // sibling of the start.
            const pugi::xml_node next = node.next_sibling();
            const bool last = node == end;
            parent.remove_child(node);
            if (last) {
                break;
            }
            node = next;
        }
        if (range.labels) {
            restoreLabels(parent, *range.labels, range);
        }
    }

    // Puts the alias and tag back on the nearest content control around a span. Labels that sit
    // under no control are a refusal.
    void restoreLabels(pugi::xml_node parent, const Labels& labels, const Range& range) {
        pugi::xml_node control;
        for (pugi::xml_node node = parent; node && node.type() == pugi::node_element; node = node.parent()) {
            chargeWork();
            if (isWord(node, "sdt")) {
                control = node;
                break;
            }
        }
        if (!control) {
            throw refusal(QStringLiteral("the %1 range carries control labels but sits under no content control")
                              .arg(range.bookmark));
        }
        // Several spans may lie under one control, and each carries the labels. Equal ones are
        // simply written again; different ones are refused, since otherwise the last span would
        // win.
        const auto earlier = labelled_.find(control.internal_object());
        if (earlier != labelled_.end() && !earlier->second.agreesWith(labels)) {
            throw refusal(QStringLiteral("two spans under one content control carry different labels (%1 and %2)")
                              .arg(earlier->second.text(), labels.text()));
        }
        labelled_[control.internal_object()] = labels;
        pugi::xml_node properties;
        for (pugi::xml_node child = control.first_child(); child; child = child.next_sibling()) {
            chargeWork();
            if (isWord(child, "sdtPr")) {
                properties = child;
                break;
            }
        }
        if (!properties) {
            // Without properties an empty element is made as the control's first child, ahead of
            // its content, where the format expects it.
            properties = wordElement(control, "sdtPr", std::nullopt, control, control.first_child());
        }
        for (pugi::xml_node child = properties.first_child(); child;) {
            chargeWork();
            const pugi::xml_node next = child.next_sibling();
            // Old labels go even when the range has none to replace them, so absent labels end as
            // absent elements.
            if (isWord(child, "alias") || isWord(child, "tag")) {
                properties.remove_child(child);
            }
            child = next;
        }
        pugi::xml_node before;
        for (pugi::xml_node child = properties.first_child(); child; child = child.next_sibling()) {
            chargeWork();
            // The labels go before the first property that is not the run properties. With rPr and
            // id present the result is rPr, alias, tag, id; with rPr alone nothing is found and
            // they are appended.
            if (child.type() == pugi::node_element && !isWord(child, "rPr")) {
                before = child;
                break;
            }
        }
        if (labels.alias) {
            wordElement(control, "alias", labels.alias, properties, before);
        }
        if (labels.tag) {
            // Uses the same insertion point as the alias, so the tag comes directly after it.
            wordElement(control, "tag", labels.tag, properties, before);
        }
    }

    // A new main-namespace element spelled for the scope of `anchor`,
    // inserted into `parent` before `before` (at the end when empty).
    static pugi::xml_node wordElement(pugi::xml_node anchor, const char* local, const std::optional<QString>& value,
                                      pugi::xml_node parent, pugi::xml_node before) {
        // The names are spelled with the prefixes in force at the anchor, as the document need not
        // use "w". Without any binding no valid name can be written.
        const auto prefixes = WordPrefixes::resolve(anchor);
        if (!prefixes) {
            throw refusal(QStringLiteral("the document does not bind the WordprocessingML namespace"));
        }
        // No element prefix means that the main namespace is the default one here, and the bare
        // local name is right.
        const QByteArray name =
            toXml(prefixes->elementPrefix ? *prefixes->elementPrefix + QLatin1Char(':') + QLatin1String(local)
                                          : QString::fromLatin1(local));
        pugi::xml_node element = before ? parent.insert_child_before(name.constData(), before)
                                        : parent.append_child(name.constData());
        if (value) {
            // The default namespace does not reach attributes, so the value needs a prefix even
            // where elements have none. If the scope offers none, the new element declares one for
            // itself.
            if (prefixes->declaresAttributePrefix) {
                element.append_attribute(toXml(QStringLiteral("xmlns:") + prefixes->attributePrefix).constData())
                    .set_value(toXml(ns::w).constData());
            }
            element.append_attribute(toXml(prefixes->attributePrefix + QStringLiteral(":val")).constData())
                .set_value(toXml(*value).constData());
        }
        return element;
    }

    // Writes all entries in their old order and under their stored names; only the main document
    // and its relationships are serialized anew from the trees.
    QByteArray repack() const {
        std::vector<ZipWriteEntry> entries;
        for (std::size_t i = 0; i < inner_.size(); ++i) {
            const ZipEntry& entry = inner_[i];
            if (entry.name == QLatin1String("word/document.xml")) {
                entries.push_back({entry.storedName, serialized(*document_), false});
            } else if (entry.name == QLatin1String("word/_rels/document.xml.rels")) {
                entries.push_back({entry.storedName, serialized(*relationships_), false});
            } else if (const auto stored = storedForms_.find(i); stored != storedForms_.end()) {
                // Has to be asked before the last branch: decodeInner emptied these entries, and
                // that branch would write them without content.
                entries.push_back({entry.storedName, QByteArray(), false, 0, stored->second});
            } else {
                entries.push_back({entry.storedName, entry.bytes, false});
            }
        }
        QByteArray bytes = writeZipEntries(entries);
        if (bytes.isEmpty()) {
            throw refusal(QStringLiteral("the restored document could not be repackaged"));
        }
        return bytes;
    }

    const Decrypter& decrypter_;
    const QStringList& keys_;
    QString dir_;
    QByteArray innerArchive_;  // the redacted copy as read: its binary parts' stored forms share it
    std::map<std::size_t, ZipStoredForm> storedForms_;  // by entry
    std::vector<ZipEntry> inner_;
    // Owns the tree that the node handles below point into, so it must not be reparsed or replaced
    // while they are in use.
    XmlDocument document_;
    XmlDocument relationships_;
    std::unordered_map<QString, std::vector<pugi::xml_node>> startsByName_;
    std::unordered_map<QString, std::vector<pugi::xml_node>> startsById_;
    std::unordered_map<QString, std::vector<pugi::xml_node>> endsById_;
    // Spans not yet spliced, by bookmark name; splice takes each one out as it uses it.
    QHash<QString, std::pair<pugi::xml_node, pugi::xml_node>> pairs_;
    // The labels already written, by the control's node in the tree, so that a second span under
    // the same control can be compared.
    std::unordered_map<pugi::xml_node_struct*, Labels> labelled_;
};

}  // namespace

QString DocxRestoreCount::summary() const {
    // Must come first, because 0 of 0 would also pass the next test and read as a full restore.
    if (total == 0) {
        return QStringLiteral("This document has no redacted sections.");
    }
    if (restored == total) {
        return total == 1 ? QStringLiteral("Restored the 1 redacted section.")
                          : QStringLiteral("Restored all %1 redacted sections.").arg(total);
    }
    // Some but not all, for example "Restored 2 of 3". What remains after this is none restored,
    // with a wording of its own for a single section.
    if (restored > 0) {
        return QStringLiteral("Restored %1 of %2 redacted sections; the rest stay redacted.").arg(restored).arg(total);
    }
    return total == 1 ? QStringLiteral("The 1 redacted section stays redacted.")
                      : QStringLiteral("All %1 redacted sections stay redacted.").arg(total);
}

// Does the whole opening on the calling thread and blocks it. Refusals and a spent work budget
// leave as exceptions.
DocxRestoreCount WordDecrypter::unbakeLayeredDocxNow(const QStringList& keys, const QString& outputPath,
                                                     const QString& packageDir) const {
    // The steps charged throughout the opening count against this one budget, whatever the number
    // of sections.
    auto [bytes, count] = meteredWork("layered Word open", limits().openSteps,
                                      [&] { return Unbake(*this, keys, packageDir).run(); });
    // Reached only when the complete result is in memory, so a refusal during the opening leaves
    // the output path untouched.
    writeFileThroughPartial(outputPath, bytes);
    tressel::log().i(QStringLiteral("=== docx layered unbake complete: %1 ===").arg(outputPath));
    return count;
}

// The parameters are taken by value because a coroutine outlives the call that starts it, and
// references could dangle once it is suspended.
QCoro::Task<QString> WordDecrypter::unbakeLayeredDocx(QStringList keys,
                                                      std::function<void(DocxRestoreCount)> onRestored,
                                                      QString outputPath, QString packageDir) const {
    // The task owns copies of all it needs and makes a decrypter of its own, so the background
    // work does not touch this object.
    auto work = [keys, outputPath, packageDir]() {
        return WordDecrypter().unbakeLayeredDocxNow(keys, outputPath, packageDir);
    };
    const DocxRestoreCount count = co_await runInBackground(std::move(work));
    // The callback is optional. It is called after the file has been written, and not at all when
    // the work ends with an exception.
    if (onRestored) {
        onRestored(count);
    }
    co_return outputPath;
}

}  // namespace tressel
