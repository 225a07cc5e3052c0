#include "word/admission/word_preflight.h"

#include "foundation/work_meter.h"

#include "word/word_xml_part.h"
#include "word/admission/word_fields.h"
#include "word/admission/word_metadata.h"
#include "word/admission/word_notes.h"
#include "word/admission/word_offender_lines.h"
#include "word/admission/word_part_inventory.h"
#include "word/admission/word_schema_walk.h"
#include "word/docx_duzi_exception.h"
#include "word/word_part_names.h"

#include <QHash>
#include <QSet>

#include <list>

#include <cstring>
#include <vector>

namespace tressel {

namespace {

const QString kDocumentPart = QStringLiteral("word/document.xml");
const QString kDocumentRels = QStringLiteral("word/_rels/document.xml.rels");

// A part read once for the checks that need its parsed form: the document,
// or the reader's detail lines when it could not be read.
struct ReadPart {
    std::shared_ptr<pugi::xml_document> document;
    QStringList failure;
};

class PreflightRun {
public:
    explicit PreflightRun(const WordPackage& package)
        : package_(package), partNames_(package.partNames()), held_(partNames_.begin(), partNames_.end()) {}

    PreflightReport run();

private:
    // Reads a part with the shared part reader; the reader's lines go to
    // the offender list each time the part is asked for.
    const ReadPart& read(const QString& name) {
        auto it = readParts_.find(name);
        if (it == readParts_.end()) {
            ReadPart part;
            try {
                part.document = std::shared_ptr<pugi::xml_document>(parseXmlBytes(package_.partBytes(name), name));
            } catch (const DocxDuziException& refusal) {
                part.failure = refusal.details();
            }
            it = readParts_.insert(name, part);
        }
        offenders_.append(it->failure);
        return *it;
    }

    void readRelationshipsParts();
    void walkStories();
    void checkFields();
    void checkMetadata();
    void checkInertNodes();

