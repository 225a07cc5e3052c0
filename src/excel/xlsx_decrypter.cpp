#include "excel/xlsx_decrypter.h"

#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_redaction.h"
#include "excel/xlsx_workbook.h"
#include "excel/xlsx_xml_part.h"
#include "foundation/bounded_json.h"
#include "foundation/file_helpers.h"
#include "foundation/log_service.h"
#include "sealing/guarded_worker.h"
#include "word/word_namespaces.h"
#include "word/word_package_zip.h"
#include "word/word_xml_screen.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <cstdio>

namespace tressel {

namespace {

constexpr qint64 kManifestCap = qint64(64) * 1024 * 1024;
constexpr qint64 kPartCap = qint64(512) * 1024 * 1024;

XlsxDuziException cannotOpen(const QString& detail) {
    return xlsxRefusal(xlsx::cannotOpen, {detail});
}

QByteArray readPart(const QString& packageDir, const QString& relative, qint64 cap) {
    std::optional<QByteArray> bytes = readRegularFile(QDir(packageDir).filePath(relative), cap);
    if (!bytes) {
        throw cannotOpen(QStringLiteral("the file is missing its ") + relative);
    }
    return std::move(*bytes);
}

// Writes through "<path>.partial" and a rename; the partial file goes on failure.
void writeThroughPartial(const QString& path, const QByteArray& bytes) {
    const QString partial = path + QStringLiteral(".partial");
    QFile file(partial);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() || !file.flush()) {
        const QString error = file.errorString();
        file.close();
        QFile::remove(partial);
        throw std::runtime_error(QStringLiteral("could not write %1: %2").arg(path, error).toStdString());
    }
    file.close();
    if (std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(path).constData()) != 0) {
        QFile::remove(partial);
        throw std::runtime_error(QStringLiteral("could not write %1").arg(path).toStdString());
    }
}

struct ManifestFragment {
    QString field;
    QString fragment;
    QString sheet;
};

QString jsonText(const nlohmann::ordered_json& value) {
    if (value.is_string()) {
        return QString::fromStdString(value.get<std::string>());
    }
    return QString::fromStdString(value.dump());
}

nlohmann::ordered_json readManifest(const QString& packageDir) {
    const QByteArray bytes = readPart(packageDir, QStringLiteral("tr_manifest.json"), kManifestCap);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    for (qsizetype i = 0; i < bytes.size();) {
        const int length = utf8SequenceLength(p, i, bytes.size());
        if (length == 0) {
            throw cannotOpen(QStringLiteral("tr_manifest.json is not valid UTF-8 text"));
        }
        i += length;
    }
    nlohmann::ordered_json manifest =
        parseBoundedJson(std::string_view(bytes.constData(), size_t(bytes.size())),
                         JsonLimits{.maxBytes = size_t(kManifestCap), .maxValues = size_t(kManifestCap) / 4});
    if (manifest.is_discarded()) {
        throw cannotOpen(QStringLiteral("tr_manifest.json is not valid JSON"));
    }
    if (!manifest.is_object()) {
        throw cannotOpen(QStringLiteral("tr_manifest.json is not a JSON object"));
    }
    const auto version = manifest.find("formatVersion");
    if (version == manifest.end() || version->is_null()) {
        throw cannotOpen(QStringLiteral("tr_manifest.json has no formatVersion"));
    }
    const bool known = version->is_number() && (version->get<double>() == 1.0 || version->get<double>() == 2.0);
    if (!known) {
        throw cannotOpen(QStringLiteral("this file was written in package format \"%1\", which this version of "
                                        "Tressel cannot open \u2014 update Tressel and try again")
                             .arg(jsonText(*version)));
    }
    return manifest;
}

