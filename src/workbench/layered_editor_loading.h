#pragma once

// How the layered editor reads its file: the units each file type offers
// (pages, slides, workbook columns, structured fields, or a text to mark) and
// what it keeps for previews and for the duzi. All reading and parsing runs
// in workers; this code only awaits them.

#include "excel/xlsx_column_finder.h"
#include "foundation/log_service.h"
#include "powerpoint/powerpoint_preview_process.h"
#include "services/layered_tasks.h"
#include "viewers/layer_membership.h"
#include "viewers/thumbnail_source.h"
#include "workbench/layered_duzi_view.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <vector>

namespace tressel {

// The text of every failure of the editor that is not an engine's refusal.
inline const QString& kLayeredFileUnreadable = LayeredDuziView::kReadFailure;

// The type of a file for the editor: the text after the last "." of its
// path, in lower case ("" without one).
QString layeredFileType(const QString& path);

// The workbook columns as items ("Sheet!C") and the field list's headings:
// group = the sheet name, label = "Column C" or "Column C · <header label>".
// A column on a sheet whose name is blank is an item with no heading.
struct LayeredXlsxColumns {
    QStringList items;
    QHash<QString, FieldDisplay> fieldDisplays;
};
LayeredXlsxColumns layeredXlsxColumns(const std::vector<ColumnLocation>& columns);

// The workers the loader awaits; each empty one is the application's own.
struct LayeredLoaderPorts {
    LogService* log = nullptr;  // none: the application's log (the finders' error lines)
    std::function<QCoro::Task<PdfDocumentHandle>(QString path)> openPdf;
    std::function<QCoro::Task<QStringList>(QString path, QString type)> selectPages;
    std::function<QCoro::Task<std::optional<PowerPointPreviewDocument>>(QString path)> renderSlides;
    std::function<QCoro::Task<QString>(QString path)> readText;
    std::function<QCoro::Task<QByteArray>(QString path)> readDocument;
    std::function<QCoro::Task<DocxAnalysisRecord>(QByteArray bytes)> analyzeDocx;
    std::function<QCoro::Task<std::vector<ColumnLocation>>(QString path)> findColumns;
    std::function<QCoro::Task<QStringList>(QString path, QString type)> selectFields;
};

// Reads the file by its type for the layered editor: PDF pages ("Page n",
// with the open document for thumbnails), deck slides with their previews,
// a text or a Word document's analysed flat text, workbook columns, or the
// fields of a CSV or JSON file. Refusals of the Word and Excel engines are
// thrown as they are (DocxDuziException, XlsxDuziException); the editor shows
// them on its failure card. A CSV, JSON or deck file the finders cannot read
// loads with no items.
QCoro::Task<LayeredLoad> loadLayeredFile(QString path, LayeredLoaderPorts ports = {});

// The bytes of a document the editor reads whole (Word, workbook), in a
// worker; over `kLayeredDocumentReadCap` or not a regular file throws.
inline constexpr qint64 kLayeredDocumentReadCap = qint64(512) * 1024 * 1024;
QCoro::Task<QByteArray> readLayeredDocument(QString path);

// The whole text file as UTF-8, in a worker; over the text duzi's cap or not
// UTF-8 throws.
QCoro::Task<QString> readLayeredText(QString path);

}  // namespace tressel
