#pragma once

// How the layered editor reads its file: the units each file type offers
// (pages, slides, workbook columns, structured fields, or a text to mark),
// what it keeps for previews and for the duzi, and the text of a failed load.
// All reading and parsing runs in workers; this code only awaits them.

#include "excel/xlsx_column_finder.h"
#include "foundation/log_service.h"
#include "powerpoint/powerpoint_preview_renderer.h"
#include "services/layered_tasks.h"
#include "viewers/layer_membership.h"
#include "viewers/thumbnail_source.h"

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
inline const QString kLayeredFileUnreadable =
    QStringLiteral("Tressel could not read this file. Your layer setup has not been changed.");

// The type of a file for the editor: the text after the last "." of its
// path, in lower case ("" without one).
QString layeredFileType(const QString& path);

// Whether the editor marks passages of a text (txt, docx) rather than
// choosing pages, slides or fields.
bool isLayeredTextType(const QString& fileType);

// The workbook columns as items ("Sheet!C") and the field list's headings:
// group = the sheet name, label = "Column C" or "Column C · <header label>".
// A column on a sheet whose name is blank is an item with no heading.
struct LayeredXlsxColumns {
    QStringList items;
    QHash<QString, FieldDisplay> fieldDisplays;
};
LayeredXlsxColumns layeredXlsxColumns(const std::vector<ColumnLocation>& columns);

// What one successful load read.
struct LayeredFileLoad {
    QString fileType;
    QStringList items;                           // pages, slides or fields; none for texts
    QHash<QString, FieldDisplay> fieldDisplays;  // workbooks only
    std::optional<QString> text;                 // txt, docx: the text sections are marked in
    std::optional<QByteArray> docxBytes;         // the bytes that were analysed
    std::optional<DocxAnalysisRecord> docxAnalysis;
    PdfDocumentHandle pdfDocument;  // the open PDF, kept for thumbnails
    std::optional<PowerPointPreviewDocument> slidePreviews;
    // Where the page and slide thumbnails of this load take their pictures
    // from (one object per load, so thumbnails keep theirs across rebuilds).
    PdfThumbnailSource thumbnails;
};

// A load's outcome: the load, or the failure card's text.
struct LayeredLoadOutcome {
    std::optional<LayeredFileLoad> load;
    QString error;
};

// The workers the loader awaits; each empty one is the application's own.
struct LayeredLoaderPorts {
    LogService* log = nullptr;  // none: the application's log
    std::function<QCoro::Task<PdfDocumentHandle>(QString path)> openPdf;
    std::function<QCoro::Task<QStringList>(QString path, QString type)> selectPages;
    std::function<QCoro::Task<std::optional<PowerPointPreviewDocument>>(QString path)> renderSlides;
    std::function<QCoro::Task<QString>(QString path)> readText;
    std::function<QCoro::Task<QByteArray>(QString path)> readDocument;
    std::function<QCoro::Task<DocxAnalysisRecord>(QByteArray bytes)> analyzeDocx;
    std::function<QCoro::Task<std::vector<ColumnLocation>>(QString path)> findColumns;
    std::function<QCoro::Task<QStringList>(QString path, QString type)> selectFields;
};

// Reads the file by its type. Refusals of the Word and Excel engines give
// their describing texts (logged as warnings); anything else gives
// kLayeredFileUnreadable and is logged as an error and reported. A CSV, JSON
// or deck file the finders cannot read loads with no items. Never throws.
QCoro::Task<LayeredLoadOutcome> loadLayeredFile(QString path, LayeredLoaderPorts ports = {});

// The same, for an editor that may have moved on: when `stillWanted` is false
// after the load (the page is gone, or a newer load has started), nothing
// comes back and the PDF document the load opened is released.
QCoro::Task<std::optional<LayeredLoadOutcome>> loadLayeredFileFor(QString path, std::function<bool()> stillWanted,
                                                                  LayeredLoaderPorts ports = {});

// The bytes of a document the editor reads whole (Word, workbook), in a
// worker; over `kLayeredDocumentReadCap` or not a regular file throws.
inline constexpr qint64 kLayeredDocumentReadCap = qint64(512) * 1024 * 1024;
QCoro::Task<QByteArray> readLayeredDocument(QString path);

// The whole text file as UTF-8, in a worker; over the text duzi's cap or not
// UTF-8 throws.
QCoro::Task<QString> readLayeredText(QString path);

}  // namespace tressel
