#include "word/word_package.h"

#include "office/office_namespaces.h"
#include "word/admission/word_fields_xml.h"
#include "word/docx_duzi_exception.h"
#include "word/word_part_names.h"
#include "word/word_xml_part.h"

#include <QSet>

#include "foundation/refusal_lines.h"
#include "foundation/work_meter.h"

#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <vector>

namespace tressel {

namespace {

const QString kContentTypes = QStringLiteral("[Content_Types].xml");
const QString kPackageRels = QStringLiteral("_rels/.rels");
const QString kDocumentPart = QStringLiteral("word/document.xml");

[[noreturn]] void refuse(const QString& detail) {
    throw invalidDocx(detail);
}

// A name is unsafe when it begins with "/" or has an empty, "." or ".." segment.
bool isUnsafeEntryName(const QString& name) {
    if (name.startsWith(QLatin1Char('/'))) {
        return true;
    }
    const QStringList segments = name.split(QLatin1Char('/'));
    for (const QString& segment : segments) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..")) {
            return true;
        }
    }
    return false;
}

std::vector<pugi::xml_node> officeDocumentRelationships(const pugi::xml_document& rels) {
    std::vector<pugi::xml_node> found;
    std::vector<pugi::xml_node> stack;
    const pugi::xml_node root = rels.document_element();
    for (pugi::xml_node c = root.last_child(); c; c = c.previous_sibling()) {
        if (c.type() == pugi::node_element) {
            stack.push_back(c);
        }
    }
    while (!stack.empty()) {
        const pugi::xml_node e = stack.back();
        stack.pop_back();
        if (wordxml::isElement(e, ns::packageRelationships, "Relationship") &&
            wordxml::plainAttribute(e, "Type") == reltype::officeDocument) {
            found.push_back(e);
        }
        for (pugi::xml_node c = e.last_child(); c; c = c.previous_sibling()) {
            if (c.type() == pugi::node_element) {
                stack.push_back(c);
            }
        }
    }
    return found;
}

void resolveDocumentPart(const QHash<QString, QByteArray>& parts) {
    if (!parts.contains(kPackageRels)) {
        refuse(QStringLiteral("missing part: _rels/.rels"));
    }
    const XmlDocument rels = parseXmlBytes(parts.value(kPackageRels), kPackageRels);
    const std::vector<pugi::xml_node> found = officeDocumentRelationships(*rels);
    if (found.size() != 1) {
        refuse(QStringLiteral("expected exactly one officeDocument relationship in _rels/.rels, found %1")
                   .arg(found.size()));
    }
    const pugi::xml_node relationship = found.front();
    if (wordxml::plainAttribute(relationship, "TargetMode") == QLatin1String("External")) {
        refuse(QStringLiteral("the officeDocument relationship is External — the document part is not inside this "
                              "file"));
    }
    const std::optional<QString> target = wordxml::plainAttribute(relationship, "Target");
    if (!target) {
        refuse(QStringLiteral("the officeDocument relationship has no Target"));
    }
    if (WordPackage::resolveOpcTarget(*target) != kDocumentPart) {
        refuse(QStringLiteral("non-canonical document part: %1 — Tressel redacts documents whose main part is "
                              "word/document.xml")
                   .arg(*target));
    }
}

XmlDocument parseDocument(const QByteArray& bytes) {
    XmlDocument document = parseXmlBytes(bytes, kDocumentPart);
    const pugi::xml_node root = document->document_element();
    if (!isWordElement(root, QStringLiteral("document"))) {
        refuse(QStringLiteral("word/document.xml: the root element is not `w:document` in the WordprocessingML main "
                              "namespace"));
    }
    bool hasBody = false;
    for (pugi::xml_node c = root.first_child(); c && !hasBody; c = c.next_sibling()) {
        hasBody = isWordElement(c, QStringLiteral("body"));
    }
    if (!hasBody) {
        refuse(QStringLiteral("word/document.xml: `w:document` has no `w:body` child"));
    }
    return document;
}

}  // namespace

std::optional<QString> WordPackage::resolveOpcTarget(const QString& target) {
    return tressel::resolveOpcTarget(QString(), target);
}

// The archive a package was read from, kept for its binary parts: they are
// inflated only when asked for (`findPartBytes` keeps them).
struct WordPackage::Archive {
    QByteArray bytes;  // empty for a package read from a file
    std::unique_ptr<ZipArchiveReader> reader;
    qint64 maxBinaryPartBytes = 0;
    std::mutex mutex;
    std::map<QString, QByteArray> inflated;  // node-based: what it hands out stays put
};

