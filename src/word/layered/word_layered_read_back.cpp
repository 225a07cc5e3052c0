#include "word/layered/word_layered_seal_internal.h"

namespace tressel::layered_seal {

namespace {

const QString kUnreadable = QStringLiteral(
    "the redacted document Tressel produced is not one it can read back, so it is not one a recipient could be "
    "trusted to open either");

// The flat text of the redacted package read back through the whole
// admission; refuses a package that does not read back. `ready`: given the
// text on the mapping's thread as soon as it is walked, beside the rest of
// the admission.
QString readBack(const CopyToReadBack& copy, const WordTextMapper::FlatTextReady& ready = {}) {
    try {
        // The read-back's trees go as soon as its text is taken. Only the
        // flat text is mapped: it walks, charges and refuses as the whole
        // mapping would.
        return analyzePackage(copy.read(), MainDocumentSize::NotNeeded, nullptr, WordTextMapper::Extent::FlatText,
                              ready)
            .mapping->flatText();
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

}  // namespace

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
            chargeWork();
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

void checkReadBack(const QByteArray& redactedPackage, const BarredText& expected) {
    const QString found = readBack(CopyToReadBack{&redactedPackage, {}});
    if (!expected.isShownBy(found)) {
        refuseMismatch(expected.size(), found.size());
    }
}

void checkReadBack(const CopyToReadBack& copy, const BarredText::Digest& expected) {
    // The digest is taken on the mapping's thread while the admission's
    // other checks go on.
    BarredText::Digest found;
    readBack(copy, [&found](const QString& text) { found = BarredText::digestOf(text); });
    if (found.size != expected.size || found.hash != expected.hash) {
        refuseMismatch(expected.size, found.size);
    }
}

}  // namespace tressel::layered_seal
