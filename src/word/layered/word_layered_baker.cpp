#include "word/layered/word_layered_baker.h"

#include "foundation/log_service.h"
#include "pdf/text_redaction.h"
#include "sealing/guarded_worker.h"
#include "sealing/key_set.h"
#include "word/docx_duzi_exception.h"
#include "word/layered/word_layered_package.h"
#include "word/layered/word_packager.h"
#include "word/word_graphemes.h"
#include "word/word_xml_part.h"

#include <QCryptographicHash>
#include <QElapsedTimer>

#include <algorithm>
#include <future>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tressel {

namespace {

const QString kBarUnit = QStringLiteral("x\u200b");

// Every member is deflated at the fastest level: the sealed members do not
// compress, and the document's time matters more than its last bytes.
constexpr int kDeflateLevel = 1;

DocxDuziException notRepackaged(const QStringList& details) {
    return DocxDuziException(docx::unsupportedFeature, QStringLiteral("This document could not be repackaged"),
                             details);
}

const QString kUnreadable = QStringLiteral(
    "the redacted document Tressel produced is not one it can read back, so it is not one a recipient could be "
    "trusted to open either");

}  // namespace

WordLayeredBaker::WordLayeredBaker(DuziData duziData) : duziData_(std::move(duziData)) {}

DocxDuziAnalysis WordLayeredBaker::analyze(const QByteArray& bytes, const DocxReadLimits& limits) {
    WordPackage package = WordPackage::parse(bytes, limits);
    // The preflight and the text mapping only read the stripped tree: the
    // mapping is taken on a helper thread meanwhile. A refusal of the
    // preflight still comes first; the mapping is then waited for and its
    // outcome dropped.
    auto mapped = std::async(std::launch::async, [&package] { return WordTextMapper::extract(package.document()); });
    PreflightReport report = [&] {
        try {
            return runPreflight(package);
        } catch (...) {
            mapped.wait();
            throw;
        }
    }();
    auto mapping = mapped.get();
    QStringList stores;
    for (const QString& name : report.admittedParts()) {
        if (report.storyDocument(name)) {
            stores.append(name);
        }
    }
    return DocxDuziAnalysis{std::move(package), std::move(report), std::move(mapping), std::move(stores)};
}

DocxRedactionPlan WordLayeredBaker::plan(const QByteArray& bytes, const QList<TextRedaction>& redactions) {
    const DocxDuziAnalysis analysis = analyze(bytes);
    return planRedaction(analysis.strippedDoc(), selectionsOf(redactions), documentHyperlinkRels(analysis.package));
}

QHash<QString, QString> WordLayeredBaker::resolveSectionKeys(const KeySet& keys,
                                                             const QList<TextRedaction>& redactions) {
    QStringList problems;
    QStringList sections;
    QHash<QString, QString> layerOf;
    for (const TextRedaction& redaction : redactions) {
        const QString section = QStringLiteral("Section %1").arg(redaction.section());
        const auto found = layerOf.constFind(section);
        if (found == layerOf.constEnd()) {
            layerOf.insert(section, redaction.fieldName());
            sections.append(section);
        } else if (*found != redaction.fieldName()) {
            problems.append(QStringLiteral("%1 is named both \"%2\" and \"%3\", so its encryption key cannot be chosen")
                                .arg(section, *found, redaction.fieldName()));
        }
    }
    QStringList layers;
    QHash<QString, QStringList> sectionsOfLayer;
    for (const QString& section : sections) {
        const QString& layer = layerOf[section];
        if (!sectionsOfLayer.contains(layer)) {
            layers.append(layer);
        }
        sectionsOfLayer[layer].append(section);
    }
    for (const QString& layer : layers) {
        const QStringList& shared = sectionsOfLayer[layer];
        if (shared.size() > 1) {
            problems.append(QStringLiteral("%1 are both named \"%2\", so they would be encrypted with one key and every "
                                           "recipient of either could open both")
                                .arg(shared.join(QStringLiteral(" and ")), layer));
        }
    }
    QHash<QString, QString> resolved;
    for (const QString& section : sections) {
        const QString& layer = layerOf[section];
        int count = 0;
        for (const ChildKey& child : keys.child) {
            if (child.field == layer) {
                ++count;
                resolved.insert(section, child.duziKey);
            }
        }
        if (count == 0) {
            problems.append(QStringLiteral("no encryption key was issued for %1").arg(section));
        } else if (count > 1) {
            problems.append(QStringLiteral("%1 encryption keys were issued for %2, so the right one cannot be chosen")
                                .arg(count)
                                .arg(section));
        }
    }
    if (!problems.isEmpty()) {
        throw DocxDuziException(docx::keyMatchFailed,
                                QStringLiteral("This document could not be encrypted with the keys provided"), problems);
    }
    return resolved;
}

namespace {

// One run stretch of a selection and the bar units that stand for it.
struct BarRecord {
    qsizetype start;
    qsizetype end;
    qsizetype count;
};

// The text the redacted copy must show, as the input's flat text and the
// stretches its bars replace (sorted by start): compared piece by piece,
// never written out whole.
struct BarredText {
    QString flat;
    std::vector<BarRecord> records;