    const WordPackage& package_;
    const QStringList partNames_;
    const QSet<QString> held_;
    OffenderLines offenders_;
    // Each schema walk writes into a list of its own (it keeps the list while
    // it lives), passed on to the offender lines when the walk is done.
    std::list<QStringList> walkLines_;
    QHash<QString, ReadPart> readParts_;
    RelsParts rels_;
    QStringList storyParts_;
    QList<SingletonPart> singletons_;
    QList<StoryDocument> storyDocuments_;
    std::vector<std::unique_ptr<SchemaWalk>> walks_;
    QList<WalkedDocument> walkedDocuments_;
    QStringList admitted_;
};

void PreflightRun::readRelationshipsParts() {
    for (const QString& name : partNames_) {
        if (!name.endsWith(QLatin1String(".rels"))) {
            continue;
        }
        QByteArray bytes;
        try {
            bytes = package_.partBytes(name);
        } catch (const DocxDuziException& refusal) {
            offenders_.append(refusal.details());
            continue;
        }
        QStringList lines;
        std::optional<RelsPart> part = readRelsPart(bytes, name, lines);
        offenders_.append(lines);
        if (part) {
            rels_.insert(name, std::move(*part));
        }
    }
}

void PreflightRun::walkStories() {
    for (const QString& name : storyParts_) {
        const ReadPart& part = read(name);
        if (part.document) {
            storyDocuments_.append({name, part.document});
        }
    }
    QStringList order;
    if (!held_.contains(kDocumentPart)) {
        order.append(kDocumentPart);
    }
    for (const QString& name : partNames_) {
        if (name == kDocumentPart) {
            order.append(name);
            continue;
        }
        for (const StoryDocument& story : storyDocuments_) {
            if (story.partName == name) {
                order.append(name);
            }
        }
    }
    for (const QString& name : order) {
        const pugi::xml_document* document = &package_.document();
        if (name != kDocumentPart) {
            for (const StoryDocument& story : storyDocuments_) {
                if (story.partName == name) {
                    document = story.document.get();
                }
            }
        }
        QStringList& lines = walkLines_.emplace_back();
        auto walk = std::make_unique<SchemaWalk>(name, isNotesPartName(name), lines);
        walk->walkDocument(*document);
        offenders_.append(lines);
        lines.clear();
        if (walk->droppedOffenders() > 0) {
            offenders_.append(QStringLiteral("%1: %2 more lines like the ones above were left out")
                                  .arg(name)
                                  .arg(walk->droppedOffenders()));
        }
        walks_.push_back(std::move(walk));
        walkedDocuments_.append({name, document});
    }
}

void PreflightRun::checkFields() {
    const StripReport& strip = package_.stripReport();
    for (const WalkedDocument& walked : walkedDocuments_) {
        const QString& name = walked.first;
        if (name == kDocumentPart && strip.mainFieldScanClean) {
            continue;  // the strip already knows this scan finds nothing
        }
        const FieldScan scan = parseFields(*walked.second, name);
        offenders_.append(scan.offenders);
        if (scan.offenders.isEmpty() && strip.preStripFieldParts.contains(name)) {
            offenders_.append(strip.preStripFieldOffenders.value(name));
            if (strip.trackedChangeParts.contains(name)) {
                offenders_.append(name + QStringLiteral(": the markup above was inside a tracked change this pass "
                                                        "removed — accept or reject the tracked changes in Word, then "
                                                        "duzi again"));
            }
        }
    }
}

void PreflightRun::checkMetadata() {
    QStringList names = {QStringLiteral("docProps/core.xml"), QStringLiteral("docProps/app.xml")};
    for (const SingletonPart& singleton : singletons_) {
        if (singleton.type == reltype::webSettings) {
            names.append(singleton.part);
        }
    }
    for (const QString& name : names) {
        if (!held_.contains(name)) {
            continue;
        }
        const ReadPart& part = read(name);
        if (part.document) {
            QStringList lines;
            validateMetadataStructure(*part.document, name, lines);
            offenders_.append(lines);
        }
    }
}

void PreflightRun::checkInertNodes() {
    for (const QString& name : admitted_) {
        if (!name.endsWith(QLatin1String(".xml"))) {
            continue;
        }
        if (name == kDocumentPart) {
            // The main document is held parsed and stripped. Its bytes are
            // the ones it was read from, or, when the strip rewrote it, the
            // stripped tree written without the nodes beside its root (or
            // measured, when it is written only on request).
            const StripReport& strip = package_.stripReport();
            const bool rewritten = strip.rewrote(kDocumentPart);
            if (strip.unwrittenMainDocument && !strip.unwrittenMainDocument->mayHoldInertNodes) {
                continue;  // neither do the bytes it was read from
            }
            if (const QByteArray* bytes = package_.findPartBytes(kDocumentPart);
                bytes && !mayHoldInertNodes(*bytes)) {
                continue;
            }
            QStringList lines;
            refuseInertNodes(package_.document(), name, lines, rewritten);
            offenders_.append(lines);
            continue;
        }
        const ReadPart& part = read(name);
        if (part.document) {
            QStringList lines;
            refuseInertNodes(*part.document, name, lines);
            offenders_.append(lines);
        }
    }
}

PreflightReport PreflightRun::run() {
    // The relationships parts.
    readRelationshipsParts();
    const auto documentRels = rels_.constFind(kDocumentRels);
    const RelsPart* documentRelsPart = documentRels == rels_.constEnd() ? nullptr : &*documentRels;
    // The story parts and the singleton parts (styles, numbering, fonts, settings, theme).
    storyParts_ = admitStorySiblings(documentRelsPart, held_, offenders_);
    singletons_ = admitSingletonSiblings(documentRelsPart, held_, offenders_);
    // The stories parsed and walked with the main document.
    walkStories();
    // Fields.
    checkFields();
    // Notes that would carry text unseen.
    offenders_.append(unreferencedNoteOffenders(walkedDocuments_));
    // Pictures, opaque references and the theme's relationships.
    QList<const SchemaWalk*> walks;
    for (const auto& walk : walks_) {
        walks.append(walk.get());
    }
    const QStringList images = checkPictureRefs(walks, rels_, held_, offenders_);
    const QStringList shapeTargets = checkOpaqueRefs(walks, rels_, held_, offenders_);
    QString theme;
    for (const SingletonPart& singleton : singletons_) {
        if (singleton.part.startsWith(QLatin1String("word/theme/"))) {
            theme = singleton.part;
        }
    }
    const QStringList themeImages = checkThemeRelationships(theme, rels_, held_, offenders_);
    // The part inventory: every other part is refused.
    QStringList byReference = storyParts_;
    for (const SingletonPart& singleton : singletons_) {
        byReference.append(singleton.part);
    }
    byReference += images;
    byReference += shapeTargets;
    byReference += themeImages;
    admitted_ = buildPartInventory(partNames_, byReference, offenders_);
    const QSet<QString> admittedSet(admitted_.begin(), admitted_.end());
    // Relationship ids and targets.
    checkReferencedIds(walks, rels_, offenders_);
    checkRelationshipTargets(partNames_, rels_, admittedSet, offenders_);
    // Metadata parts and inert nodes.
    checkMetadata();
    checkInertNodes();
    // One refusal with every line.
    if (!offenders_.isEmpty()) {
        throw DocxDuziException(docx::unsupportedFeature, docx::cannotBeSafelyRedacted, offenders_.lines());
    }
    // The report.
    int opaque = 0;
    for (const SchemaWalk* walk : walks) {
        opaque += walk->opaqueSubtrees();
    }
    QList<PartRelationships> relationships;
    for (const QString& name : partNames_) {
        const auto part = rels_.constFind(name);
        if (part != rels_.constEnd()) {
            relationships.append({name, part->relationships});
        }
    }
    return PreflightReport(admitted_, storyDocuments_, opaque, relationships);
}

}  // namespace

PreflightReport::PreflightReport(QStringList admittedParts, QList<StoryDocument> storyDocuments, int opaqueSubtrees,
                                 QList<PartRelationships> relationships)
    : admittedParts_(std::move(admittedParts)), storyDocuments_(std::move(storyDocuments)),
      opaqueSubtrees_(opaqueSubtrees), relationships_(std::move(relationships)) {}

std::shared_ptr<pugi::xml_document> PreflightReport::storyDocument(const QString& partName) const {
    for (const StoryDocument& story : storyDocuments_) {
        if (story.partName == partName) {
            return story.document;
        }
    }
    return nullptr;
}

const QList<DocxRelationship>* PreflightReport::relationshipsOf(const QString& relsPartName) const {
    for (const PartRelationships& part : relationships_) {
        if (part.partName == relsPartName) {
            return &part.relationships;
        }
    }
    return nullptr;
}

PreflightReport runPreflight(const WordPackage& package) {
    // The preflight charges the meter the package was read under, when the
    // caller has set none of its own.
    std::optional<WorkMeter::Use> use;
    if (!WorkMeter::current() && package.workMeter()) {
        use.emplace(*package.workMeter());
    }
    try {
        return PreflightRun(package).run();
    } catch (const WorkLimitExceeded& e) {
        // A caller's meter (a seal's) refuses in the caller's words.
        if (!package.workMeter() || !admissionMeterSpent(*package.workMeter())) {
            throw;
        }
        throw DocxDuziException(docx::unsupportedFeature, QString::fromUtf8(e.what()), {});
    }
}

}  // namespace tressel
