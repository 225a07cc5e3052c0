#include "word/layered/word_layered_package.h"

#include "foundation/refusal_lines.h"
#include "word/docx_duzi_exception.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tressel {

namespace {

QRegularExpression wholeNamePattern(const QString& pattern) {
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern));
}

std::string utf8(const QString& text) { return text.toStdString(); }

OrderedJson optionalText(const std::optional<QString>& text) {
    return text ? OrderedJson(utf8(*text)) : OrderedJson(nullptr);
}

}  // namespace

LayeredPackageLimits layeredPackageLimits() { return TestingOverride<LayeredPackageLimits>::current(); }

qint64 layered::maxCopiedFormattingBytes(qint64 mainDocumentBytes) {
    return std::max(layeredPackageLimits().minCopiedFormattingBytes,
                    mainDocumentBytes * copiedFormattingPerDocumentByte);
}

QString layered::copiedFormattingLine(qint64 cap, std::optional<qint64> reckoned) {
    const QString amount = reckoned ? QStringLiteral("about %1 of run formatting, more than the %2")
                                          .arg(readableSize(*reckoned), readableSize(cap))
                                    : QStringLiteral("more than the %1 of run formatting").arg(readableSize(cap));
    return QStringLiteral("the selections would copy %1 Tressel copies for this document (twice its main document, "
                          "and %2 at least): each piece a selection takes from a run carries a copy of the run's "
                          "formatting into its bar and into its section — seal fewer passages at a time, or "
                          "passages that cut fewer runs")
        .arg(amount, readableSize(layeredPackageLimits().minCopiedFormattingBytes));
}

std::size_t jsonValueCount(const OrderedJson& json) {
    std::size_t count = 0;
    std::vector<const OrderedJson*> pending{&json};
    while (!pending.empty()) {
        const OrderedJson* value = pending.back();
        pending.pop_back();
        ++count;
        if (value->is_structured()) {
            for (const OrderedJson& child : *value) {
                pending.push_back(&child);
            }
        }
    }
    return count;
}

const WordLayeredNamePatterns& wordLayeredNamePatterns() {
    static const WordLayeredNamePatterns patterns{
        wholeNamePattern(QStringLiteral("Section ([1-9][0-9]*)")),
        wholeNamePattern(QStringLiteral("section_([1-9][0-9]*)\\.enc")),
        wholeNamePattern(QStringLiteral("_trSection([1-9][0-9]*)_(0|[1-9][0-9]*)")),
    };
    return patterns;
}

std::optional<QStringList> matchWholeName(const QRegularExpression& pattern, const QString& text) {
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    QStringList captures = match.capturedTexts();
    captures.removeFirst();
    return captures;
}

QString sectionNameOf(int section) { return QStringLiteral("Section %1").arg(section); }

QString fragmentFileNameOf(int section) { return QStringLiteral("section_%1.enc").arg(section); }

QString fragmentMemberOf(int section) { return layered::sectionsFolder + QLatin1Char('/') + fragmentFileNameOf(section); }

QString anchorNameOf(int section, int range) { return QStringLiteral("_trSection%1_%2").arg(section).arg(range); }

int sectionNumberOf(const QString& sectionName) {
    if (const auto captures = matchWholeName(wordLayeredNamePatterns().sectionName, sectionName)) {
        bool ok = false;
        const int number = captures->front().toInt(&ok);
        if (ok) {
            return number;
        }
    }
    throw DocxDuziException(docx::unsupportedFeature, docx::cannotBeSafelyRedacted,
                            {QStringLiteral("section name `%1` is not of the form `Section <N>`").arg(sectionName)});
}

OrderedJson WordFragmentRel::toJson() const {
    return OrderedJson{{"id", utf8(id)}, {"target", utf8(target)}, {"targetMode", utf8(targetMode)}};
}

OrderedJson WordSdtLabels::toJson() const {
    return OrderedJson{{"alias", optionalText(alias)}, {"tag", optionalText(tag)}};
}

OrderedJson WordFragmentRange::toJson() const {
    OrderedJson relsJson = OrderedJson::array();
    for (const WordFragmentRel& rel : rels) {
        relsJson.push_back(rel.toJson());
    }
    OrderedJson json;
    json["bookmark"] = utf8(bookmark);
    json["runsXml"] = utf8(runsXml);
    json["rels"] = std::move(relsJson);
    json["sdtLabels"] = sdtLabels ? sdtLabels->toJson() : OrderedJson(nullptr);
    return json;
}

OrderedJson WordSectionFragment::toJson() const {
    OrderedJson rangesJson = OrderedJson::array();
    for (const WordFragmentRange& range : ranges) {
        rangesJson.push_back(range.toJson());
    }
    OrderedJson json;
    json["formatVersion"] = layered::formatVersion;
    json["section"] = utf8(section);
    json["ranges"] = std::move(rangesJson);
    return json;
}

