/*
 * Lists the names that can be picked as fields from a CSV, JSON or XLSX file. FieldFinder::select
 * lower-cases the extension, passes a workbook to the injected column lister and sends the other
 * two types through findFields to a background worker. There a CSV file takes two steps,
 * readCsvFirstRow cutting out the first row and _findFieldsCsv splitting it into cells, while JSON
 * is read whole under a byte cap and streamed through KeyCollector without building a tree. These
 * helpers throw on trouble, and findFields turns that into a log line and an empty list.
 */
#include "viewers/field_finder.h"

#include "excel/xlsx_column_finder.h"
#include "foundation/utf8_validator.h"
#include "sealing/guarded_worker.h"
#include "viewers/file_inspection.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <vector>

namespace tressel {

namespace {

// Collects keys from JSON events: a key counts only while every array around
// it is at its first element, which is the depth-first walk that visits the
// first element of each array alone.
class KeyCollector : public nlohmann::json::json_sax_t {
public:
    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return enter(false); }
    // Keys inside later array elements are dropped, yet the parser still walks them, so malformed
    // text there fails the listing too.
    bool key(string_t& name) override {
        if (skipping_ == 0) {
            QString text = QString::fromStdString(name);
            if (!seen_.contains(text)) {
                seen_.insert(text);
                keys_.append(std::move(text));
            }
        }
        return true;
    }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(true); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error) override {
        error_ = error.what();
        return false;
    }

    QStringList takeKeys() { return std::move(keys_); }
    const std::string& error() const { return error_; }

private:
    struct Frame {
        bool array;
        std::size_t elements = 0;
        bool skipped;  // this container lies beyond a first array element
    };

    // Every value (scalar or container) counts as an element of the array
    // that holds it.
    void countElement() {
        if (!stack_.empty() && stack_.back().array) {
            // The old count is compared, so this fires once per array, on its second element. For
            // [{"a":1},{"b":2},{"c":3}] skipping_ reads 0, 1, 1 and only a is collected. An array
            // that is itself skipped leaves the counter alone, which keeps skipping_ at 0 or 1.
            if (stack_.back().elements++ == 1 && !stack_.back().skipped) {
                ++skipping_;  // from the second element on, nothing is visited
            }
        }
    }
    bool value() {
        countElement();
        return true;
    }
    bool enter(bool array) {
        // Must come before the push: a container that is a second element then finds skipping_
        // already raised and is marked as skipped.
        countElement();
        // With 64 containers open the next one is refused. Returning false stops the parser
        // without a parse_error call, so the reason has to be stored here.
        if (stack_.size() >= kJsonInspectionMaxDepth) {
            error_ = "JSON text nests deeper than " + std::to_string(kJsonInspectionMaxDepth) + " levels";
            return false;
        }
        stack_.push_back(Frame{array, 0, skipping_ > 0});
        return true;
    }
    bool leave() {
        const Frame frame = stack_.back();
        stack_.pop_back();
        // Takes back the one increment countElement made for this array, under the matching
        // condition; an array of zero or one element never made it.
        if (frame.array && frame.elements > 1 && !frame.skipped) {
            --skipping_;
        }
        return true;
    }

    std::vector<Frame> stack_;
    int skipping_ = 0;
    QStringList keys_;
    QSet<QString> seen_;
    std::string error_;
};

void requireUtf8(const QByteArray& bytes, const QString& what) {
    if (!Utf8Validator::isValid(bytes)) {
        throw std::runtime_error((what + QStringLiteral(" is not UTF-8 text")).toStdString());
    }
}

// Any type but csv is treated as JSON; select lets only those two through, already in lower case.
QStringList findFieldsIn(const QString& path, const QString& type) {
    if (type == QLatin1String("csv")) {
        return _findFieldsCsv(readCsvFirstRow(path));
    }
    const std::optional<QByteArray> text = readUtf8FileCapped(path, kJsonInspectionMaxBytes);
    if (!text) {
        throw std::runtime_error("JSON text is larger than " + std::to_string(kJsonInspectionMaxBytes) + " bytes");
    }
    return _findFieldsJson(*text);
}

QCoro::Task<QStringList> findFields(QString path, QString type, LogService* log) {
    try {
        auto work = runInBackground([path, type] { return findFieldsIn(path, type); });
        co_return co_await std::move(work);
    } catch (const std::exception& error) {
        log->e(QStringLiteral("Error loading %1 file: %2").arg(type, QString::fromUtf8(error.what())));
    }
    co_return QStringList{};
}

}  // namespace

