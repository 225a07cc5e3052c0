/*
 * Provides the ways into the redaction pass and prepares its inputs. Each entry point sets up a
 * `Redactor` differently: over a document it only reads, with a mapping supplied, owning the tree
 * it rewrites, or for a plan alone. `walkPassPrelude` can run beforehand on the unchanged tree,
 * and its result goes to `redactDocumentInPlace`. The remaining functions turn text redactions
 * into selections and a package's relationships into the hyperlink map the pass takes.
 */
#include "word/layered/word_redaction.h"

#include "foundation/work_meter.h"
#include "sealing/text_redaction.h"
#include "word/layered/word_redaction_pass.h"
#include "word/word_package.h"
#include "word/word_part_names.h"

#include <future>

namespace tressel {

QString WordSelection::toString() const {
    return QStringLiteral("%1[%2,%3)").arg(section).arg(start).arg(end);
}

WordRedactionResult redactDocument(const pugi::xml_document& document, const QList<WordSelection>& selections,
                                   const WordRelationships& hyperlinkRels) {
    return word_redaction::Redactor(document, selections, hyperlinkRels).run();
}

WordRedactionResult redactDocument(const pugi::xml_document& document, const WordTextMapping& mapping,
                                   const QList<WordSelection>& selections, const WordRelationships& hyperlinkRels) {
    return word_redaction::Redactor(document, selections, hyperlinkRels, &mapping).run();
}

WordRedactionResult redactDocumentInPlace(XmlDocument document, std::unique_ptr<WordTextMapping> mapping,
                                          const QList<WordSelection>& selections,
                                          const WordRelationships& hyperlinkRels, const WordPassPrelude* prelude,
                                          qint64 maxCopiedFormatting) {
    // Taken before `document` is moved away in the next statement, after which it can no longer be
    // dereferenced here.
    const pugi::xml_document& tree = *document;
    word_redaction::Redactor redactor(tree, selections, hyperlinkRels, std::move(document), std::move(mapping));
    // The prelude, which may be null, and the formatting limit have to be set before `run`.
    redactor.takePrelude(prelude);
    redactor.limitCopiedFormatting(maxCopiedFormatting);
    WorkChargeBatch charges;  // a step per child walked or rewritten
    WordRedactionResult result = redactor.run();
    // Reached only when `run` returns; a refusal leaves by exception and skips it.
    charges.settle();
    return result;
}

WordPassPrelude walkPassPrelude(const pugi::xml_document& document, WorkMeter::Steps budget,
                                const std::string& operation) {
    // The two walks go side by side, the bookmarks' on a thread of its own.
    struct Bookmarks {
        std::uint64_t largest = 0;
        WorkMeter::Steps steps = 0;
        std::exception_ptr refusal;
    };
    // The lambda refers to `document` and `operation` of the caller. Both stay valid because the
    // thread is waited for before this function ends, by `get` or, if something throws first, by
    // the future's destructor.
    auto bookmarks = std::async(std::launch::async, [&document, budget, &operation] {
        Bookmarks walked;
        WorkMeter own(budget, operation);
        const WorkMeter::Use use(own);
        try {
            WorkChargeBatch charges;
            walked.largest = word_redaction::largestBookmarkId(document.document_element());
            charges.settle();
        } catch (...) {
            // The refusal is kept as a value so that the steps used up to that point are still
            // reported with it.
            walked.refusal = std::current_exception();
        }
        walked.steps = own.used();
        return walked;
    });
    WordPassPrelude prelude;
    {
        WorkMeter own(budget, operation);
        const WorkMeter::Use use(own);
        try {
            WorkChargeBatch charges;
            word_redaction::checkFormattingSizes(document);
            charges.settle();
        } catch (...) {
            // Holding this refusal back lets the function collect the other walk too. Both can
            // fail, and each keeps its own exception and step count.
            prelude.formattingRefusal = std::current_exception();
        }
        prelude.formattingSteps = own.used();
    }
    // Waits for the bookmark walk. It does not rethrow that walk's refusal, which arrives as a
    // field.
    const Bookmarks walked = bookmarks.get();
    prelude.largestBookmarkId = walked.largest;
    prelude.bookmarkSteps = walked.steps;
    prelude.bookmarkRefusal = walked.refusal;
    return prelude;
}

DocxRedactionPlan planRedaction(const pugi::xml_document& document, const QList<WordSelection>& selections,
                                const WordRelationships& hyperlinkRels, qint64 maxCopiedFormatting) {
    word_redaction::Redactor redactor(document, selections, hyperlinkRels);
    redactor.limitCopiedFormatting(maxCopiedFormatting);
    return redactor.planOnly();
}

// Only direct children are searched and the first `rPr` decides. A run without one counts as 0
// bytes.
qint64 runFormattingBytes(pugi::xml_node run) {
    for (pugi::xml_node child = run.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element && word_redaction::localIs(child, "rPr")) {
            return word_redaction::xmlBytesOf(child, layered::maxFormattingBytes);
        }
    }
    return 0;
}

QList<WordSelection> selectionsOf(const QList<TextRedaction>& redactions) {
    QList<WordSelection> selections;
    for (const TextRedaction& redaction : redactions) {
        selections.append({QStringLiteral("Section %1").arg(redaction.section()), redaction.startOffset(),
                           redaction.endOffset(), redaction.originalText()});
    }
    return selections;
}

WordRelationships parseHyperlinkRelationships(const pugi::xml_document& relationships) {
    WordRelationships map;
    const pugi::xml_node root = relationships.document_element();
    for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element || !word_redaction::localIs(child, "Relationship")) {
            continue;
        }
        const pugi::xml_attribute type = child.attribute("Type");
        const pugi::xml_attribute id = child.attribute("Id");
        const pugi::xml_attribute target = child.attribute("Target");
        // The type must equal the hyperlink type exactly. Entries lacking an Id or a Target are
        // passed over rather than refused.
        if (!type || fromXml(type.value()) != reltype::hyperlink || !id || !target) {
            continue;
        }
        const pugi::xml_attribute mode = child.attribute("TargetMode");
        map.insert(fromXml(id.value()),
                   {fromXml(target.value()), mode ? fromXml(mode.value()) : QStringLiteral("Internal")});
    }
    return map;
}

WordRelationships documentHyperlinkRels(const WordPackage& package) {
    const QString name = QStringLiteral("word/_rels/document.xml.rels");
    // A document without hyperlinks or other relationships may have no such part, so its absence
    // gives an empty map, and the bytes are asked for only once the name is known to exist.
    if (!package.partNames().contains(name)) {
        return {};
    }
    // The part is decoded and encoded again as UTF-8, which is why the parser can be told the
    // encoding instead of detecting it.
    const QByteArray bytes = decodeXmlPartBytes(package.partBytes(name)).toUtf8();
    pugi::xml_document relationships;
    relationships.load_buffer(bytes.constData(), size_t(bytes.size()), pugi::parse_default, pugi::encoding_utf8);
    return parseHyperlinkRelationships(relationships);
}

}  // namespace tressel