    qsizetype size() const {
        qsizetype size = flat.size();
        for (const BarRecord& record : records) {
            size += record.count * kBarUnit.size() - (record.end - record.start);
        }
        return size;
    }

    QString text() const {
        QString text;
        text.reserve(size());
        qsizetype at = 0;
        for (const BarRecord& record : records) {
            text += QStringView(flat).mid(at, record.start - at);
            for (qsizetype i = 0; i < record.count; ++i) {
                text += kBarUnit;
            }
            at = record.end;
        }
        text += QStringView(flat).mid(at);
        return text;
    }

    // What the read-back is compared with once the input's text is gone:
    // the length and a SHA-256 of the UTF-16 text.
    struct Digest {
        qsizetype size = 0;
        QByteArray sha256;
    };

    Digest digest() const {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        auto add = [&](QStringView piece) {
            hash.addData(QByteArrayView(reinterpret_cast<const char*>(piece.utf16()), piece.size() * 2));
        };
        qsizetype at = 0;
        for (const BarRecord& record : records) {
            add(QStringView(flat).mid(at, record.start - at));
            for (qsizetype i = 0; i < record.count; ++i) {
                add(kBarUnit);
            }
            at = record.end;
        }
        add(QStringView(flat).mid(at));
        return {size(), hash.result()};
    }

    static Digest digestOf(QStringView text) {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        hash.addData(QByteArrayView(reinterpret_cast<const char*>(text.utf16()), text.size() * 2));
        return {text.size(), hash.result()};
    }

    bool isShownBy(QStringView found) const {
        if (found.size() != size()) {
            return false;
        }
        qsizetype at = 0;
        qsizetype seen = 0;
        auto next = [&](QStringView piece) {
            const bool same = found.mid(seen, piece.size()) == piece;
            seen += piece.size();
            return same;
        };
        for (const BarRecord& record : records) {
            if (!next(QStringView(flat).mid(at, record.start - at))) {
                return false;
            }
            for (qsizetype i = 0; i < record.count; ++i) {
                if (!next(kBarUnit)) {
                    return false;
                }
            }
            at = record.end;
        }
        return next(QStringView(flat).mid(at));
    }
};

BarredText barredTextOf(const WordTextMapping& mapping, const QList<WordSelection>& selections) {
    std::vector<BarRecord> records;
    const auto& units = mapping.units();
    for (const WordSelection& selection : selections) {
        auto unit = std::upper_bound(units.begin(), units.end(), selection.start,
                                     [](qsizetype at, const WordTextUnit& u) { return at < u.end; });
        std::optional<BarRecord> stretch;
        pugi::xml_node stretchRun;
        QString gathered;
        auto finish = [&] {
            if (stretch) {
                stretch->count += graphemeClusterCount(gathered);
                records.push_back(*stretch);
            }
            stretch.reset();
            gathered.clear();
        };
        for (; unit != units.end() && unit->start < selection.end; ++unit) {
            if (unit->kind == WordTextUnit::Kind::FieldText) {
                continue;
            }
            if (unit->kind == WordTextUnit::Kind::Token && unit->tokenKind == WordTokenKind::Structural) {
                finish();
                continue;
            }
            if (stretch && unit->run != stretchRun) {
                finish();
            }
            const qsizetype from = std::max(unit->start, selection.start);
            const qsizetype to = std::min(unit->end, selection.end);
            if (!stretch) {
                stretch = BarRecord{from, to, 0};
                stretchRun = unit->run;
            }
            stretch->end = to;
            if (unit->kind == WordTextUnit::Kind::Text) {
                gathered += QStringView(mapping.flatText()).mid(from, to - from);
            } else {
                stretch->count += graphemeClusterCount(gathered) + 1;
                gathered.clear();
            }
        }
        finish();
    }
    std::sort(records.begin(), records.end(), [](const BarRecord& a, const BarRecord& b) { return a.start < b.start; });
    return {mapping.flatText(), std::move(records)};
}

// The flat text of the redacted package read back through the whole
// admission; refuses a package that does not read back.
QString readBack(const QByteArray& redactedPackage) {
    try {
        // The read-back's trees go as soon as its text is taken.
        return WordLayeredBaker::analyze(redactedPackage, layered::redactedCopyLimits).mapping->flatText();
    } catch (const DocxDuziException& inner) {
        throw notRepackaged(QStringList{kUnreadable} + inner.details());
    } catch (const XmlPartFormatError& error) {
        throw notRepackaged({kUnreadable, QString::fromUtf8(error.what())});
    }
}

void refuseMismatch(qsizetype expected, qsizetype found) {
    throw notRepackaged({QStringLiteral("the redacted document does not read back as redacted: the text it shows is "
                                        "not the text the selections should have left behind, so Tressel will not "
                                        "seal it"),
                         QStringLiteral("expected %1 characters of visible text, found %2").arg(expected).arg(found)});
}

void checkReadBack(const QByteArray& redactedPackage, const BarredText& expected) {
    const QString found = readBack(redactedPackage);
    if (!expected.isShownBy(found)) {
        refuseMismatch(expected.size(), found.size());
    }
}

void checkReadBack(const QByteArray& redactedPackage, const BarredText::Digest& expected) {
    const BarredText::Digest found = BarredText::digestOf(readBack(redactedPackage));
    if (found.size != expected.size || found.sha256 != expected.sha256) {
        refuseMismatch(expected.size, found.size);
    }
}

}  // namespace

