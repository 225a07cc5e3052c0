#include "sealing/shared/field_baker.h"

#include "foundation/bounded_json.h"
#include "foundation/utf8_validator.h"
#include "sealing/field_token.h"
#include "sealing/format_error.h"

#include <QHash>
#include <QSet>

#include <nlohmann/json.hpp>

namespace tressel::shared {

namespace {

using Json = nlohmann::ordered_json;
using Row = QList<QByteArray>;

// Rows of cells: cells separated by commas, a cell may be enclosed in double
// quotes (a doubled quote inside stands for one), rows end at a line feed (a
// carriage return just before it belongs to the line end). A line feed at
// the very end starts no further row.
QList<Row> parseCsv(const QByteArray& text) {
    QList<Row> rows;
    if (text.isEmpty()) {
        return rows;
    }
    Row row;
    QByteArray cell;
    bool quoted = false;
    bool rowOpen = false;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char c = text[i];
        rowOpen = true;
        if (quoted) {
            if (c == '"') {
                if (i + 1 < n && text[i + 1] == '"') {
                    cell.append('"');
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                cell.append(c);
            }
        } else if (c == '"' && cell.isEmpty()) {
            quoted = true;
        } else if (c == ',') {
            row.append(cell);
            cell.clear();
        } else if (c == '\n' || (c == '\r' && i + 1 < n && text[i + 1] == '\n')) {
            if (c == '\r') {
                ++i;
            }
            row.append(cell);
            cell.clear();
            rows.append(row);
            row.clear();
            rowOpen = false;
        } else {
            cell.append(c);
        }
    }
    if (quoted) {
        throw FormatError("The CSV file has a quoted cell that is never closed");
    }
    if (rowOpen) {
        row.append(cell);
        rows.append(row);
    }
    return rows;
}

QByteArray csvCell(const QByteArray& cell) {
    if (cell.contains(',') || cell.contains('"') || cell.contains('\r') || cell.contains('\n')) {
        QByteArray quoted = cell;
        quoted.replace("\"", "\"\"");
        return '"' + quoted + '"';
    }
    return cell;
}

QByteArray writeCsv(const QList<Row>& rows) {
    QByteArray out;
    for (qsizetype r = 0; r < rows.size(); ++r) {
        if (r > 0) {
            out.append("\r\n");
        }
        for (qsizetype c = 0; c < rows[r].size(); ++c) {
            if (c > 0) {
                out.append(',');
            }
            out.append(csvCell(rows[r][c]));
        }
    }
    return out;
}

void requireUtf8(const QByteArray& data) {
    if (!Utf8Validator::isValid(data)) {
        throw FormatError("The file is not valid UTF-8 text");
    }
}

// A header name without the white space around it. A byte-order mark counts
// as white space: spreadsheet programs put one before the first name, and
// left there it would keep that column from matching its field.
QByteArray trimmedName(const QByteArray& cell) {
    const QString name = QString::fromUtf8(cell);
    const auto blank = [](QChar c) { return c.isSpace() || c == QChar(0xFEFF); };
    qsizetype begin = 0;
    qsizetype end = name.size();
    while (begin < end && blank(name[begin])) {
        ++begin;
    }
    while (end > begin && blank(name[end - 1])) {
        --end;
    }
    return name.sliced(begin, end - begin).toUtf8();
}

QString quoteList(const QStringList& names) { return names.join(QStringLiteral(", ")); }

// The child key of each field; refuses a field with two keys.
QHash<QString, const ChildKey*> keysByField(const KeySet& keySet) {
    QHash<QString, const ChildKey*> keys;
    for (const ChildKey& child : keySet.child) {
        if (keys.contains(child.field)) {
            throw FieldSealingRefused(
                QStringLiteral("The key set holds more than one key for the field \"%1\". "
                               "Aborting to prevent ambiguous encryption.")
                    .arg(child.field)
                    .toStdString());
        }
        keys.insert(child.field, &child);
    }
    return keys;
}

// The text a JSON value is sealed as: a string as it is, anything else in
// its JSON notation.
// A data file the user seals: read whole already, so the size cap is its
// own size; nesting is allowed deeper than in messages.
JsonLimits fieldJsonLimits(const QByteArray& data) {
    return {.maxBytes = static_cast<std::size_t>(data.size()), .maxDepth = 256, .maxValues = 20'000'000};
}

std::string textForm(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

}  // namespace

QByteArray FieldBaker::duzi(const QByteArray& data, const QString& fileType, const KeySet& keySet,
                            const QStringList& selectedFields) {
    if (selectedFields.isEmpty()) {
        return duziData(data, keySet.greatGrandchild.duziKey);
    }
    if (fileType != QStringLiteral("csv") && fileType != QStringLiteral("json")) {
        throw FieldSealingRefused(QStringLiteral("Field-level encryption of \"%1\" files is not handled here (only "
                                                 "csv, json are). Aborting rather than sealing the file unredacted.")
                                      .arg(fileType)
                                      .toStdString());
    }
    QStringList missing;
    for (const QString& field : selectedFields) {
        if (keySet.findChild(field) == nullptr) {
            missing << field;
        }
    }
    if (!missing.isEmpty()) {
        throw FieldSealingRefused(QStringLiteral("No encryption keys found for configured fields: %1. Aborting to "
                                                 "prevent unencrypted data exposure.")
                                      .arg(quoteList(missing))
                                      .toStdString());
    }
    keysByField(keySet);
    const QByteArray fields =
        fileType == QStringLiteral("csv") ? duziCsvFields(data, keySet, selectedFields) : duziJsonFields(data, keySet);
    return duziData(fields, keySet.greatGrandchild.duziKey);
}

QByteArray FieldBaker::duziCsvFields(const QByteArray& data, const KeySet& keySet, const QStringList& selectedFields) {
    requireUtf8(data);
    const auto keys = keysByField(keySet);
    QList<Row> rows = parseCsv(data);
    if (rows.isEmpty()) {
        return data;
    }
    Row& header = rows[0];
    QList<const ChildKey*> columnKeys;
    QSet<QString> seen;
    for (QByteArray& name : header) {
        name = trimmedName(name);
        const QString field = QString::fromUtf8(name);
        if (seen.contains(field) && selectedFields.contains(field)) {
            throw FieldSealingRefused(QStringLiteral("The CSV header names the column \"%1\" more than once. "
                                                     "Aborting to keep every column intact.")
                                          .arg(field)
                                          .toStdString());
        }
        seen.insert(field);
        columnKeys.append(keys.value(field, nullptr));
    }
    for (qsizetype r = 1; r < rows.size(); ++r) {
        Row& row = rows[r];
        while (row.size() < header.size()) {
            row.append(QByteArray());
        }
        for (qsizetype c = 0; c < header.size(); ++c) {
            if (columnKeys[c] != nullptr && !row[c].isEmpty()) {
                row[c] = fieldToken(duziData(row[c], columnKeys[c]->duziKey)).toLatin1();
            }
        }
    }
    return writeCsv(rows);
}

QByteArray FieldBaker::duziJsonFields(const QByteArray& data, const KeySet& keySet) {
    requireUtf8(data);
    const auto keys = keysByField(keySet);
    std::string error;
    const Json document = parseBoundedJson(data, fieldJsonLimits(data), &error);
    if (document.is_discarded()) {
        throw FormatError("The JSON file cannot be read: " + error);
    }
    // Recursion stays within the reading's depth cap; members are appended
    // as read (their keys are distinct).
    const std::function<Json(const Json&)> walk = [&](const Json& value) -> Json {
        if (value.is_object()) {
            Json out = Json::object();
            for (const auto& [name, member] : value.items()) {
                const ChildKey* key = keys.value(QString::fromStdString(name), nullptr);
                const std::string text = key == nullptr || member.is_null() ? std::string() : textForm(member);
                if (key != nullptr && !member.is_null() && !text.empty()) {
                    const QByteArray sealed = duziData(QByteArray::fromStdString(text), key->duziKey);
                    appendDistinctMember(out, name, fieldToken(sealed).toStdString());
                } else if (member.is_object() || member.is_array()) {
                    appendDistinctMember(out, name, walk(member));
                } else {
                    appendDistinctMember(out, name, member);
                }
            }
            return out;
        }
        if (value.is_array()) {
            Json out = Json::array();
            for (const Json& element : value) {
                out.push_back(element.is_object() || element.is_array() ? walk(element) : element);
            }
            return out;
        }
        return value;
    };
    return QByteArray::fromStdString(walk(document).dump(2));
}

}  // namespace tressel::shared