struct WordPackage::WrittenOnRequest {
    std::mutex mutex;
    std::optional<QByteArray> bytes;
    std::optional<qint64> size;  // measured without writing
};

struct WordPackage::MainDocumentWrite {
    std::future<QByteArray> writing;
    std::once_flag joined;
    QByteArray bytes;
    std::exception_ptr failure;
};

WordPackage::~WordPackage() {
    waitForMainDocumentWrite();
}

WordPackage& WordPackage::operator=(WordPackage&& other) noexcept {
    if (this != &other) {
        waitForMainDocumentWrite();  // before the tree it reads is replaced
        partNames_ = std::move(other.partNames_);
        parts_ = std::move(other.parts_);
        binary_ = std::move(other.binary_);
        archive_ = std::move(other.archive_);
        meter_ = std::move(other.meter_);
        mainBytes_ = std::move(other.mainBytes_);
        mainWrite_ = std::move(other.mainWrite_);
        document_ = std::move(other.document_);
        stripReport_ = std::move(other.stripReport_);
    }
    return *this;
}

void WordPackage::waitForMainDocumentWrite() noexcept {
    if (mainWrite_ && mainWrite_->writing.valid()) {
        mainWrite_->writing.wait();
    }
}

void WordPackage::joinMainDocumentWrite() const {
    if (!mainWrite_) {
        return;
    }
    std::call_once(mainWrite_->joined, [this] {
        try {
            mainWrite_->bytes = mainWrite_->writing.get();
        } catch (...) {
            mainWrite_->failure = std::current_exception();
            return;
        }
        // The report as a package whose main document was written at once
        // has it.
        stripReport_.rewrittenParts.insert(kDocumentPart, mainWrite_->bytes);
        stripReport_.unwrittenMainDocument.reset();
    });
    if (mainWrite_->failure) {
        std::rethrow_exception(mainWrite_->failure);
    }
}

const StripReport& WordPackage::stripReport() const {
    joinMainDocumentWrite();
    return stripReport_;
}

XmlDocument WordPackage::takeDocument() {
    joinMainDocumentWrite();
    return std::move(document_);
}

bool isBinaryPartName(const QString& name) {
    return !name.endsWith(QLatin1String(".xml"), Qt::CaseInsensitive) &&
           !name.endsWith(QLatin1String(".rels"), Qt::CaseInsensitive);
}

namespace {

// The size of something over its cap, as readable as the cap: "more than"
// the cap when the two would read alike (or the size is not known).
QString sizePast(std::int64_t size, std::int64_t cap) {
    const QString said = readableSize(size);
    return size > cap && said != readableSize(cap) ? said : QStringLiteral("more than ") + readableSize(cap);
}

const QString kPictureRemedy = QStringLiteral(
    "make the pictures smaller (in Word: Picture Format > Compress Pictures), or seal the whole file");

const std::vector<ZipEntryInfo> kNoEntries;

// A cap of the archive read, said as sizes (what the document holds, as far
// as the archive's listing is known, and the cap), or a malformed archive.
[[noreturn]] void refuseZip(const ZipArchiveError& e, const std::vector<ZipEntryInfo>* infos = nullptr) {
    switch (e.reason()) {
    case ZipArchiveError::Reason::TooManyEntries:
        throw tooLargeDocx(QStringLiteral("the document holds %1 parts; Tressel reads at most %2 (remove what the "
                                          "document does not need, or seal the whole file)")
                               .arg(readableCount(e.count()), readableCount(e.cap())));
    case ZipArchiveError::Reason::EntryTooLarge: {
        std::int64_t size = 0;
        for (const ZipEntryInfo& info : infos ? *infos : kNoEntries) {
            if (info.storedName == e.entry()) {
                size = std::max(size, info.declaredSize);
            }
        }
        const QString name = quotedInput(QString(e.entry()).replace(QLatin1Char('\\'), QLatin1Char('/')));
        throw tooLargeDocx(QStringLiteral("the part %1 inflates to %2; Tressel reads at most %3 of one part (remove "
                                          "what the document does not need, or seal the whole file)")
                               .arg(name, sizePast(size, e.cap()), readableSize(e.cap())));
    }
    case ZipArchiveError::Reason::TooLargeInAll: {
        std::int64_t total = 0;
        for (const ZipEntryInfo& info : infos ? *infos : kNoEntries) {
            if (info.kind == ZipEntryInfo::Kind::File && !isBinaryPartName(info.storedName)) {
                total += std::max<std::int64_t>(info.declaredSize, 0);
            }
        }
        throw tooLargeDocx(QStringLiteral("the XML parts of the document inflate to %1; Tressel reads at most %2 of "
                                          "them (split the document into smaller ones, or seal the whole file)")
                               .arg(sizePast(total, e.cap()), readableSize(e.cap())));
    }
    case ZipArchiveError::Reason::Malformed:
        break;
    }
    refuse(malformedZipLine(e.fact()));
}

}  // namespace

