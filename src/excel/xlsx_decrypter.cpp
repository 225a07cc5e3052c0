#include "excel/xlsx_decrypter.h"

#include "excel/xlsx_unbake_internal.h"

#include "excel/xlsx_column_finder.h"
#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_manifest_members.h"
#include "excel/xlsx_package_limits.h"
#include "excel/xlsx_redaction.h"
#include "excel/xlsx_sheet_windows.h"
#include "excel/xlsx_work.h"
#include "excel/xlsx_workbook.h"
#include "excel/xlsx_written_xml.h"
#include "excel/xlsx_xml_part.h"
#include "foundation/bounded_json.h"
#include "foundation/file_helpers.h"
#include "foundation/log_service.h"
#include "foundation/refusal_lines.h"
#include "office/office_namespaces.h"
#include "office/package_zip.h"
#include "office/xml_screen.h"
#include "office/xml_walk.h"
#include "sealing/guarded_worker.h"
#include "sealing/sealed_members.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <utility>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tressel {

using namespace xlsx_unbake;

namespace {

// The workbook's sheets by name; refuses names Excel would compare apart
// from how Tressel does, and two sheets on one worksheet part.
QHash<QString, XlsxSheet*> sheetsByNameChecked(XlsxWorkbook& workbook) {
    QHash<QString, XlsxSheet*> sheetsByName;
    QHash<QString, QString> foldedNames;
    QHash<QString, QString> paths;
    for (XlsxSheet& sheet : workbook.sheets()) {
        bool ascii = !sheet.name.isEmpty();
        for (QChar c : sheet.name) {
            ascii = ascii && c.unicode() >= 0x20 && c.unicode() <= 0x7E;
        }
        if (!ascii) {
            throw cannotOpen(QStringLiteral("the workbook has a sheet whose name is outside plain ASCII, which Tressel "
                                            "cannot compare the way Excel does"));
        }
        const QString folded = sheet.name.toLower();
        if (foldedNames.contains(folded)) {
            throw cannotOpen(QStringLiteral("sheets \"%1\" and \"%2\" have the same name (Excel treats sheet names as "
                                            "case-insensitive)")
                                 .arg(quotedInput(foldedNames.value(folded)), quotedInput(sheet.name)));
        }
        foldedNames.insert(folded, sheet.name);
        if (paths.contains(sheet.path)) {
            throw cannotOpen(QStringLiteral("sheets \"%1\" and \"%2\" are the same worksheet")
                                 .arg(quotedInput(paths.value(sheet.path)), quotedInput(sheet.name)));
        }
        paths.insert(sheet.path, sheet.name);
        sheetsByName.insert(sheet.name, &sheet);
    }
    return sheetsByName;
}

// What the stand-ins the fragments left unrestored on one sheet say: the
// redacted cells of each sealed column, by the field the column's cells are
// sealed under, and the rest (a dependent formula cell's, which any field's
// data on the sheet may hold, or a first row's).
struct UnrestoredCells {
    std::map<QString, qint64> ofField;  // by name: the lines come in one order
    qint64 rest = 0;
};

UnrestoredCells unrestoredCellsOf(const StandIns& standIns, const QString& sheet, const QHash<QString, quint64>& fields) {
    // Counted by column first: a withheld column leaves every one of its
    // cells unrestored.
    std::vector<qint64> byColumn;
    UnrestoredCells cells;
    standIns.forEachUnrestoredMark([&](std::optional<std::uint64_t> key) {
        // Below the first row, a cell of a sealed column is that column's
        // alone (a cell a column seals and a dependency claims too is
        // refused when the package is sealed).
        if (!key || (*key >> 16) < 2) {
            ++cells.rest;
            return;
        }
        const auto column = size_t(*key & 0xFFFF);
        if (column >= byColumn.size()) {
            byColumn.resize(column + 1, 0);
        }
        ++byColumn[column];
    });
    for (size_t column = 1; column < byColumn.size(); ++column) {
        if (byColumn[column] == 0) {
            continue;
        }
        const QString field = xlsxFieldName(sheet, columnLetters(int(column)));
        if (fields.contains(field)) {
            cells.ofField[field] += byColumn[column];
        } else {
            cells.rest += byColumn[column];
        }
    }
    return cells;
}

QString redactedCells(qint64 count, const QString& sheet) {
    return QStringLiteral("%1 redacted cell%2 on sheet \"%3\"")
        .arg(count)
        .arg(count == 1 ? QString() : QStringLiteral("s"), quotedInput(sheet));
}

// The redacted cells the workbook still shows say which columns were sealed
// too. A marked stand-in nothing restored in a sealed column stands for that
// column's data on its sheet, unless the sheet's data of that column stays
// shut: data the package no longer carries. Any other is told so only on a
// sheet where no column data stays shut (or a cell the sender's workbook held
// so already). Gives the column data missing whose field opened nowhere (no
// key judges it).
QStringList shutUnrestoredStandIns(const std::vector<ManifestFragment>& fragments,
                                   const std::vector<OpenedFragment>& opened, const OriginalWorkbook& original,
                                   SealedMembers& members) {
    const XlsxWorkbook& workbook = original.workbook;
    QHash<QString, quint64> groups;
    QSet<quint64> openedGroups;
    QSet<QString> shutSheets;
    QSet<std::pair<QString, QString>> shutData;  // sheet, field
    for (size_t i = 0; i < fragments.size(); ++i) {
        groups.insert(fragments[i].field, fragments[i].group);
        if (opened[i].plaintext) {
            openedGroups.insert(fragments[i].group);
        } else {
            shutSheets.insert(fragments[i].sheet);
            shutData.insert({fragments[i].sheet, fragments[i].field});
        }
    }
    QStringList missing;
    for (size_t s = 0; s < workbook.sheets().size(); ++s) {
        const StandIns* standIns = original.sheets[s].standIns.get();
        if (!standIns) {
            continue;
        }
        const QString& sheet = workbook.sheets()[s].name;
        const UnrestoredCells cells = unrestoredCellsOf(*standIns, sheet, groups);
        for (const auto& [field, count] : cells.ofField) {
            if (shutData.contains({sheet, field})) {
                continue;
            }
            const quint64 group = groups.value(field);
            if (openedGroups.contains(group)) {
                members.shut(QString(),
                             QStringLiteral("the \"%1\" column data of %2").arg(field, redactedCells(count, sheet)),
                             SealedMembers::Shut::Missing, group);
            } else {
                missing.append(QStringLiteral("the file is missing the \"%1\" column data of %2")
                                   .arg(field, redactedCells(count, sheet)));
            }
        }
        if (cells.rest > 0 && !shutSheets.contains(sheet)) {
            members.shut(QString(), QStringLiteral("the column data of ") + redactedCells(cells.rest, sheet),
                         SealedMembers::Shut::Missing);
        }
    }
    return missing;
}

// The restored workbook's archive: each worksheet written with its restored
// cells, every other part carried over; empty when it could not be written.
QByteArray restoredWorkbook(OriginalWorkbook& original) {
    XlsxWorkbook& workbook = original.workbook;
    QHash<QString, size_t> sheetsByPath;
    for (size_t i = 0; i < workbook.sheets().size(); ++i) {
        sheetsByPath.insert(workbook.sheets()[i].path, i);
    }
    std::vector<ZipWriteEntry> entries;
    std::vector<std::unique_ptr<std::string>> printed;
    // One reader of the redacted workbook for every part inflated again as
    // the archive is written, one after another.
    std::optional<ZipArchiveReader> reader;
    const auto archiveReader = [&] {
        if (!reader) {
            reader.emplace(original.archive, xlsx_package::openerLimits().workbook);
        }
        return &*reader;
    };
    for (size_t e = 0; e < workbook.archive().size(); ++e) {
        const ZipEntry& entry = workbook.archive()[e];
        if (entry.kind != ZipEntry::Kind::File) {
            continue;
        }
        const auto sheet = sheetsByPath.constFind(entry.name);
        if (sheet == sheetsByPath.cend()) {
            ZipWriteEntry written{entry.name, entry.bytes};
            if (!workbook.isHeld(e)) {
                // A part only carried over (the shared strings, a worksheet
                // part no sheet reads, any other), checked but not held: its
                // bytes go into the restored workbook as the package holds
                // them (its CRC-32 and size checked when it was read), never
                // inflated and deflated again; inflated again as it is
                // written only when the archive does not hold it plainly.
                if (std::optional<ZipStoredForm> form = archiveReader()->storedForm(e)) {
                    written.asStored = std::move(*form);
                } else {
                    const SheetText text{std::nullopt, archiveReader(), e, 0,
                                         std::uint64_t(workbook.unheldSize(e))};
                    written.producedSize = text.size;
                    written.produce = [text](const ZipWriteEntry::Sink& sink) { produceRestored(text, nullptr, sink); };
                }
            }
            entries.push_back(std::move(written));
            continue;
        }
        const OriginalWorkbook::Sheet& read = original.sheets[*sheet];
        std::optional<SheetText> text;
        if (read.streamed) {
            text = SheetText{std::nullopt, archiveReader(), e, read.skip, read.size};
        } else if (read.written) {
            text = SheetText{};
            text->held = read.written;
        }
        // Deflated at the fastest level, as the seal deflates the redacted
        // workbook: a sheet can hold a gigabyte of XML, and the slower
        // levels take several times as long on it for a few tenths less.
        ZipWriteEntry written{entry.name, {}};
        written.level = 1;
        printed.push_back(std::make_unique<std::string>());
        writeSheet(workbook.sheets()[*sheet], read.held, text, read.standIns.get(), written, *printed.back());
        entries.push_back(std::move(written));
    }
    return writeZipEntries(entries);
}

}  // namespace