QStringList _findFieldsJson(const QByteArray& text) {
    KeyCollector collector;
    // The parser accepts one value with nothing but whitespace after it, so empty text or trailing
    // data fails. A lone scalar is valid and gives an empty list.
    if (!nlohmann::json::sax_parse(text.constData(), text.constData() + text.size(), &collector)) {
        throw std::runtime_error(collector.error().empty() ? std::string("malformed JSON") : collector.error());
    }
    return collector.takeKeys();
}

QByteArray readCsvFirstRow(const QString& path) {
    if (!QFileInfo(path).isFile()) {
        throw std::runtime_error(QStringLiteral("Cannot read %1: not a regular file").arg(path).toStdString());
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()).toStdString());
    }
    QByteArray row;
    // Kept across chunks, because a quoted cell may cross a chunk border; if it were reset there,
    // a line feed inside the cell would end the row early.
    bool quoted = false;
    while (true) {
        const QByteArray chunk = file.read(64 * 1024);
        if (chunk.isEmpty()) {
            // An empty read means the end of the file or a failure, and only error() tells them
            // apart. At a true end the bytes so far are the row, so a missing final line feed does
            // no harm.
            if (file.error() != QFileDevice::NoError) {
                throw std::runtime_error(
                    QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()).toStdString());
            }
            break;
        }
        for (qsizetype i = 0; i < chunk.size(); ++i) {
            // Single bytes can be compared in UTF-8 text: those of a multi-byte character are all
            // 0x80 or above, so none passes for a quote or a line feed.
            const char c = chunk[i];
            if (c == '"') {
                quoted = !quoted;  // a doubled quote inside a cell flips twice
            } else if (c == '\n' && !quoted) {
                row.append(chunk.constData(), i);
                // Checked on the joined row, since a character may be split between two chunks.
                requireUtf8(row, QStringLiteral("The CSV header"));
                return row;
            }
        }
        row.append(chunk);
        // Keeps a file without line feeds, or with a quote that never closes, from being loaded
        // whole.
        if (row.size() > kCsvHeaderMaxBytes) {
            throw std::runtime_error("CSV header row is longer than " + std::to_string(kCsvHeaderMaxBytes) + " bytes");
        }
    }
    requireUtf8(row, QStringLiteral("The CSV header"));
    return row;
}

// The row "a ""b""", c ,,c gives the fields a "b", c and c. A quote may also open in mid-cell:
// x"1,2"y is the single cell x1,2y.
QStringList _findFieldsCsv(const QByteArray& firstRowBytes) {
    const QString text = QString::fromUtf8(firstRowBytes);
    QStringList cells;
    QString cell;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c == QLatin1Char('"')) {
                if (i + 1 < text.size() && text[i + 1] == QLatin1Char('"')) {
                    cell += c;
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                cell += c;
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c == QLatin1Char(',')) {
            cells.append(cell);
            cell.clear();
        } else if (c == QLatin1Char('\n')) {
            break;
        } else {
            cell += c;
        }
    }
    if (text.isEmpty()) {
        return {};
    }
    // No comma follows the last cell, so the loop leaves it unsaved.
    cells.append(cell);
    QStringList fields;
    for (const QString& raw : cells) {
        // Quoted cells are trimmed as well, and the carriage return of a CRLF row end goes here.
        const QString trimmed = raw.trimmed();
        if (!trimmed.isEmpty()) {
            fields.append(trimmed);
        }
    }
    return fields;
}

// Only the log's address is kept, so the log must outlive the finder.
FieldFinder::FieldFinder(LogService& log, ColumnLister columns) : log_(&log), columns_(std::move(columns)) {
    if (!columns_) {
        columns_ = [](QString path) { return findColumns(std::move(path)); };
    }
}

QCoro::Task<QStringList> FieldFinder::select(QString path, QString extension) const {
    const QString type = extension.toLower();
    if (type == QLatin1String("csv") || type == QLatin1String("json")) {
        auto fields = findFields(path, type, log_);
        co_return co_await std::move(fields);
    }
    if (type == QLatin1String("xlsx")) {
        auto columns = columns_(path);
        co_return co_await std::move(columns);
    }
    log_->e(QStringLiteral("Unsupported file type: ") + extension);
    co_return QStringList{};
}

}  // namespace tressel