QByteArray WordPackage::partBytes(const QString& name) const {
    if (const auto binary = binary_.constFind(name); binary != binary_.constEnd()) {
        try {
            return archive_->reader->readOutsideTotal(*binary, archive_->maxBinaryPartBytes);
        } catch (const ZipArchiveError& e) {
            refuseZip(e);
        }
    }
    const QByteArray* found = findPartBytes(name);
    if (!found) {
        refuse(QStringLiteral("missing part: %1").arg(name));
    }
    QByteArray copy = *found;
    copy.detach();
    return copy;
}

qint64 WordPackage::mainDocumentSize() const {
    if (mainWrite_) {
        joinMainDocumentWrite();
        return mainWrite_->bytes.size();
    }
    if (mainBytes_) {
        const std::lock_guard lock(mainBytes_->mutex);
        if (mainBytes_->bytes) {
            return mainBytes_->bytes->size();
        }
        if (!mainBytes_->size) {
            if (!document_) {
                throw std::logic_error("the main document's size was asked for after its tree was taken");
            }
            mainBytes_->size = serializedXmlPartSize(*document_);
        }
        return *mainBytes_->size;
    }
    const auto it = parts_.constFind(kDocumentPart);
    return it == parts_.constEnd() ? 0 : it->size();
}

const QByteArray* WordPackage::findPartBytes(const QString& name) const {
    if (mainWrite_ && name == kDocumentPart) {
        joinMainDocumentWrite();
        return &mainWrite_->bytes;
    }
    if (mainBytes_ && name == kDocumentPart) {
        const std::lock_guard lock(mainBytes_->mutex);
        if (!mainBytes_->bytes) {
            if (!document_) {
                throw std::logic_error("the main document's bytes were asked for after its tree was taken");
            }
            mainBytes_->bytes = serializeXmlPart(*document_);
        }
        return &*mainBytes_->bytes;
    }
    if (const auto binary = binary_.constFind(name); binary != binary_.constEnd()) {
        const std::lock_guard lock(archive_->mutex);
        auto found = archive_->inflated.find(name);
        if (found == archive_->inflated.end()) {
            try {
                found = archive_->inflated
                            .emplace(name, archive_->reader->readOutsideTotal(*binary, archive_->maxBinaryPartBytes))
                            .first;
            } catch (const ZipArchiveError& e) {
                refuseZip(e);
            }
        }
        return &found->second;
    }
    const auto it = parts_.constFind(name);
    return it == parts_.constEnd() ? nullptr : &*it;
}

std::optional<ZipStoredForm> WordPackage::storedPart(const QString& name) const {
    const auto binary = binary_.constFind(name);
    if (binary == binary_.constEnd()) {
        return std::nullopt;
    }
    return archive_->reader->storedForm(*binary);
}

WordPackage WordPackage::parse(const QByteArray& bytes, const DocxReadLimits& limits,
                               MainDocumentBytes mainDocument) {
    return parseFrom(Source{&bytes, {}}, limits, mainDocument);
}

WordPackage WordPackage::parseFile(const QString& path, const DocxReadLimits& limits,
                                   MainDocumentBytes mainDocument) {
    return parseFrom(Source{nullptr, path}, limits, mainDocument);
}

WordPackage WordPackage::parseFrom(const Source& source, const DocxReadLimits& limits,
                                   MainDocumentBytes mainDocument) {
    // One meter for the whole admission: the package read here and the
    // preflight after it (`runPreflight` charges the package's meter).
    auto meter = std::make_shared<WorkMeter>(kWordAdmissionWork, "Word admission");
    std::optional<WorkMeter::Use> use;
    if (!WorkMeter::current()) {
        use.emplace(*meter);
    }
    try {
        WordPackage package = read(source, limits, mainDocument);
        package.meter_ = std::move(meter);
        return package;
    } catch (const WorkLimitExceeded& e) {
        // Only the admission's own meter ends here as the admission's
        // refusal; the meter of an operation that reads a package as one of
        // its steps (a seal, its read-back) ends that operation in its words.
        if (!admissionMeterSpent(*meter)) {
            throw;
        }
        throw DocxDuziException(docx::unsupportedFeature, QString::fromUtf8(e.what()), {});
    }
}