std::vector<ManifestFragment> fragmentsOf(const nlohmann::ordered_json& manifest) {
    const auto fields = manifest.find("fields");
    if (fields == manifest.end() || !fields->is_object()) {
        throw cannotOpen(QStringLiteral("tr_manifest.json has no field list"));
    }
    static const QRegularExpression shape(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_]+\\.xml")));
    std::vector<ManifestFragment> fragments;
    QSet<QString> seen;
    for (const auto& [key, list] : fields->items()) {
        const QString field = QString::fromStdString(key);
        if (!list.is_array()) {
            throw cannotOpen(QStringLiteral("the \"%1\" entry in tr_manifest.json is not a list").arg(field));
        }
        for (const nlohmann::ordered_json& entry : list) {
            const bool complete = entry.is_object() && entry.contains("fragment") && entry["fragment"].is_string() &&
                                  entry.contains("sheet") && entry["sheet"].is_string();
            if (!complete) {
                throw cannotOpen(
                    QStringLiteral("the \"%1\" entry in tr_manifest.json is missing its fragment or sheet name").arg(field));
            }
            const QString fragment = QString::fromStdString(entry["fragment"].get<std::string>());
            if (!shape.match(fragment).hasMatch()) {
                throw cannotOpen(QStringLiteral("tr_manifest.json names a fragment \"%1\", which is not a shape Tressel "
                                                "writes")
                                     .arg(fragment));
            }
            if (seen.contains(fragment)) {
                throw cannotOpen(QStringLiteral("tr_manifest.json names the fragment \"%1\" more than once").arg(fragment));
            }
            seen.insert(fragment);
            fragments.push_back({field, fragment, QString::fromStdString(entry["sheet"].get<std::string>())});
        }
    }
    return fragments;
}

void checkFragmentInventory(const std::vector<ManifestFragment>& fragments, const QString& packageDir) {
    QStringList expected;
    for (const ManifestFragment& fragment : fragments) {
        expected.append(fragment.fragment + QStringLiteral(".enc"));
    }
    const QString folder = QDir(packageDir).filePath(QStringLiteral("encrypted_columns"));
    const QFileInfo folderInfo(folder);
    QSet<QString> present;
    QStringList extras;
    if (folderInfo.isSymLink()) {
        throw xlsxRefusal(xlsx::cannotOpen, {QStringLiteral("the file carries a link \"encrypted_columns\" where "
                                                            "column data belongs")});
    }
    if (folderInfo.isDir()) {
        const QSet<QString> wanted(expected.begin(), expected.end());
        const QFileInfoList entries =
            QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                       QDir::Name);
        for (const QFileInfo& entry : entries) {
            if (entry.isSymLink()) {
                extras.append(QStringLiteral("the file carries a link \"%1\" where column data belongs")
                                  .arg(entry.fileName()));
                continue;
            }
            present.insert(entry.fileName());
            if (!wanted.contains(entry.fileName())) {
                extras.append(QStringLiteral("the file carries column data \"%1\" that tr_manifest.json does not "
                                             "account for")
                                  .arg(entry.fileName()));
            }
        }
    }
    QStringList problems;
    for (const QString& name : expected) {
        if (!present.contains(name)) {
            problems.append(QStringLiteral("the file is missing its encrypted_columns/") + name);
        }
    }
    problems.append(extras);
    if (!problems.isEmpty()) {
        throw xlsxRefusal(xlsx::cannotOpen, problems);
    }
}

bool isStandIn(pugi::xml_node cell) {
    return std::string_view(cell.attribute("t").value()) == "inlineStr" && !cell.child("f") && !cell.child("v") &&
           cell.child("is");
}

QString standInText(pugi::xml_node cell) {
    QString text;
    forEachXmlElement(cell, [&](pugi::xml_node element) {
        if (isNamed(element, "t")) {
            text += elementText(element);
        }
    });
    return text;
}

using Slots = QHash<QString, pugi::xml_node>;

Slots slotsOf(const XlsxSheet& sheet) {
    Slots standIns;
    forEachXmlElement(sheet.document->document_element(), [&](pugi::xml_node cell) {
        if (!isNamed(cell, "c") || !isStandIn(cell)) {
            return;
        }
        const pugi::xml_attribute r = cell.attribute("r");
        if (!r) {
            throw xlsxRefusal(xlsx::cellsWithoutAddresses, {QStringLiteral("sheet \"%1\"").arg(sheet.name)});
        }
        const QString address = fromXml(r.value());
        if (standIns.contains(address)) {
            throw cannotOpen(QStringLiteral("sheet \"%1\" has two cells at %2 that stand in for redacted content")
                                 .arg(sheet.name, address));
        }
        standIns.insert(address, cell);
    });
    return standIns;
}

