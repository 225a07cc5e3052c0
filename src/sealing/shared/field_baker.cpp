#include "sealing/shared/field_baker.h"

#include "foundation/bounded_json.h"
#include "foundation/utf8_validator.h"
#include "sealing/field_token.h"
#include "sealing/format_error.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tressel::shared {

namespace {

using Json = nlohmann::ordered_json;
using Row = QList<QByteArray>;

// The bytes of one cell of a CSV text as it stands: [begin, end) in the
// text, and its value (quotes taken away, a doubled quote inside standing
// for one).
struct CsvCell {
    qsizetype begin = 0;
    qsizetype end = 0;
    QByteArray value;
};

// Reads a CSV text row by row, in one pass, with the bytes of each cell:
// cells separated by commas, a cell may be enclosed in double quotes, rows
// end at a line feed (a carriage return just before it belongs to the line
// end). A line feed at the very end starts no further row. Only the current
// row is held.
class CsvRows {
public:
    explicit CsvRows(const QByteArray& text) : text_(text) {}

    // The next row's cells, or false after the last row.
    bool next(QList<CsvCell>& row) {
        row.clear();
        const qsizetype n = text_.size();
        if (at_ >= n) {
            return false;
        }
        CsvCell cell{.begin = at_, .end = 0, .value = {}};
        bool quoted = false;
        for (qsizetype i = at_; i < n; ++i) {
            const char c = text_[i];
            if (quoted) {
                if (c == '"') {
                    if (i + 1 < n && text_[i + 1] == '"') {
                        cell.value.append('"');
                        ++i;
                    } else {
                        quoted = false;
                    }
                } else {
                    cell.value.append(c);
                }
            } else if (c == '"' && cell.value.isEmpty()) {
                quoted = true;
            } else if (c == ',') {
                cell.end = i;
                row.append(std::exchange(cell, CsvCell{.begin = i + 1, .end = 0, .value = {}}));
            } else if (c == '\n' || (c == '\r' && i + 1 < n && text_[i + 1] == '\n')) {
                cell.end = i;
                row.append(std::move(cell));
                at_ = c == '\r' ? i + 2 : i + 1;
                return true;
            } else {
                cell.value.append(c);
            }
        }
        if (quoted) {
            throw FormatError("The CSV file has a quoted cell that is never closed");
        }
        cell.end = n;
        row.append(std::move(cell));
        at_ = n;
        return true;
    }

private:
    const QByteArray& text_;
    qsizetype at_ = 0;
};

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

// A data file the user seals: read whole already, so the size cap is its
// own size; nesting is allowed deeper than in messages.
JsonLimits fieldJsonLimits(const QByteArray& data) {
    return {.maxBytes = static_cast<std::size_t>(data.size()), .maxDepth = 256, .maxValues = 20'000'000};
}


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

// The file as it was, each value of a keyed column replaced by its token in
// double quotes: line ends, quoting, a byte-order mark and a final line end
// stay as they were.
QByteArray FieldBaker::duziCsvFields(const QByteArray& data, const KeySet& keySet, const QStringList& selectedFields) {
    requireUtf8(data);
    const auto keys = keysByField(keySet);
    CsvRows rows(data);
    QList<CsvCell> row;
    if (!rows.next(row)) {
        return data;
    }
    QList<const ChildKey*> columnKeys;
    QSet<QString> seen;
    for (const CsvCell& cell : row) {
        const QString field = QString::fromUtf8(trimmedName(cell.value));
        if (seen.contains(field) && selectedFields.contains(field)) {
            throw FieldSealingRefused(QStringLiteral("The CSV header names the column \"%1\" more than once. "
                                                     "Aborting to keep every column intact.")
                                          .arg(field)
                                          .toStdString());
        }
        seen.insert(field);
        columnKeys.append(keys.value(field, nullptr));
    }
    QByteArray out;
    qsizetype copied = 0;
    while (rows.next(row)) {
        for (qsizetype c = 0; c < std::min(row.size(), columnKeys.size()); ++c) {
            const CsvCell& cell = row[c];
            if (columnKeys[c] == nullptr || cell.value.isEmpty()) {
                continue;
            }
            out.append(QByteArrayView(data).sliced(copied, cell.begin - copied));
            out.append(quotedToken(QByteArrayView(data).sliced(cell.begin, cell.end - cell.begin), *columnKeys[c]));
            copied = cell.end;
        }
    }
    out.append(QByteArrayView(data).sliced(copied));
    return out;
}

// The file as it was, each keyed member's value (not null, not an empty
// string) replaced by its token in double quotes; other values are walked
// into. The walk keeps its own stack, one entry per open container.
QByteArray FieldBaker::duziJsonFields(const QByteArray& data, const KeySet& keySet) {
    requireUtf8(data);
    const auto keys = keysByField(keySet);
    std::string error;
    if (parseBoundedJson(data, fieldJsonLimits(data), &error).is_discarded()) {
        throw FormatError("The JSON file cannot be read: " + error);
    }
    // The text is well-formed JSON from here on.
    const qsizetype n = data.size();
    const auto blank = [&](qsizetype i) {
        while (i < n && (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' || data[i] == '\r')) {
            ++i;
        }
        return i;
    };
    const auto stringEnd = [&](qsizetype i) {  // i at the opening quote
        for (++i; i < n && data[i] != '"'; ++i) {
            if (data[i] == '\\') {
                ++i;
            }
        }
        return std::min(i + 1, n);
    };
    const auto valueEnd = [&](qsizetype i) {
        qsizetype depth = 0;
        for (; i < n; ++i) {
            const char c = data[i];
            if (c == '"') {
                i = stringEnd(i) - 1;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']' || c == ',') {
                if (depth == 0) {
                    break;
                }
                if (c != ',' && --depth == 0) {
                    return i + 1;
                }
            } else if (depth == 0 && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
                break;
            }
        }
        return i;
    };
    const auto memberName = [&](qsizetype begin, qsizetype end) {
        const QByteArrayView raw = QByteArrayView(data).sliced(begin, end - begin);
        if (!raw.contains('\\')) {
            return QString::fromUtf8(raw.sliced(1, raw.size() - 2));
        }
        return QString::fromStdString(Json::parse(raw.begin(), raw.end()).get<std::string>());
    };

    QByteArray out;
    qsizetype copied = 0;
    std::vector<bool> inObject;
    qsizetype i = blank(data.startsWith("\xEF\xBB\xBF") ? 3 : 0);
    bool expectMember = false;
    for (;;) {
        if (expectMember) {
            const qsizetype nameEnd = stringEnd(i);
            const ChildKey* key = keys.value(memberName(i, nameEnd), nullptr);
            i = blank(blank(nameEnd) + 1);  // past the colon
            if (key != nullptr && data[i] != 'n') {
                const qsizetype end = valueEnd(i);
                const QByteArrayView raw = QByteArrayView(data).sliced(i, end - i);
                if (raw != "\"\"") {
                    out.append(QByteArrayView(data).sliced(copied, i - copied));
                    out.append(quotedToken(raw, *key));
                    copied = end;
                }
                i = end;
            } else {
                expectMember = false;
                continue;  // the value is read below
            }
        } else if (data[i] == '{' || data[i] == '[') {
            inObject.push_back(data[i] == '{');
            i = blank(i + 1);
            if (data[i] != '}' && data[i] != ']') {
                expectMember = inObject.back();
                continue;
            }
            inObject.pop_back();
            ++i;
        } else if (data[i] == '"') {
            i = stringEnd(i);
        } else {
            i = valueEnd(i);
        }
        // After a value: the next member or element, or the ends of containers.
        for (;;) {
            i = blank(i);
            if (inObject.empty() || i >= n) {
                out.append(QByteArrayView(data).sliced(copied));
                return out;
            }
            if (data[i] == ',') {
                i = blank(i + 1);
                expectMember = inObject.back();
                break;
            }
            inObject.pop_back();  // a closing bracket
            ++i;
        }
    }
}

QByteArray FieldBaker::quotedToken(QByteArrayView written, const ChildKey& key) {
    QByteArray value;
    value.reserve(written.size() + 1);
    value.append(kWrittenValueMark);
    value.append(written);
    return '"' + fieldToken(duziData(value, key.duziKey)).toLatin1() + '"';
}

}  // namespace tressel::shared
