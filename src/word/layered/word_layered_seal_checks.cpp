#include "word/layered/word_layered_seal_internal.h"

namespace tressel::layered_seal {

namespace {

DocxDuziException tooCostly(const QString& line) {
    return DocxDuziException(docx::unsupportedFeature, docx::cannotBeSafelyRedacted, {line});
}

}  // namespace

// Refuses, before the pass, selections whose seal would not fit the memory a
// seal plans on, more sections than a package carries, more copies of run
// formatting than the document allows, and a redacted copy its opener would
// not read. The cost follows what the pass makes: the main document several
// times over, every selected character (bars, read-back, sections), every
// selected piece of a run and the copies of its run's formatting.
void checkSealCost(const DocxDuziAnalysis& analysis, const QList<WordSelection>& selections) {
    const LayeredPackageLimits limits = layeredPackageLimits();
    QSet<QString> sections;
    for (const WordSelection& selection : selections) {
        sections.insert(selection.section);
    }
    if (sections.size() > limits.maxSections) {
        throw tooCostly(QStringLiteral("the selections are filed in %1, more than the %2 one sealed document "
                                       "can carry")
                            .arg(readableCount(sections.size(), QStringLiteral("sections")),
                                 readableCount(limits.maxSections, QStringLiteral("sections"))));
    }
    const qint64 documentBytes = analysis.package.mainDocumentSize();
    const auto& units = analysis.mapping->units();
    const qsizetype length = analysis.mapping->flatText().size();
    std::vector<std::pair<qsizetype, qsizetype>> spans;
    for (const WordSelection& selection : selections) {
        const qsizetype start = std::clamp<qsizetype>(selection.start, 0, length);
        spans.emplace_back(start, std::clamp<qsizetype>(selection.end, start, length));
    }
    std::sort(spans.begin(), spans.end());
    qint64 characters = 0;
    qint64 pieces = 0;
    qint64 ranges = 0;
    // Copies of run formatting, as the pass makes them: for each run a
    // selection takes pieces of, one into the section and one into a bar,
    // two more for each line break kept in the bar (its own run and the bar
    // after it), and one for each rest of the run the selection leaves. The
    // bar takes the place of the run's own formatting in the redacted copy;
    // the breaks' and the rests' copies add to it.
    qint64 formattingCopies = 0;
    qint64 addedToCopy = 0;
    pugi::xml_node restAfter;  // the run whose rest after a selection was counted last
    qsizetype covered = 0;     // overlapping selections are counted once (and refused by the pass)
    for (auto [start, end] : spans) {
        start = std::max(start, covered);
        if (start >= end) {
            continue;
        }
        covered = end;
        auto unit = std::upper_bound(units.begin(), units.end(), start,
                                     [](qsizetype at, const WordTextUnit& u) { return at < u.end; });
        std::optional<int> group;
        pugi::xml_node run;            // the run of the last piece
        qint64 runFormatting = 0;      // the bytes of its formatting
        auto sameRun = [&units](auto at, pugi::xml_node of) {
            return at != units.end() && at->kind != WordTextUnit::Kind::FieldText && at->run == of;
        };
        for (; unit != units.end() && unit->start < end; ++unit) {
            chargeWork();
            if (unit->kind == WordTextUnit::Kind::FieldText) {
                continue;
            }
            if (!group || *group != unit->group) {
                group = unit->group;
                ++ranges;
            }
            ++pieces;
            characters += std::min(end, unit->end) - std::max(start, unit->start);
            if (unit->run != run) {
                run = unit->run;
                // Measured within the piece's steps (`sealStepsPerPiece`).
                runFormatting = runFormattingBytes(run);
                // A rest between two selections is one piece, counted once.
                const bool restBefore = start > unit->start || (unit != units.begin() && sameRun(unit - 1, run));
                formattingCopies += runFormatting * 2;
                if (restBefore && run != restAfter) {
                    addedToCopy += runFormatting;
                }
            }
            if (unit->kind == WordTextUnit::Kind::Token && unit->tokenKind == WordTokenKind::Structural) {
                addedToCopy += runFormatting * 2;
            }
            if (end < unit->end || (unit->end == end && sameRun(unit + 1, run))) {
                addedToCopy += runFormatting;  // the rest after the selection
                restAfter = run;
            }
        }
    }
    formattingCopies += addedToCopy;
    const qint64 formattingCap = layered::maxCopiedFormattingBytes(documentBytes);
    if (formattingCopies > formattingCap) {
        throw tooCostly(layered::copiedFormattingLine(formattingCap, formattingCopies));
    }
    // The pass's work on each piece and stretch beyond the nodes it walks.
    chargeWork(std::uint64_t(pieces) * layered::sealStepsPerPiece + std::uint64_t(ranges) * layered::sealStepsPerRange);
    // The redacted copy: the document, and for each range its bookmarks and
    // bars, as the opener will read it.
    const qint64 copyBytes = documentBytes + ranges * layered::copyBytesPerRange +
                             pieces * layered::copyBytesPerPiece + characters * layered::copyBytesPerCharacter +
                             addedToCopy;
    const qint64 copyCap = std::min<qint64>(limits.copy.maxMainDocumentBytes, limits.copy.zip.maxEntryBytes);
    if (copyBytes > copyCap) {
        throw tooCostly(QStringLiteral("the redacted document would take about %1, more than the %2 a recipient's "
                                       "Tressel reads: the main document takes %3 and the selections make %4 — seal "
                                       "fewer or shorter passages at a time")
                            .arg(readableSize(copyBytes), readableSize(copyCap), readableSize(documentBytes),
                                 readableCount(ranges, ranges == 1 ? QStringLiteral("redacted stretch")
                                                                   : QStringLiteral("redacted stretches"))));
    }
    const qint64 cost = documentBytes * layered::sealBytesPerDocumentByte +
                        characters * layered::sealBytesPerSelectedCharacter +
                        pieces * layered::sealBytesPerSelectedPiece + ranges * layered::sealBytesPerRange;
    if (cost > limits.maxSealBytes) {
        throw tooCostly(QStringLiteral("sealing these selections would take about %1 of memory, more than the %2 "
                                       "Tressel plans on for one seal: the main document takes %3 and the selections "
                                       "cover %4 in %5 — seal fewer or shorter passages at a time")
                            .arg(readableSize(cost), readableSize(limits.maxSealBytes), readableSize(documentBytes),
                                 readableCount(characters, characters == 1 ? QStringLiteral("character")
                                                                           : QStringLiteral("characters")),
                                 readableCount(pieces, pieces == 1 ? QStringLiteral("piece of a run")
                                                                   : QStringLiteral("pieces of runs"))));
    }
}

// Refuses a redacted copy the opener would not read (checked on its entries,
// before it is zipped and read back); answers the tags of its main document.
qint64 checkCopyFitsOpener(const std::vector<ZipWriteEntry>& entries) {
    const DocxReadLimits copy = layeredPackageLimits().copy;
    auto line = [](const QString& text) {
        return notRepackaged({QStringLiteral("the redacted document would be %1, which no recipient's Tressel could "
                                             "open")
                                  .arg(text)});
    };
    if (qint64(entries.size()) > copy.zip.maxEntries) {
        throw line(QStringLiteral("a package of %1, more than the %2 one may hold")
                       .arg(readableCount(qint64(entries.size()), QStringLiteral("parts")),
                            readableCount(copy.zip.maxEntries)));
    }
    qint64 total = 0;
    qint64 binaryTotal = 0;
    qint64 mainTags = 0;
    for (const ZipWriteEntry& entry : entries) {
        chargeWork();
        if (isBinaryPartName(entry.name)) {
            // Pictures and other binary parts: the opener reads them outside
            // the XML caps, under caps of their own.
            const qint64 size = entry.asStored ? qint64(entry.asStored->size) : entry.bytes.size();
            binaryTotal += size;
            if (size > copy.maxBinaryPartBytes) {
                throw line(QStringLiteral("a package whose %1 takes %2, more than the %3 it may take")
                               .arg(entry.name, readableSize(size), readableSize(copy.maxBinaryPartBytes)));
            }
            continue;
        }
        const qint64 size = entry.bytes.size();
        total += size;
        const bool main = entry.name == QLatin1String("word/document.xml");
        const qint64 cap = main ? std::min<qint64>(copy.maxMainDocumentBytes, copy.zip.maxEntryBytes)
                                : copy.zip.maxEntryBytes;
        if (size > cap) {
            throw line(QStringLiteral("a package whose %1 takes %2, more than the %3 it may take")
                           .arg(entry.name, readableSize(size), readableSize(cap)));
        }
        if (main) {
            const qint64 tags = countOfByte(entry.bytes, '<');
            mainTags = tags;
            if (tags > kMaxXmlTags) {
                throw line(QStringLiteral("a main document of %1, more than the %2 one may hold")
                               .arg(readableCount(tags, QStringLiteral("tags")), readableCount(kMaxXmlTags)));
            }
        }
    }
    if (total > copy.zip.maxTotalBytes) {
        throw line(QStringLiteral("a package of %1, more than the %2 one may take")
                       .arg(readableSize(total), readableSize(copy.zip.maxTotalBytes)));
    }
    if (binaryTotal > copy.maxBinaryBytes) {
        throw line(QStringLiteral("a package of %1 of pictures and other binary parts, more than the %2 one may take")
                       .arg(readableSize(binaryTotal), readableSize(copy.maxBinaryBytes)));
    }
    return mainTags;
}

// Refuses a package whose open would take more steps than the opener's
// meter allows (its budget as the opener will make it).
void checkOpenFitsOpener(std::uint64_t reckoned) {
    const WorkMeter::Steps budget = WorkMeter(layeredPackageLimits().openSteps, "layered Word open").budget();
    if (reckoned > budget) {
        throw notRepackaged({QStringLiteral("opening the sealed document would take about %1 of work, more than the %2 "
                                            "a recipient's Tressel allows for one open — seal fewer passages at a "
                                            "time, or the document in smaller parts")
                                 .arg(readableCount(qint64(reckoned), QStringLiteral("steps")),
                                      readableCount(qint64(budget)))});
    }
}

}  // namespace tressel::layered_seal
