#include "workbench/layered_editor_loading.h"

#include "excel/xlsx_duzi_exception.h"
#include "foundation/crash_reporter.h"
#include "foundation/file_helpers.h"
#include "pdf/text_redaction.h"
#include "sealing/guarded_worker.h"
#include "viewers/docx_strip_disclosure_dialog.h"
#include "viewers/field_finder.h"
#include "viewers/file_inspection.h"
#include "viewers/page_finder.h"
#include "word/docx_duzi_exception.h"

#include <memory>
#include <stdexcept>

namespace tressel {

namespace {

LogService& logOf(const LayeredLoaderPorts& ports) {
    return ports.log ? *ports.log : tressel::log();
}

void fillDefaults(LayeredLoaderPorts& ports) {
    LogService* log = &logOf(ports);
    if (!ports.openPdf) {
        ports.openPdf = openPdfPageLayout;
    }
    if (!ports.selectPages) {
        ports.selectPages = [log](QString path, QString type) { return PageFinder(*log).select(path, type); };
    }
    if (!ports.renderSlides) {
        ports.renderSlides = PowerPointPreviewRenderer::render;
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

QCoro::Task<LayeredFileLoad> readByType(QString path, QString type, LayeredLoaderPorts& ports) {
    LayeredFileLoad load;
    load.fileType = type;
    if (type == QLatin1String("pdf")) {
        auto opening = ports.openPdf(path);
        load.pdfDocument = co_await std::move(opening);
        if (!load.pdfDocument) {
            throw std::runtime_error("The PDF reader gave no document");
        }
        for (qsizetype page = 1; page <= load.pdfDocument->pageSizes.size(); ++page) {
            load.items.append(QStringLiteral("Page ") + QString::number(page));
        }
        load.thumbnails = PdfPathThumbnailSource{path, load.pdfDocument};
    } else if (type == QLatin1String("pptx")) {
        auto selecting = ports.selectPages(path, type);
        load.items = co_await std::move(selecting);
        auto rendering = ports.renderSlides(path);
        load.slidePreviews = co_await std::move(rendering);
        if (load.slidePreviews) {
            load.thumbnails = PowerPointThumbnailSource{
                std::make_shared<const QList<QByteArray>>(load.slidePreviews->slides), load.slidePreviews->aspectRatio};
        } else {
            load.thumbnails = PowerPointThumbnailUnavailable{};
        }
    } else if (type == QLatin1String("txt")) {
        auto reading = ports.readText(path);
        load.text = co_await std::move(reading);
    } else if (type == QLatin1String("docx")) {
        auto reading = ports.readDocument(path);
        QByteArray bytes = co_await std::move(reading);
        auto analysing = ports.analyzeDocx(bytes);
        DocxAnalysisRecord analysis = co_await std::move(analysing);
        load.text = analysis.plainText;
        load.docxBytes = std::move(bytes);
        load.docxAnalysis = std::move(analysis);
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
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : path.mid(dot + 1).toLower();
}

bool isLayeredTextType(const QString& fileType) {
    return fileType == QLatin1String("txt") || fileType == QLatin1String("docx");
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

QCoro::Task<LayeredLoadOutcome> loadLayeredFile(QString path, LayeredLoaderPorts ports) {
    fillDefaults(ports);
    LogService& log = logOf(ports);
    const QString type = layeredFileType(path);
    try {
        auto reading = readByType(path, type, ports);
        LayeredFileLoad load = co_await std::move(reading);
        LayeredLoadOutcome outcome;
        outcome.load = std::move(load);
        co_return outcome;
    } catch (const DocxDuziException& refusal) {
        log.w(QStringLiteral("Document rejected while analyzing it: ") + refusal.toString());
        co_return LayeredLoadOutcome{std::nullopt, describeDocxBlockerGrouped(refusal)};
    } catch (const XlsxDuziException& refusal) {
        log.w(QStringLiteral("Workbook rejected while reading its columns: ") + refusal.toString());
        co_return LayeredLoadOutcome{std::nullopt, describeXlsxBlocker(refusal)};
    } catch (const std::exception& error) {
        log.e(QStringLiteral("Could not prepare the file for layers"), error);
        reportToCrashReporter(QStringLiteral("layered editor load"), error);
    } catch (...) {
        log.e(QStringLiteral("Could not prepare the file for layers: unknown error"));
        reportToCrashReporter(QStringLiteral("layered editor load"), QStringLiteral("unknown error"));
    }
    co_return LayeredLoadOutcome{std::nullopt, kLayeredFileUnreadable};
}

QCoro::Task<std::optional<LayeredLoadOutcome>> loadLayeredFileFor(QString path, std::function<bool()> stillWanted,
                                                                  LayeredLoaderPorts ports) {
    auto loading = loadLayeredFile(std::move(path), std::move(ports));
    LayeredLoadOutcome outcome = co_await std::move(loading);
    if (stillWanted && !stillWanted()) {
        // Dropping the load closes the PDF document it opened.
        co_return std::nullopt;
    }
    co_return outcome;
}

}  // namespace tressel