QStringList splitList(const char* text) {
    QStringList pieces;
    for (const QString& piece : fromXml(text).split(QLatin1Char(','))) {
        if (!piece.isEmpty()) {
            pieces.append(piece);
        }
    }
    return pieces;
}

void splice(const ManifestFragment& fragment, const QByteArray& plaintext, Slots& standIns) {
    const QString column = QStringLiteral("the \"%1\" column data on sheet \"%2\"").arg(fragment.field, fragment.sheet);
    XmlDocument document;
    try {
        document = parseXlsxPart(plaintext);
    } catch (const XlsxPartError&) {
        throw cannotOpen(column + QStringLiteral(" is corrupt"));
    }
    const pugi::xml_node root = document->document_element();
    if (localNameOf(root) != "trFragment") {
        throw cannotOpen(column + QStringLiteral(" is not column data"));
    }
    QSet<QString> names;
    for (pugi::xml_attribute attribute : root.attributes()) {
        names.insert(fromXml(attribute.name()));
    }
    const QSet<QString> required = {QStringLiteral("sheet"), QStringLiteral("col"), QStringLiteral("field")};
    QSet<QString> allowed = required;
    allowed.insert(QStringLiteral("labelCells"));
    if (!names.contains(required) || !allowed.contains(names)) {
        throw cannotOpen(column + QStringLiteral(" does not describe itself the way Tressel wrote it"));
    }
    const QString rootSheet = fromXml(root.attribute("sheet").value());
    if (rootSheet != fragment.sheet) {
        throw cannotOpen(QStringLiteral("column data sealed for sheet \"%1\" is filed under sheet \"%2\"")
                             .arg(rootSheet, fragment.sheet));
    }
    const QString rootField = fromXml(root.attribute("field").value());
    if (rootField != fragment.field) {
        throw cannotOpen(QStringLiteral("column data sealed for the \"%1\" column is filed under the \"%2\" column")
                             .arg(rootField, fragment.field));
    }
    const QStringList columns = splitList(root.attribute("col").value());
    QSet<QString> labels;
    for (const QString& label : splitList(root.attribute("labelCells").value())) {
        CellRef ref;
        try {
            ref = splitCellRef(label);
        } catch (const CellRefError&) {
            throw cannotOpen(column + QStringLiteral(" declares a label cell \"%1\", which is not an address").arg(label));
        }
        if (!columns.contains(ref.letters)) {
            throw cannotOpen(column + QStringLiteral(" declares a label cell %1 outside its own column").arg(label));
        }
        labels.insert(label);
    }
    for (pugi::xml_node cell = root.first_child(); cell; cell = cell.next_sibling()) {
        if (cell.type() != pugi::node_element) {
            continue;
        }
        const std::string_view local = localNameOf(cell);
        if (local != "c") {
            throw cannotOpen(column + QStringLiteral(" carries an unexpected <%1> element")
                                          .arg(QString::fromUtf8(local.data(), qsizetype(local.size()))));
        }
        const pugi::xml_attribute r = cell.attribute("r");
        if (!r) {
            throw xlsxRefusal(xlsx::cellsWithoutAddresses, {QStringLiteral("sheet \"%1\"").arg(fragment.sheet)});
        }
        const QString address = fromXml(r.value());
        const pugi::xml_node slot = standIns.take(address);
        if (!slot || (!labels.contains(address) && standInText(slot) != kXlsxRedactedText)) {
            throw cannotOpen(QStringLiteral("sheet \"%1\" cell %2 is not a redacted cell, but the \"%3\" column data "
                                            "claims it")
                                 .arg(fragment.sheet, address, fragment.field));
        }
        slot.parent().insert_copy_before(cell, slot);
        slot.parent().remove_child(slot);
    }
}

QByteArray serializeWhole(const pugi::xml_document& document) {
    struct Writer : pugi::xml_writer {
        QByteArray bytes;
        void write(const void* data, size_t size) override { bytes.append(static_cast<const char*>(data), qsizetype(size)); }
    } writer;
    document.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return writer.bytes;
}

}  // namespace