QString XlsxDecrypter::unbakeLayeredXlsxNow(const QStringList& keys, const QString& outputPath,
                                            const QString& packageDir, QStringList* withheldColumns) const {
    QStringList withheld;
    QString written = withXlsxWorkMeter(xlsx_work::kOpenBudget, "Excel open",
                                        [&] { return unbakeMetered(keys, outputPath, packageDir, withheld); });
    if (withheldColumns) {
        *withheldColumns = std::move(withheld);
    }
    return written;
}

QString XlsxDecrypter::unbakeMetered(const QStringList& keys, const QString& outputPath, const QString& packageDir,
                                     QStringList& withheldColumns) const {
    tressel::log().d(QStringLiteral("xlsx layered unbake: package %1, output %2, %3 key(s)")
                .arg(packageDir, outputPath)
                .arg(keys.size()));
    // The workbook is read and parsed beside the manifest; whatever it
    // refuses is raised in its turn, after the manifest's and the
    // inventory's refusals, as if it had been read then.
    // The package in a folder, or the opened package's archive read where
    // it lies; each thread reads it through a reader of its own.
    PackageMembers package(packageDir);
    std::future<OriginalWorkbook> reading =
        std::async(std::launch::async, [own = PackageMembers(package), meter = WorkMeter::current()]() mutable {
            WorkMeter::Use use(*meter);
            return readOriginal(own);
        });
    const nlohmann::ordered_json manifest = readManifest(package);
    const std::vector<ManifestFragment> fragments = fragmentsOf(manifest);
    checkFragmentInventory(fragments, package);
    OriginalWorkbook original = reading.get();
    XlsxWorkbook& workbook = original.workbook;

    const QHash<QString, XlsxSheet*> sheetsByName = sheetsByNameChecked(workbook);

    // The stand-ins of each sheet a fragment names, checked before any
    // fragment is put back.
    std::vector<StandIns*> standInsOf(fragments.size());
    std::vector<bool> streamedSheetOf(fragments.size());
    for (size_t i = 0; i < fragments.size(); ++i) {
        XlsxSheet* sheet = sheetsByName.value(fragments[i].sheet, nullptr);
        if (!sheet) {
            throw cannotOpen(QStringLiteral("the package names a sheet \"%1\" that the workbook does not contain")
                                 .arg(fragments[i].sheet));
        }
        const OriginalWorkbook::Sheet& read = original.sheets[size_t(sheet - workbook.sheets().data())];
        if (read.refusal) {
            std::rethrow_exception(read.refusal);
        }
        standInsOf[i] = read.standIns.get();
        streamedSheetOf[i] = read.streamed;
    }

    // Each fragment is opened in its turn, and its tree goes once its cells
    // are spliced into a sheet that takes them as bytes: no more than one
    // fragment's tree is held then.
    std::vector<OpenedFragment> opened(fragments.size());
    SealedMembers members(keys);
    int restored = 0;
    int left = 0;
    for (size_t i = 0; i < fragments.size(); ++i) {
        const ManifestFragment& fragment = fragments[i];
        // Into a sheet read in windows, a fragment is read in windows too
        // when it can be, and no tree of it is made.
        opened[i] = openFragment(*this, fragment, members, package, !streamedSheetOf[i]);
        if (opened[i].failure) {
            std::rethrow_exception(opened[i].failure);
        }
        if (!opened[i].plaintext) {
            tressel::log().i(QStringLiteral("No key for the \"%1\" column on sheet \"%2\" \u2014 its cells stay redacted")
                        .arg(fragment.field, fragment.sheet));
            if (!withheldColumns.contains(fragment.field)) {
                withheldColumns.append(fragment.field);
            }
            ++left;
            continue;
        }
        if (streamedSheetOf[i]) {
            if (spliceInWindows(fragment, *opened[i].plaintext, *standInsOf[i])) {
                ++restored;
                continue;
            }
            parseFragment(opened[i]);
        }
        splice(fragment, opened[i], *standInsOf[i]);
        ++restored;
        // A streamed sheet takes each restored cell as the bytes it was
        // written as: when all are known, the fragment's tree goes now.
        if (streamedSheetOf[i] && !opened[i].written.empty() &&
            std::none_of(opened[i].written.begin(), opened[i].written.end(),
                         [](std::string_view bytes) { return bytes.empty(); })) {
            opened[i].document.reset();
            std::vector<std::string_view>().swap(opened[i].written);
        }
    }
    tressel::log().i(QStringLiteral("Restored %1 fragment(s), %2 left redacted").arg(restored).arg(left));
    const QStringList missing = shutUnrestoredStandIns(fragments, opened, original, members);
    // Column data whose key the reader holds, and which that key does not
    // open, is damage, not a column the reader may not see; so is column
    // data the package no longer carries.
    if (const QStringList damage = members.damage() + missing; !damage.isEmpty()) {
        throw xlsxRefusal(xlsx::cannotOpen, damage);
    }

    // The stand-ins' addresses are not looked up again: their index goes
    // before the restored workbook is written.
    for (OriginalWorkbook::Sheet& sheet : original.sheets) {
        if (sheet.standIns) {
            sheet.standIns->releaseIndex();
        }
    }

    const QByteArray bytes = restoredWorkbook(original);
    if (bytes.isEmpty()) {
        throw cannotOpen(QStringLiteral("the restored workbook could not be repackaged"));
    }
    writeFileThroughPartial(outputPath, bytes);
    tressel::log().i(QStringLiteral("=== xlsx layered unbake complete: %1 ===").arg(outputPath));
    return outputPath;
}

QCoro::Task<QString> XlsxDecrypter::unbakeLayeredXlsx(QStringList keys, QString outputPath, QString packageDir,
                                                      std::function<void(QStringList)> onWithheld) const {
    auto work = [keys = std::move(keys), outputPath = std::move(outputPath), packageDir = std::move(packageDir)] {
        QStringList withheld;
        QString written = XlsxDecrypter().unbakeLayeredXlsxNow(keys, outputPath, packageDir, &withheld);
        return std::make_pair(std::move(written), std::move(withheld));
    };
    auto [written, withheld] = co_await runInBackground(std::move(work));
    if (onWithheld) {
        onWithheld(std::move(withheld));
    }
    co_return written;
}

}  // namespace tressel
