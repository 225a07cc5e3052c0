/*
 * Takes a workbook and the chosen columns and produces one sealed package: a redacted copy, one
 * sealed fragment per redaction fragment, and a manifest, zipped together and sealed again under
 * an outer key. The bytes are parsed and analysed, the analysis is redacted, and the pieces of the
 * redaction are then zipped or sealed one after another. The order matters: the redaction consumes
 * the analysis, and packaging empties the redaction as it goes, so sizes and steps are measured
 * before that. The audit runs the same analysis and size checks as the seal, but needs no keys.
 * The coroutine entry points move their arguments into a background job that runs the blocking
 * versions.
 */
#include "excel/xlsx_layered_baker.h"

#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_package_limits.h"
#include "excel/xlsx_preflight.h"
#include "excel/xlsx_work.h"
#include "foundation/log_service.h"
#include "foundation/refusal_lines.h"
#include "sealing/baker.h"
#include "sealing/guarded_worker.h"

#include <exception>
#include <future>
#include <stdexcept>

namespace tressel {

namespace {

QString tooLargeToOpen(const QString& what, qint64 bytes, qint64 cap, qsizetype selectedColumns) {
    // The four texts go into a single arg call, which fills its places in one pass, so a percent
    // sign and digit inside `what` (it can carry a part name from the workbook) are not taken for
    // another place.
    return QStringLiteral("%1 would take %2, more than the %3 Tressel reads when it opens the package; %4")
        .arg(what, readableSize(bytes), readableSize(cap), xlsxSmallerSealHint(selectedColumns));
}

const QString kManifestList = QStringLiteral("its list of redacted cells (tr_manifest.json)");

// What a member of the redacted workbook unpacks to: its bytes, or the size
// of a part deflated as it was written.
qint64 unpackedSize(const ZipWriteEntry& entry) {
    return entry.asStored ? qint64(entry.asStored->size) : qint64(entry.bytes.size());
}

}  // namespace

// Judges the redacted workbook by its unpacked sizes, before it is zipped; the zipped file is
// measured separately by requireOpenableMember. The comparisons are strict, so a size or count
// equal to its limit passes.
void requireWithinOpenerLimits(const XlsxRedaction& redaction) {
    const xlsx_package::OpenerLimits opener = xlsx_package::openerLimits();
    if (qint64(redaction.manifestJson.size()) > opener.manifestBytes) {
        throw xlsxRefusal(xlsx::couldNotRepackage,
                          {tooLargeToOpen(kManifestList, redaction.manifestJson.size(), opener.manifestBytes,
                                          redaction.selectedColumns)});
    }
    const ZipReadLimits& limits = opener.workbook;
    if (std::int64_t(redaction.package.size()) > limits.maxEntries) {
        throw xlsxRefusal(xlsx::couldNotRepackage,
                          {QStringLiteral("the redacted workbook would hold %1, more than the %2 Tressel reads in a "
                                          "workbook")
                               .arg(readableCount(qint64(redaction.package.size()), QStringLiteral("parts")),
                                    readableCount(limits.maxEntries, QStringLiteral("parts")))});
    }
    // One pass serves both checks: a single part over its own cap is refused by name inside the
    // loop, and the sum is judged only once no part was too large alone. Many parts that each fit
    // can still fail on the total.
    qint64 total = 0;
    for (const ZipWriteEntry& entry : redaction.package) {
        const qint64 size = unpackedSize(entry);
        total += size;
        if (size > limits.maxEntryBytes) {
            throw xlsxRefusal(xlsx::couldNotRepackage,
                              {tooLargeToOpen(QStringLiteral("the redacted part %1").arg(quotedInput(entry.name)),
                                              size, limits.maxEntryBytes, redaction.selectedColumns)});
        }
    }
    if (total > limits.maxTotalBytes) {
        throw xlsxRefusal(xlsx::couldNotRepackage,
                          {tooLargeToOpen(QStringLiteral("the redacted workbook, unpacked,"), total,
                                          limits.maxTotalBytes, redaction.selectedColumns)});
    }
}

void requireManifestCanBeOpened(const XlsxDuziAnalysis& analysis) {
    // The list of redacted cells is the manifest but for a few lines per
    // fragment; it is measured as it will be written.
    const xlsx_package::OpenerLimits opener = xlsx_package::openerLimits();
    // Needs only the taint result, so an oversized list is refused without redacting anything.
    const XlsxAuditListSize list = measureAuditList(analysis.taint);
    const qsizetype selected = selectedColumnCount(analysis.selection);
    const QString cells = readableCount(qint64(analysis.taint.cells.size()), QStringLiteral("cells"));
    const QString read = selected == 1 ? QStringLiteral("read the selected column")
                                       : QStringLiteral("read the selected columns");
    if (list.bytes > opener.manifestBytes) {
        throw xlsxRefusal(xlsx::couldNotRepackage,
                          {QStringLiteral("%1 would take %2, more than the %3 Tressel reads when it opens the package "
                                          "(it names each of the %4 that %5); %6")
                               .arg(kManifestList, readableSize(list.bytes), readableSize(opener.manifestBytes), cells,
                                    read, xlsxSmallerSealHint(selected))});
    }
    // Separate from the check above because a list that is short as a whole can still hold one
    // text over the limit for a single text. The remedy differs too: choosing fewer columns is not
    // suggested here, shorter names are.
    if (list.longestText > opener.manifestTextBytes) {
        throw xlsxRefusal(xlsx::couldNotRepackage,
                          {QStringLiteral("%1 would hold a text of %2 (a sheet name, cell address or reason), more "
                                          "than the %3 Tressel reads of one text when it opens the package; shorten "
                                          "the workbook's sheet names and cell addresses and try again")
                               .arg(kManifestList, readableSize(list.longestText),
                                    readableSize(opener.manifestTextBytes))});
    }
}

// Measures `bytes` as they stand in the package, so a fragment is measured after sealing and the
// redacted workbook after zipping.
void requireOpenableMember(const ZipWriteEntry& member, qsizetype selectedColumns) {
    const qint64 cap = xlsx_package::openerLimits().memberBytes;
    if (qint64(member.bytes.size()) > cap) {
        throw xlsxRefusal(xlsx::couldNotRepackage,
                          {tooLargeToOpen(quotedInput(member.name), member.bytes.size(), cap, selectedColumns)});
    }
}

WorkMeter::Steps openersSteps(const XlsxRedaction& redaction) {
    // The division rounds down and the added step covers the remainder, so the estimate does not
    // fall short and an empty part still costs one. At 64 bytes a step, 130 bytes give 130 / 64 +
    // 1 = 3.
    const auto bytesSteps = [](qint64 bytes) { return WorkMeter::Steps(bytes / xlsx_work::kBytesPerStep + 1); };
    // The listing takes a step an entry; each entry is inflated twice (once
    // checked or read, once as it is written out) in chunks of a step each
    // and one per 64 bytes (at most 64 chunks: each one doubles the bytes
    // read), and parsed at one step per 64 bytes (the parts that are not XML
    // are never parsed: counted as if they were).
    WorkMeter::Steps steps = WorkMeter::Steps(redaction.package.size());
    for (const ZipWriteEntry& entry : redaction.package) {
        // The factor 3 is two inflations and one parse; 2 * 64 is the bound on doubling chunks,
        // once per inflation. At 64 bytes a step, a part of 6400 bytes adds 3 * 101 + 128 = 431
        // steps.
        steps += 3 * bytesSteps(unpackedSize(entry)) + 2 * 64;
    }
    // The workbook part's sheet entries, a step each (fewer than its '<').
    // Each fragment is parsed, then put back one child of its root at a time
    // (fewer than its '<').
    for (const auto& [name, text] : redaction.fragments) {
        // Counting '<' overstates the number of children, since closing tags and nested elements
        // count as well; that keeps the figure an upper bound without parsing the text.
        steps += bytesSteps(text.size()) + WorkMeter::Steps(text.count('<'));
    }
    for (const ZipWriteEntry& entry : redaction.package) {
        if (entry.name == QLatin1String("xl/workbook.xml")) {
            steps += WorkMeter::Steps(entry.bytes.count('<'));
        }
    }
    return steps;
}

XlsxLayeredBaker::XlsxLayeredBaker(SealFunction seal) : seal_(std::move(seal)) {}

XlsxLayeredBaker::XlsxLayeredBaker()
    : seal_([](const QByteArray& bytes, const QString& key) { return Baker().duziData(bytes, key); }) {}

// Opens the meter that analyzeMetered relies on: that method dereferences the current meter, so it
// must run inside a withXlsxWorkMeter call.
XlsxDuziAnalysis XlsxLayeredBaker::analyze(const QByteArray& bytes, const QStringList& selectedFields) {
    return withXlsxWorkMeter(xlsx_work::kAnalysisBudget, "Excel analysis",
                             [&] { return analyzeMetered(bytes, selectedFields); });
}

XlsxDuziAnalysis XlsxLayeredBaker::analyzeMetered(const QByteArray& bytes, const QStringList& selectedFields,
                                                  QByteArray* handedOver) {
    // The analysis and the redaction read worksheets only through their
    // documents.
    XlsxWorkbook workbook = XlsxWorkbook::parse(bytes, true, true);
    // When set, this points at the very array `bytes` refers to, so `bytes` is empty from here on
    // and must not be read again in this method.
    if (handedOver) {
        *handedOver = QByteArray();  // nothing after the parse reads the workbook's file
    }
    // The admission reads the parsed workbook beside the column search and
    // the taint analysis; its refusal still comes before theirs, and a
    // missing field's before any. (The future waits for the admission when
    // it goes, before the workbook does, on every way out.)
    std::future<void> admission = std::async(std::launch::async, [&workbook, meter = WorkMeter::current()] {
        // The pointer was captured on the calling thread; putting this thread on the same meter
        // makes the preflight draw on the same budget as the work running beside it.
        WorkMeter::Use use(*meter);
        runPreflight(workbook);
    });
    const std::vector<ColumnLocation> locations = XlsxColumnFinder::columnLocations(workbook);
    // The map holds pointers into `locations`, which is const and outlives it, so they stay valid.
    // If two locations gave the same field name, the later insert would replace the earlier.
    QHash<QString, const ColumnLocation*> byField;
    for (const ColumnLocation& location : locations) {
        byField.insert(xlsxFieldName(location.sheet, location.column), &location);
    }
    QStringList unknown;
    XlsxSelection selection;
    // Groups the fields by sheet in the order the sheets are first named: Products!C, Orders!A,
    // Products!D becomes Products with C and D, then Orders with A. Unknown fields are gathered
    // instead of thrown at once, so one refusal lists them together.
    for (const QString& field : selectedFields) {
        const ColumnLocation* location = byField.value(field, nullptr);
        if (!location) {
            unknown.append(QStringLiteral("no column \"%1\" in this workbook \u2014 columns are addressed as "
                                          "Sheet!Letter (e.g. Products!C); if the file changed, re-select the columns "
                                          "and try again")
                               .arg(field));
            continue;
        }
        auto sheet = std::find_if(selection.begin(), selection.end(),
                                  [&](const XlsxSelectedSheet& s) { return s.sheet == location->sheet; });
        if (sheet == selection.end()) {
            selection.push_back({location->sheet, {}});
            // The iterator is taken afresh because push_back may have moved the vector's elements.
            sheet = selection.end() - 1;
        }
        // A field given twice is kept once, so the same column is not handed to the taint analysis
        // a second time.
        const bool known = std::any_of(sheet->columns.begin(), sheet->columns.end(),
                                       [&](const auto& column) { return column.first == location->column; });
        if (!known) {
            sheet->columns.emplace_back(location->column, field);
        }
    }
    if (!unknown.isEmpty()) {
        // Leaves without asking the future for its result, so anything the preflight threw is
        // dropped and the missing fields are what the caller hears of.
        throw xlsxRefusal(xlsx::fieldNotFound, unknown);
    }
    XlsxColumnRowRule rowRule = XlsxColumnRowRule::of(locations);
    TaintResult taint;
    std::exception_ptr taintRefusal;
    try {
        taint = computeTaint(workbook, selection, rowRule);
    } catch (...) {
        // Held back instead of thrown here, because the preflight may still be running and its
        // refusal takes precedence when both fail.
        taintRefusal = std::current_exception();
    }
    // Rethrows the preflight's refusal, if there was one. It also has to come before the workbook
    // is moved below: the other thread reads it by reference until this returns.
    admission.get();
    if (taintRefusal) {
        std::rethrow_exception(taintRefusal);
    }
    XlsxDuziAnalysis analysis =
        XlsxDuziAnalysis::of(std::move(workbook), std::move(selection), std::move(rowRule), std::move(taint));
    _requireRestorableSharedSpans(analysis);
    return analysis;
}

XlsxRedaction XlsxLayeredBaker::redactArchive(XlsxDuziAnalysis& analysis, const QString& originalFilename) {
    return redactXlsxAnalysis(analysis, originalFilename);
}

QHash<QString, QString> XlsxLayeredBaker::_resolveFieldKeys(const KeySet& keySet, const QStringList& selectedFields) {
    QHash<QString, QString> keys;
    QStringList problems;
    for (const QString& field : selectedFields) {
        // Collects every match instead of stopping at the first, since a second key for the same
        // column has to be refused, not silently passed over.
        std::vector<const ChildKey*> matches;
        for (const ChildKey& child : keySet.child) {
            if (child.field == field) {
                matches.push_back(&child);
            }
        }
        if (matches.empty()) {
            problems.append(QStringLiteral("no encryption key was issued for the column \"%1\"").arg(field));
        } else if (matches.size() > 1) {
            // The count is filled in first and the field name last, so a name that itself contains
            // something like %2 is not altered by a later arg call.
            problems.append(QStringLiteral("%1 encryption keys were issued for the column \"%2\", so the right one "
                                           "cannot be chosen")
                                .arg(matches.size())
                                .arg(field));
        } else {
            keys.insert(field, matches.front()->duziKey);
        }
    }
    // Thrown only after the whole selection was looked at, so missing and ambiguous keys are
    // reported together. When this returns normally, the map has an entry for each selected field,
    // which the sealing loop relies on.
    if (!problems.isEmpty()) {
        throw xlsxRefusal(xlsx::couldNotEncrypt, problems);
    }
    return keys;
}

QByteArray XlsxLayeredBaker::_zip(const std::vector<ZipWriteEntry>& archive, const QString& what) {
    const QByteArray bytes = writeZipEntries(archive);
    // An empty result can only mean failure: even a zip archive without entries has an end record
    // of 22 bytes.
    if (bytes.isEmpty()) {
        throw xlsxRefusal(xlsx::couldNotRepackage, {QStringLiteral("failed to encode the %1 archive").arg(what)});
    }
    return bytes;
}

QByteArray XlsxLayeredBaker::duziLayeredXlsxNow(const QString& originalFilename, const QByteArray& bytes,
                                                const KeySet& keySet, const QStringList& selectedFields) const {
    // Checked before the meter is opened. An empty selection is a caller's mistake, hence
    // invalid_argument and not one of the workbook refusals.
    if (selectedFields.isEmpty()) {
        throw std::invalid_argument("selectedFields: A layered xlsx duzi needs at least one selected field");
    }
    return withXlsxWorkMeter(xlsx_work::kSealBudget, "Excel seal",
                             [&] { return sealMetered(originalFilename, bytes, keySet, selectedFields); });
}

QByteArray XlsxLayeredBaker::duziLayeredXlsxNow(const QString& originalFilename, QByteArray&& bytes,
                                                const KeySet& keySet, const QStringList& selectedFields) const {
    if (selectedFields.isEmpty()) {
        throw std::invalid_argument("selectedFields: A layered xlsx duzi needs at least one selected field");
    }
    // A local, non-const owner is what lets the analysis release the bytes: sealMetered gets it
    // both as the input to read and as the pointer to clear.
    QByteArray owned = std::move(bytes);
    return withXlsxWorkMeter(xlsx_work::kSealBudget, "Excel seal",
                             [&] { return sealMetered(originalFilename, owned, keySet, selectedFields, &owned); });
}

QByteArray XlsxLayeredBaker::sealMetered(const QString& originalFilename, const QByteArray& bytes,
                                         const KeySet& keySet, const QStringList& selectedFields,
                                         QByteArray* handedOver) const {
    tressel::log().i(QStringLiteral("=== xlsx layered duzi: %1 ===").arg(originalFilename));
    QHash<QString, QString> keys;
    XlsxRedaction redaction;
    {
        // The parsed workbook and the taint result go before the packaging
        // and the seals.
        XlsxDuziAnalysis analysis = handedOver ? withXlsxWorkMeter(xlsx_work::kAnalysisBudget, "Excel analysis", [&] {
            // analyze() has no way to pass `handedOver`, so this branch repeats its metering with
            // the same budget and label. Either way the analysis runs under its own meter inside
            // the seal's.
            return analyzeMetered(bytes, selectedFields, handedOver);
        })
                                               : analyze(bytes, selectedFields);
        // Keys and size checks come ahead of the redaction, so a selection that cannot be sealed
        // is refused before that work. They come after the analysis, so an unknown column is
        // reported as such and not as a missing key.
        keys = _resolveFieldKeys(keySet, selectedFields);
        requireSealable(analysis);
        redaction = redactArchive(analysis, originalFilename);
        tressel::log().d(QStringLiteral("Redacted %1 fragment(s), %2 tainted cell(s)")
                    .arg(redaction.fragments.size())
                    .arg(analysis.taint.taintedCount()));
    }

    // What the opener reads is checked as each piece is made, before the
    // package is put together: a package past one of its limits would open
    // with no key.
    requireWithinOpenerLimits(redaction);
    chargeWork(openersSteps(redaction));
    // Each piece goes as soon as what is made of it is: the redacted
    // workbook's members once zipped, each fragment's plaintext once sealed,
    // the members of the package once zipped; only the package and its
    // sealed copy are ever held together.
    std::vector<ZipWriteEntry> outer;
    // Two more than the fragments: the redacted workbook and the manifest. Three fragments make
    // five members.
    outer.reserve(redaction.fragments.size() + 2);
    outer.push_back({QStringLiteral("original.xlsx"), _zip(redaction.package, QStringLiteral("redacted workbook")), true});
    // Swapping with an empty temporary gives the memory back at once; clear() would keep the
    // vector's capacity.
    std::vector<ZipWriteEntry>().swap(redaction.package);
    requireOpenableMember(outer.back(), redaction.selectedColumns);
    for (size_t i = 0; i < redaction.fragments.size(); ++i) {
        auto& [name, text] = redaction.fragments[i];
        // Fragments and fieldByFragment are parallel lists: entry i of both must describe the same
        // fragment, or its text would be sealed under another column's key.
        const QString& field = redaction.fieldByFragment[i].second;
        outer.push_back({xlsxFragmentPath(name), seal_(text, keys.value(field)), true});
        // Drops this reference to the plaintext before the next fragment is sealed. `text` refers
        // into the redaction, so the emptied entry stays in the list and the indexes still match.
        text = QByteArray();
        requireOpenableMember(outer.back(), redaction.selectedColumns);
    }
    // The manifest gets no key of its own; like the redacted workbook, it is covered by the outer
    // seal alone. Its size was checked above, before this move emptied it.
    outer.push_back({QStringLiteral("tr_manifest.json"), std::move(redaction.manifestJson), false, 1});
    // Adds up the members as they are stored in `outer`, sealed or zipped, which differs from the
    // unpacked total checked earlier. Members that each pass their own cap can still exceed this
    // sum or the count.
    qint64 outerBytes = 0;
    for (const ZipWriteEntry& entry : outer) {
        outerBytes += entry.bytes.size();
    }
    const xlsx_package::OpenerLimits opener = xlsx_package::openerLimits();
    if (std::int64_t(outer.size()) > opener.outerEntries || outerBytes > opener.outerBytes) {
        throw xlsxRefusal(xlsx::couldNotRepackage,
                          {QStringLiteral("the sealed package would hold %1 in %2, more than Tressel opens (%3 in "
                                          "%4)")
                               .arg(readableSize(outerBytes),
                                    readableCount(qint64(outer.size()), QStringLiteral("members")),
                                    readableSize(opener.outerBytes),
                                    readableCount(opener.outerEntries, QStringLiteral("members")))});
    }
    QByteArray package = _zip(outer, QStringLiteral("package"));
    std::vector<ZipWriteEntry>().swap(outer);
    // The outer layer uses the greatGrandchild key, so opening it reveals the redacted workbook
    // and the manifest, while each fragment still needs its column's key.
    const QByteArray sealed = seal_(package, keySet.greatGrandchild.duziKey);
    package = QByteArray();
    tressel::log().i(QStringLiteral("=== xlsx layered duzi complete (%1 bytes) ===").arg(sealed.size()));
    return sealed;
}

QCoro::Task<QByteArray> XlsxLayeredBaker::duziLayeredXlsx(QString originalFilename, QByteArray bytes, KeySet keySet,
                                                          QStringList selectedFields) const {
    // The job owns copies or moved values of what it uses, including the seal function, so it does
    // not touch this object while it runs. It is mutable because a const capture could not be
    // moved from.
    auto work = [seal = seal_, originalFilename = std::move(originalFilename), bytes = std::move(bytes),
                 keySet = std::move(keySet), selectedFields = std::move(selectedFields)]() mutable {
        // The move selects the overload that takes the bytes over, so the workbook's file is
        // released after parsing instead of staying in the job until the seal ends.
        return XlsxLayeredBaker(seal).duziLayeredXlsxNow(originalFilename, std::move(bytes), keySet, selectedFields);
    };
    co_return co_await runInBackground(std::move(work));
}

void XlsxLayeredBaker::requireSealable(const XlsxDuziAnalysis& analysis) {
    requireManifestCanBeOpened(analysis);
    requireFragmentsCanBeWritten(analysis);
}

XlsxTaintAudit XlsxLayeredBaker::auditNow(const QByteArray& bytes, const QStringList& selectedFields) {
    const XlsxDuziAnalysis analysis = analyze(bytes, selectedFields);
    // The same check the seal makes after its analysis, so a selection too large to seal is
    // refused before the sender is asked to confirm it.
    requireSealable(analysis);
    XlsxTaintAudit audit;
    audit.taintedCells = analysis.taint.taintedCells();
    audit.notKept = xlsxNotKept(analysis.workbook);
    // Flattens the addresses grouped by sheet into one pair per address: a sheet with two cleared
    // addresses gives two pairs with the same sheet name.
    for (const auto& [sheet, addresses] : analysis.taint.clearedCandidates.entries) {
        for (const QString& address : addresses) {
            audit.clearedCandidates.emplace_back(sheet, address);
        }
    }
    return audit;
}

QCoro::Task<XlsxTaintAudit> XlsxLayeredBaker::audit(QByteArray bytes, QStringList selectedFields) {
    auto work = [bytes = std::move(bytes), selectedFields = std::move(selectedFields)] {
        return auditNow(bytes, selectedFields);
    };
    co_return co_await runInBackground(std::move(work));
}

}  // namespace tressel