namespace {

// The binary parts' caps, said with their sizes before anything is inflated.
void checkBinaryPartSizes(const std::vector<ZipEntryInfo>& infos, const std::vector<ZipEntryInfo::Kind>& kinds,
                          const QStringList& storedNames, const DocxReadLimits& limits) {
    qint64 binaryBytes = 0;
    for (std::size_t i = 0; i < infos.size(); ++i) {
        if (kinds[i] != ZipEntryInfo::Kind::File || !isBinaryPartName(storedNames[qsizetype(i)])) {
            continue;
        }
        const qint64 declared = std::max<qint64>(infos[i].declaredSize, 0);
        if (declared > limits.maxBinaryPartBytes) {
            throw tooLargeDocx(QStringLiteral("the picture or other binary part %1 inflates to %2; Tressel reads at "
                                              "most %3 of one (%4)")
                                   .arg(quotedInput(storedNames[qsizetype(i)]), sizePast(declared, limits.maxBinaryPartBytes),
                                        readableSize(limits.maxBinaryPartBytes), kPictureRemedy));
        }
        binaryBytes += declared;
    }
    if (binaryBytes > limits.maxBinaryBytes) {
        throw tooLargeDocx(QStringLiteral("the pictures and other binary parts of the document inflate to %1; Tressel "
                                          "reads at most %2 of them (%3)")
                               .arg(sizePast(binaryBytes, limits.maxBinaryBytes), readableSize(limits.maxBinaryBytes),
                                    kPictureRemedy));
    }
}

// Refuses two entries of one name (as read, with a backslash made "/").
void refuseDuplicateNames(const QStringList& storedNames) {
    QSet<QString> seen;
    for (const QString& name : storedNames) {
        if (seen.contains(name)) {
            refuse(QStringLiteral("duplicate zip entry name: %1").arg(quotedInput(name)));
        }
        seen.insert(name);
    }
}

// The names of the package's files; refuses links, unsafe names and
// entries that are neither files nor folders. Each binary part is made
// present in `parts` for the strip, which never reads one.
QStringList partNamesChecked(const std::vector<ZipEntryInfo::Kind>& kinds, const QStringList& storedNames,
                             const QHash<QString, std::size_t>& binary, QHash<QString, QByteArray>& parts) {
    QStringList names;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const QString& name = storedNames[qsizetype(i)];
        switch (kinds[i]) {
        case ZipEntry::Kind::Symlink:
            refuse(QStringLiteral("zip entry is a symbolic link: %1").arg(quotedInput(name)));
        case ZipEntry::Kind::File:
            if (isUnsafeEntryName(name)) {
                refuse(QStringLiteral("unsafe zip entry name: %1").arg(quotedInput(name)));
            }
            names.append(name);
            if (binary.contains(name)) {
                parts.insert(name, QByteArray());  // present for the strip, which never reads a binary part
            }
            break;
        case ZipEntry::Kind::Other:
            if (!name.endsWith(QLatin1Char('/'))) {
                refuse(QStringLiteral("zip entry is not a regular file: %1").arg(quotedInput(name)));
            }
            break;
        }
    }
    return names;
}

// Refuses a package without its content types or main document, or whose
// main document is larger than Tressel reads (the main part resolved first).
void checkRequiredParts(QHash<QString, QByteArray>& parts, const DocxReadLimits& limits) {
    if (!parts.contains(kContentTypes)) {
        refuse(QStringLiteral("missing part: [Content_Types].xml"));
    }
    resolveDocumentPart(parts);
    if (!parts.contains(kDocumentPart)) {
        refuse(QStringLiteral("missing part: word/document.xml"));
    }
    if (parts.value(kDocumentPart).size() > limits.maxMainDocumentBytes) {
        throw tooLargeDocx(QStringLiteral("the main document (word/document.xml) inflates to %1; Tressel reads at most "
                                          "%2 of it (split the document into smaller ones, or seal the whole file)")
                               .arg(sizePast(parts.value(kDocumentPart).size(), limits.maxMainDocumentBytes),
                                    readableSize(limits.maxMainDocumentBytes)));
    }
}

}  // namespace