QString WordLayeredBaker::barredPlainText(const WordTextMapping& mapping, const QList<WordSelection>& selections) {
    return barredTextOf(mapping, selections).text();
}

void WordLayeredBaker::validateRedactedPackage(const QByteArray& redactedPackage, const WordTextMapping& mapping,
                                               const QList<WordSelection>& selections) {
    checkReadBack(redactedPackage, barredTextOf(mapping, selections));
}

QByteArray WordLayeredBaker::zip(std::vector<ZipWriteEntry> entries, const QString& what) {
    for (ZipWriteEntry& entry : entries) {
        entry.level = kDeflateLevel;
    }
    QByteArray bytes = writeZipEntries(entries);
    if (bytes.isEmpty()) {
        throw notRepackaged({QStringLiteral("failed to encode the %1 archive").arg(what)});
    }
    return bytes;
}

QByteArray WordLayeredBaker::manifestJson(const QString& inputFileName, const DocxDuziAnalysis& analysis,
                                          const WordRedactionResult& result) {
    QStringList sections;
    for (const WordSectionFragment& fragment : result.fragments) {
        sections.append(fragment.section);
    }
    return compactJsonBytes(
        tressel::manifestJson(inputFileName, sections, analysis.package.stripReport().strippedCarriers));
}

QByteArray WordLayeredBaker::duziLayeredDocxNow(const QString& inputFileName, const QByteArray& bytes,
                                                const KeySet& keys, const QList<TextRedaction>& redactions) const {
    if (redactions.isEmpty()) {
        throw std::invalid_argument("A layered docx duzi needs at least one selection");
    }
    log().i(QStringLiteral("=== docx layered duzi: %1 ===").arg(inputFileName));
    QElapsedTimer timer;
    timer.start();
    auto step = [&timer](const QString& what) {
        log().d(QStringLiteral("%1 in %2ms").arg(what).arg(timer.restart()));
    };
    // The document's trees and texts are let go as soon as they have served:
    // the text the redacted copy must show is kept as its length and digest
    // for the read-back, and the mapping goes before the copy is written.
    std::optional<DocxDuziAnalysis> analysis = analyze(bytes);
    step(QStringLiteral("Analysed the document"));
    const QHash<QString, QString> sectionKeys = resolveSectionKeys(keys, redactions);
    const QList<WordSelection> selections = selectionsOf(redactions);
    WordRedactionResult result = redactDocument(analysis->strippedDoc(), *analysis->mapping, selections,
                                                documentHyperlinkRels(analysis->package));
    log().d(QStringLiteral("Redacted %1 section(s), %2 bar run(s)").arg(result.fragments.size()).arg(result.barRuns.size()));
    step(QStringLiteral("Redaction pass"));

    const BarredText::Digest expected = barredTextOf(*analysis->mapping, selections).digest();
    analysis->mapping.reset();
    const QByteArray manifest = manifestJson(inputFileName, *analysis, result);
    const QByteArray redactedPackage =
        zip(buildRedactedPackage(analysis->package, analysis->report, *result.redacted), QStringLiteral("document"));
    result.barRuns.clear();
    result.redacted.reset();
    analysis.reset();
    step(QStringLiteral("Rebuilt the redacted package"));
    checkReadBack(redactedPackage, expected);
    step(QStringLiteral("Read the redacted package back"));

    std::vector<ZipWriteEntry> archive{{layered::originalMember, redactedPackage, false}};
    for (const WordSectionFragment& fragment : result.fragments) {
        const int number = sectionNumberOf(fragment.section);
        const QByteArray plaintext = compactJsonBytes(fragment.toJson());
        archive.push_back({fragmentMemberOf(number), duziData_(plaintext, sectionKeys.value(fragment.section)), false});
    }
    archive.push_back({layered::manifestMember, manifest, false});
    const QByteArray package = zip(archive, QStringLiteral("package"));
    step(QStringLiteral("Sealed the sections and built the package"));
    const QByteArray sealed = duziData_(package, keys.greatGrandchild.duziKey);
    log().i(QStringLiteral("=== docx layered duzi complete (%1 bytes) ===").arg(sealed.size()));
    return sealed;
}

QCoro::Task<QByteArray> WordLayeredBaker::duziLayeredDocx(QString inputFileName, QByteArray bytes, KeySet keys,
                                                          QList<TextRedaction> redactions) const {
    auto work = [baker = *this, inputFileName = std::move(inputFileName), bytes = std::move(bytes),
                 keys = std::move(keys), redactions = std::move(redactions)]() {
        return baker.duziLayeredDocxNow(inputFileName, bytes, keys, redactions);
    };
    co_return co_await runInBackground(std::move(work));
}

}  // namespace tressel
