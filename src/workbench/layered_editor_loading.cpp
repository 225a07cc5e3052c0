/*
 * Turns a path into the `LayeredLoad` that the editor works from. `loadLayeredFile` turns away
 * what is not a regular file, fills the empty ports with the application's own workers, takes the
 * type from the end of the path and hands over to `readByType`. That coroutine awaits the ports
 * its type needs, one after another, and gathers their results in one record. Failures travel to
 * the awaiting caller as exceptions; nothing here catches them.
 */
#include "workbench/layered_editor_loading.h"

#include "foundation/file_helpers.h"
#include "sealing/guarded_worker.h"
#include "sealing/text_redaction.h"
#include "viewers/field_finder.h"
#include "viewers/file_inspection.h"
#include "viewers/page_finder.h"

#include <QFileInfo>

#include <memory>
#include <stdexcept>

namespace tressel {

namespace {

LogService& logOf(const LayeredLoaderPorts& ports) {
    return ports.log ? *ports.log : tressel::log();
}

void fillDefaults(LayeredLoaderPorts& ports) {
    // Resolved to a plain pointer first: the lambdas below are stored in `ports` itself, so they
    // capture the log and not a reference to the object that holds them.
    LogService* log = &logOf(ports);
    if (!ports.openPdf) {
        ports.openPdf = openPdfPageLayout;
    }
    if (!ports.selectPages) {
        ports.selectPages = [log](QString path, QString type) { return PageFinder(*log).select(path, type); };
    }
    if (!ports.renderSlides) {
        // Drawn in a process of their own, under the kernel's limit on its
        // processor time: the deck is outside input.
        ports.renderSlides = [](QString path) { return PowerPointPreviewProcess::render(std::move(path)); };
    }
    if (!ports.readText) {
        ports.readText = readLayeredText;
    }
    if (!ports.readDocument) {
        ports.readDocument = readLayeredDocument;
    }
    if (!ports.analyzeDocx) {
        ports.analyzeDocx = analyzeDocxInBackground;
    }
    if (!ports.findColumns) {
        ports.findColumns = findColumnFields;
    }
    if (!ports.selectFields) {
        ports.selectFields = [log](QString path, QString type) { return FieldFinder(*log).select(path, type); };
    }
}

// Holds `ports` by reference, so the caller's object must live until the task ends;
// `loadLayeredFile` awaits it with the ports in its own coroutine frame. A type without a branch
// of its own goes to the field finder.
QCoro::Task<LayeredLoad> readByType(QString path, QString type, LayeredLoaderPorts& ports) {
    LayeredLoad load;
    load.fileType = type;
    if (type == QLatin1String("pdf")) {
        auto opening = ports.openPdf(path);
        load.pdfDocument = co_await std::move(opening);
        // A null handle becomes an exception here, because the loop below reads the document's
        // page sizes.
        if (!load.pdfDocument) {
            throw std::runtime_error("The PDF reader gave no document");
        }
        for (qsizetype page = 1; page <= load.pdfDocument->pageSizes.size(); ++page) {
            load.items.append(QStringLiteral("Page ") + QString::number(page));
        }
    } else if (type == QLatin1String("pptx")) {
        auto selecting = ports.selectPages(path, type);
        load.items = co_await std::move(selecting);
        auto rendering = ports.renderSlides(path);
        std::optional<PowerPointPreviewDocument> previews = co_await std::move(rendering);
        // Previews are optional: without them the slides are still listed and both preview members
        // keep their defaults.
        if (previews) {
            load.slidePreviews = std::make_shared<const QList<QByteArray>>(std::move(previews->slides));
            load.slideAspectRatio = previews->aspectRatio;
        }
    } else if (type == QLatin1String("txt")) {
        auto reading = ports.readText(path);
        load.text = co_await std::move(reading);
    } else if (type == QLatin1String("docx")) {
        auto reading = ports.readDocument(path);
        QByteArray bytes = co_await std::move(reading);
        auto analysing = ports.analyzeDocx(bytes);
        DocxAnalysisRecord analysis = co_await std::move(analysing);
        // The text is copied out before the record is moved into its shared, read-only form; the
        // other way round it would be read from a moved-from object.
        load.text = analysis.plainText;
        load.docxBytes = std::move(bytes);
        load.docxAnalysis = std::make_shared<const DocxAnalysisRecord>(std::move(analysis));
    } else if (type == QLatin1String("xlsx")) {
        auto finding = ports.findColumns(path);
        const std::vector<ColumnLocation> columns = co_await std::move(finding);
        LayeredXlsxColumns listed = layeredXlsxColumns(columns);
        load.items = std::move(listed.items);
        load.fieldDisplays = std::move(listed.fieldDisplays);
    } else {
        auto selecting = ports.selectFields(path, type);
        load.items = co_await std::move(selecting);
    }
    co_return load;
}

}  // namespace

QString layeredFileType(const QString& path) {
    // "Report.PDF" gives "pdf" and "notes.tar.gz" gives "gz"; a path that ends in a dot gives an
    // empty type.
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : path.mid(dot + 1).toLower();
}

LayeredXlsxColumns layeredXlsxColumns(const std::vector<ColumnLocation>& columns) {
    LayeredXlsxColumns listed;
    for (const ColumnLocation& column : columns) {
        const QString item = xlsxFieldName(column.sheet, column.column);
        listed.items.append(item);
        if (column.sheet.trimmed().isEmpty()) {
            continue;
        }
        QString label = QStringLiteral("Column ") + column.column;
        if (column.headerLabel) {
            label += QStringLiteral(" \u00B7 ") + *column.headerLabel;
        }
        listed.fieldDisplays.insert(item, FieldDisplay{column.sheet, label});
    }
    return listed;
}

QCoro::Task<QByteArray> readLayeredDocument(QString path) {
    // `path` is captured by value, as the lambda runs in a worker.
    auto read = [path] { return readPackageFile(path, kLayeredDocumentReadCap); };
    co_return co_await runInBackground(std::move(read));
}

QCoro::Task<QString> readLayeredText(QString path) {
    auto read = [path] {
        const std::optional<QByteArray> bytes = readUtf8FileCapped(path, TextRedactionService::kMaxTextBytes);
        if (!bytes) {
            throw std::runtime_error("The text file is too large to mark");
        }
        return QString::fromUtf8(*bytes);
    };
    co_return co_await runInBackground(std::move(read));
}

QCoro::Task<LayeredLoad> loadLayeredFile(QString path, LayeredLoaderPorts ports) {
    // Refused before any reader or helper is given the path.
    if (isNonRegularFile(path)) {
        throw std::runtime_error(notRegularFileText(QFileInfo(path).fileName()).toStdString());
    }
    // Has to come before `readByType`, which calls the ports without testing them; an empty
    // `std::function` would throw `std::bad_function_call`.
    fillDefaults(ports);
    // Worked out in a statement of its own because the next one moves `path` away.
    const QString type = layeredFileType(path);
    auto reading = readByType(std::move(path), type, ports);
    co_return co_await std::move(reading);
}

}  // namespace tressel