QString XlsxDecrypter::unbakeLayeredXlsxNow(const QStringList& keys, const QString& outputPath,
                                            const QString& packageDir) const {
    tressel::log().d(QStringLiteral("xlsx layered unbake: package %1, output %2, %3 key(s)")
                .arg(packageDir, outputPath)
                .arg(keys.size()));
    const nlohmann::ordered_json manifest = readManifest(packageDir);
    const std::vector<ManifestFragment> fragments = fragmentsOf(manifest);
    checkFragmentInventory(fragments, packageDir);
    const QByteArray original = readPart(packageDir, QStringLiteral("original.xlsx"), kPartCap);
    XlsxWorkbook workbook = XlsxWorkbook::parse(original);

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
                                 .arg(foldedNames.value(folded), sheet.name));
        }
        foldedNames.insert(folded, sheet.name);
        if (paths.contains(sheet.path)) {
            throw cannotOpen(QStringLiteral("sheets \"%1\" and \"%2\" are the same worksheet")
                                 .arg(paths.value(sheet.path), sheet.name));
        }
        paths.insert(sheet.path, sheet.name);
        sheetsByName.insert(sheet.name, &sheet);
    }

    QHash<QString, Slots> standIns;
    for (const ManifestFragment& fragment : fragments) {
        XlsxSheet* sheet = sheetsByName.value(fragment.sheet, nullptr);
        if (!sheet) {
            throw cannotOpen(QStringLiteral("the package names a sheet \"%1\" that the workbook does not contain")
                                 .arg(fragment.sheet));
        }
        if (!standIns.contains(fragment.sheet)) {
            standIns.insert(fragment.sheet, slotsOf(*sheet));
        }
    }

    int restored = 0;
    int left = 0;
    for (const ManifestFragment& fragment : fragments) {
        const QByteArray sealed = readPart(packageDir, xlsxFragmentPath(fragment.fragment), kPartCap);
        std::optional<QByteArray> plaintext;
        for (const QString& key : keys) {
            plaintext = tryDecrypt(sealed, key);
            if (plaintext) {
                break;
            }
        }
        if (!plaintext) {
            tressel::log().i(QStringLiteral("No key for the \"%1\" column on sheet \"%2\" \u2014 its cells stay redacted")
                        .arg(fragment.field, fragment.sheet));
            ++left;
            continue;
        }
        splice(fragment, *plaintext, standIns[fragment.sheet]);
        ++restored;
    }
    tressel::log().i(QStringLiteral("Restored %1 fragment(s), %2 left redacted").arg(restored).arg(left));

    QHash<QString, const XlsxSheet*> sheetsByPath;
    for (const XlsxSheet& sheet : workbook.sheets()) {
        sheetsByPath.insert(sheet.path, &sheet);
    }
    std::vector<ZipWriteEntry> entries;
    for (const ZipEntry& entry : workbook.archive()) {
        if (entry.kind != ZipEntry::Kind::File) {
            continue;
        }
        const XlsxSheet* sheet = sheetsByPath.value(entry.name, nullptr);
        entries.push_back({entry.name, sheet ? serializeWhole(*sheet->document) : entry.bytes});
    }
    const QByteArray bytes = writeZipEntries(entries);
    if (bytes.isEmpty()) {
        throw cannotOpen(QStringLiteral("the restored workbook could not be repackaged"));
    }
    writeThroughPartial(outputPath, bytes);
    tressel::log().i(QStringLiteral("=== xlsx layered unbake complete: %1 ===").arg(outputPath));
    return outputPath;
}

QCoro::Task<QString> XlsxDecrypter::unbakeLayeredXlsx(QStringList keys, QString outputPath, QString packageDir) const {
    auto work = [keys = std::move(keys), outputPath = std::move(outputPath), packageDir = std::move(packageDir)] {
        return XlsxDecrypter().unbakeLayeredXlsxNow(keys, outputPath, packageDir);
    };
    co_return co_await runInBackground(std::move(work));
}

}  // namespace tressel