WordPackage WordPackage::read(const Source& source, const DocxReadLimits& limits,
                              MainDocumentBytes mainDocument) {
    auto archive = std::make_shared<Archive>();
    archive->maxBinaryPartBytes = limits.maxBinaryPartBytes;
    QStringList storedNames;
    std::vector<ZipEntryInfo::Kind> kinds;
    try {
        if (source.bytes) {
            archive->bytes = *source.bytes;
            archive->reader = std::make_unique<ZipArchiveReader>(archive->bytes, limits.zip);
        } else {
            archive->reader = std::make_unique<ZipArchiveReader>(source.path, limits.zip);
        }
        for (const ZipEntryInfo& info : archive->reader->entries()) {
            storedNames.append(QString(info.storedName).replace(QLatin1Char('\\'), QLatin1Char('/')));
            kinds.push_back(info.kind);
        }
    } catch (const ZipArchiveError& e) {
        refuseZip(e);
    }

    // Every entry is checked against its CRC-32 before anything else. XML
    // parts are inflated and held; binary parts (pictures and the like) are
    // inflated through a small window and kept as stored, under caps of
    // their own, and never counted against the XML parts' caps.
    QHash<QString, QByteArray> parts;
    QHash<QString, std::size_t> binary;
    const std::vector<ZipEntryInfo>& infos = archive->reader->entries();
    checkBinaryPartSizes(infos, kinds, storedNames, limits);
    for (std::size_t i = 0; i < infos.size(); ++i) {
        const QString& name = storedNames[qsizetype(i)];
        try {
            if (kinds[i] == ZipEntryInfo::Kind::File && isBinaryPartName(name)) {
                archive->reader->verify(i);
                if (!binary.contains(name)) {
                    binary.insert(name, i);
                }
            } else {
                QByteArray read = archive->reader->read(i);
                if (kinds[i] == ZipEntryInfo::Kind::File && !parts.contains(name)) {
                    parts.insert(name, std::move(read));
                }
            }
        } catch (const ZipArchiveError& e) {
            refuseZip(e, &infos);
        }
    }

    // Names are compared as read; two entries that only differ in "\" and "/"
    // would land on one part name, so they count as duplicates too.
    refuseDuplicateNames(storedNames);
    chargeWork(std::uint64_t(storedNames.size()));

    WordPackage package;
    QStringList names = partNamesChecked(kinds, storedNames, binary, parts);

    checkRequiredParts(parts, limits);
    // What the strip may learn from the main document's bytes is looked for
    // beside its parse (the look charges no work and cannot fail).
    const QByteArray mainBytes = parts.value(kDocumentPart);
    auto facts = std::async(std::launch::async, [&mainBytes] { return mainDocumentByteFacts(mainBytes); });
    XmlDocument document = [&] {
        try {
            return parseDocument(mainBytes);
        } catch (...) {
            facts.wait();
            throw;
        }
    }();

    // The strip leaves a changed main document unwritten either way: when
    // it is to be written at once, that goes beside the caller's next step.
    StripReport report = stripCarriers(*document, names, parts, StripWrites::AllButMainDocument, facts.get());
    if (report.excludedParts.contains(kDocumentPart)) {
        refuse(QStringLiteral("the strip pass excluded the main document part word/document.xml"));
    }
    const QSet<QString> excluded(report.excludedParts.begin(), report.excludedParts.end());
    for (const QString& name : excluded) {
        parts.remove(name);
        binary.remove(name);
    }
    for (auto it = binary.constBegin(); it != binary.constEnd(); ++it) {
        parts.remove(it.key());
    }
    names.removeIf([&excluded](const QString& name) { return excluded.contains(name); });
    for (auto it = report.rewrittenParts.constBegin(); it != report.rewrittenParts.constEnd(); ++it) {
        parts.insert(it.key(), it.value());
        binary.remove(it.key());
    }

    const bool writeBeside = report.unwrittenMainDocument && mainDocument == MainDocumentBytes::Written;
    if (report.unwrittenMainDocument) {
        // The bytes it was read from are no longer the main document's.
        parts.remove(kDocumentPart);
        if (!writeBeside) {
            package.mainBytes_ = std::make_shared<WrittenOnRequest>();
        }
    }
    package.partNames_ = std::move(names);
    package.parts_ = std::move(parts);
    package.binary_ = std::move(binary);
    package.archive_ = std::move(archive);
    package.document_ = std::move(document);
    package.stripReport_ = std::move(report);
    if (writeBeside) {
        // Nothing is refused past this point; the write only reads the tree
        // (which stays where it is while the package moves) and is waited
        // for before the tree is handed over or freed.
        auto write = std::make_shared<MainDocumentWrite>();
        const pugi::xml_document* tree = package.document_.get();
        write->writing = std::async(std::launch::async, [tree] { return writeStrippedStory(*tree); });
        package.mainWrite_ = std::move(write);
    }
    return package;
}

}  // namespace tressel