OrderedJson manifestJson(const QString& originalFilename, const QStringList& sectionNames,
                         const QStringList& strippedCarriers) {
    std::vector<std::pair<int, QString>> sections;
    sections.reserve(size_t(sectionNames.size()));
    for (const QString& name : sectionNames) {
        sections.emplace_back(sectionNumberOf(name), name);
    }
    std::sort(sections.begin(), sections.end());
    OrderedJson sectionsJson = OrderedJson::object();
    for (const auto& [number, name] : sections) {
        sectionsJson[utf8(name)] = utf8(fragmentFileNameOf(number));
    }
    OrderedJson carriers = OrderedJson::array();
    for (const QString& line : strippedCarriers) {
        carriers.push_back(utf8(line));
    }
    OrderedJson json;
    json["formatVersion"] = layered::formatVersion;
    json["originalFilename"] = utf8(originalFilename);
    json["sections"] = std::move(sectionsJson);
    json["strippedCarriers"] = std::move(carriers);
    return json;
}

namespace layered {

std::uint64_t openStepsOfSection(qint64 plaintextBytes, const WordSectionFragment& fragment) {
    // The JSON once and every range's runs (no more bytes than the JSON
    // holds) twice: the wrapper's parse and the part reader's.
    const std::uint64_t bytes = std::uint64_t(std::max<qint64>(plaintextBytes, 0));
    std::uint64_t steps = 3 * (bytes / openBytesPerStep) + 1;
    for (const WordFragmentRange& range : fragment.ranges) {
        chargeWork(std::uint64_t(range.runsXml.size()) / 256 + 1);
        const QStringView runs(range.runsXml);
        // The elements the opener walks one by one are the wrapper's runs and
        // links and the runs in its links: every start tag named `r` or
        // `hyperlink` (in any namespace) is counted, and every attribute (at
        // most one per '='), and the wrapper's own (its declarations), which
        // every element spliced is checked against. Every '<' of well-formed
        // XML starts markup.
        std::uint64_t walked = 0;
        for (qsizetype at = runs.indexOf(QLatin1Char('<')); at >= 0; at = runs.indexOf(QLatin1Char('<'), at + 1)) {
            qsizetype end = at + 1;
            while (end < runs.size() && runs[end] != QLatin1Char(' ') && runs[end] != QLatin1Char('>') &&
                   runs[end] != QLatin1Char('/') && runs[end] != QLatin1Char('\t') &&
                   runs[end] != QLatin1Char('\n') && runs[end] != QLatin1Char('\r')) {
                ++end;
            }
            QStringView name = runs.mid(at + 1, end - at - 1);
            name = name.mid(name.lastIndexOf(QLatin1Char(':')) + 1);
            if (name == QLatin1String("r") || name == QLatin1String("hyperlink")) {
                ++walked;
            }
        }
        const std::uint64_t attributes = std::uint64_t(runs.count(QLatin1Char('=')));
        const qsizetype rootEnd = runs.indexOf(QLatin1Char('>'));
        const std::uint64_t declarations =
            rootEnd < 0 ? attributes : std::uint64_t(runs.left(rootEnd).count(QLatin1Char('=')));
        // Parses, the range's own checks, its links (read, checked, added),
        // its labels put back under their control.
        steps += 8 + 4 * std::uint64_t(range.rels.size()) + (range.sdtLabels ? 64 : 0);
        // Each element walked: checked and spliced, its names looked up (a
        // step per 16 attributes above it), copied with the wrapper's
        // declarations; each attribute of a link looked up.
        steps += walked * (8 + declarations + declarations / 4) + 2 * attributes * (1 + declarations / 16);
    }
    return steps;
}

std::uint64_t openStepsOfManifestAndSpans(qint64 manifestBytes, qint64 sections, qint64 ranges, qint64 copyTags) {
    // The manifest's JSON and its sections; every span found, paired and
    // checked, and every element inside one cut. (The walk of the copy's
    // elements for its bookmarks the read-back's admission outweighs: it
    // checks every element and attribute, and maps every node.)
    return 3 * (std::uint64_t(std::max<qint64>(manifestBytes, 0)) / openBytesPerStep + 1) +
           4 * std::uint64_t(std::max<qint64>(sections, 0)) + std::uint64_t(std::max<qint64>(copyTags, 0)) +
           16 * std::uint64_t(std::max<qint64>(ranges, 0));
}

}  // namespace layered

QByteArray compactJsonBytes(const OrderedJson& json) {
    return QByteArray::fromStdString(json.dump());
}

}  // namespace tressel
