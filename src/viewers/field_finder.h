#pragma once

// The selectable fields of a structured file, for the layered editor: the
// header cells of a CSV file, the keys of a JSON document, the data columns
// of a workbook. Stateless: every call reads the file afresh.

#include "foundation/log_service.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>

namespace tressel {

// The longest CSV header row read (in bytes); a longer one fails the listing.
inline constexpr qint64 kCsvHeaderMaxBytes = 16LL << 20;

class FieldFinder {
public:
    using ColumnLister = std::function<QCoro::Task<QStringList>(QString path)>;

    // `columns` lists a workbook's field names (default: the Excel engine's
    // finder).
    explicit FieldFinder(LogService& log = tressel::log(), ColumnLister columns = {});

    // The fields of the file; `extension` (without the dot) is compared in any
    // case with "csv", "json" and "xlsx". CSV and JSON failures, and an
    // unsupported extension, give an empty list and an error line in the log;
    // a workbook's failures reach the caller.
    QCoro::Task<QStringList> select(QString path, QString extension) const;

private:
    LogService* log_;
    ColumnLister columns_;
};

// The cells of the first row (comma separated, double-quoted cells, rows
// ending in "\n"), trimmed, empty ones dropped, duplicates kept.
QStringList _findFieldsCsv(const QByteArray& firstRowBytes);
// The bytes of the first CSV row of the file (a quoted cell may span lines),
// read without loading the rest. Throws when unreadable, not UTF-8, or longer
// than kCsvHeaderMaxBytes.
QByteArray readCsvFirstRow(const QString& path);
// Keys in document order, depth first, arrays through their first element
// only, each key once. Throws std::runtime_error for malformed JSON, or JSON
// over the inspection caps (file_inspection.h).
QStringList _findFieldsJson(const QByteArray& text);

}  // namespace tressel
