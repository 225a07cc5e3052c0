/*
 * Builds a synthetic Word package, and measures the Word viewer against an outside renderer on a
 * given file. The generator assembles the main document as one XML string, has it wrapped into
 * package parts and writes these as a zip, so its output can serve as the measurement's input. The
 * measurement first extracts the flat text, then runs the viewer in a local event loop until it
 * reports an outcome, and starts the outside process after the viewer is gone. It creates widgets,
 * so a QApplication must already exist. Failures leave as exceptions for the caller to report.
 */
#pragma once

// The Word viewer's modes of tressel_viewers_bench.
//
//   tressel_viewers_bench docx FILE.docx
//     Times the Word viewer from its creation to the page's "rendered"
//     (availability probe, web view, page load, render and alignment of the
//     flat text the Word engine maps from FILE.docx), and, in the same run, a
//     bare docx-preview render of FILE.docx in headless Chromium
//     (bench/docx_bare_render.js through node and playwright-core); prints
//     both and their ratio.
//   tressel_viewers_bench make-docx OUT.docx [pages=200]
//     Writes a sample document: per page a heading, paragraphs of text with
//     tabs, a table of four rows and three cells, and a page break.
#include "bench_driver.h"
#include "viewers/docx_rendered_viewer.h"
#include "word_bench_document.h"
#include "office/package_zip.h"
#include "word/word_xml_part.h"
#include "word/layered/word_text_mapping.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QVBoxLayout>

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace tressel::bench {

// Numbers make each place in the text recognisable: page 3 has "Section 3", "Item 3.0" to "Item
// 3.5" and "Cell 0/0" to "Cell 3/2". The text goes into the XML unescaped, so it must stay free of
// "<" and "&". With zero pages the body holds just its section properties.
inline QByteArray benchDocxDocument(int pages) {
    const QByteArray words =
        "Tressel seals documents for the recipients the sender chooses and opens them only for those recipients; "
        "every passage marked here becomes a section of its own with its own readers.";
    QByteArray body;
    for (int page = 1; page <= pages; ++page) {
        const QByteArray n = QByteArray::number(page);
        body += "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>Section " + n + "</w:t></w:r></w:p>";
        for (int p = 0; p < 6; ++p) {
            // The first run of the sentence ends in a space, which xml:space="preserve" keeps;
            // without it the bold run could join the previous word.
            body += "<w:p><w:r><w:t>Item " + n + "." + QByteArray::number(p) + "</w:t></w:r><w:r><w:tab/></w:r>"
                    "<w:r><w:t xml:space=\"preserve\">" + words + " </w:t></w:r><w:r><w:rPr><w:b/></w:rPr>"
                    "<w:t>" + words + "</w:t></w:r></w:p>";
        }
        body += "<w:tbl><w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/></w:tblPr>";
        for (int row = 0; row < 4; ++row) {
            body += "<w:tr>";
            for (int cell = 0; cell < 3; ++cell) {
                body += "<w:tc><w:p><w:r><w:t>Cell " + QByteArray::number(row) + "/" + QByteArray::number(cell) +
                        "</w:t></w:r></w:p></w:tc>";
            }
            body += "</w:tr>";
        }
        body += "</w:tbl>";
        // No break follows the last page, which would otherwise add an empty one.
        if (page < pages) {
            body += "<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>";
        }
    }
    // Sizes are in twentieths of a point: an A4 sheet with one-inch margins, leaving 11906 - 2 *
    // 1440 = 9026 for the text width.
    return xmlDeclaration() +
           "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
           "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><w:body>" +
           body +
           "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1440\" w:right=\"1440\" "
           "w:bottom=\"1440\" w:left=\"1440\"/></w:sectPr></w:body></w:document>";
}

inline int makeDocx(const QString& path, int pages) {
    std::vector<ZipWriteEntry> entries;
    for (const auto& [name, bytes] : generatedPackageParts(benchDocxDocument(pages))) {
        entries.push_back({name, bytes});
    }
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(writeZipEntries(entries)) < 0) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
    return 0;
}

inline int docxBench(const QString& path) {
    // Chromium refuses to start as root with its sandbox on. The variable has to be set before the
    // web engine starts, and a value the user gave is kept.
    if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw UsageError("cannot read " + path.toStdString());
    }
    const QByteArray bytes = file.readAll();
    QByteArray documentXml;
    for (const ZipEntry& entry : readZipEntries(bytes)) {
        // If the name occurs twice, the later entry is used.
        if (entry.name == QLatin1String("word/document.xml")) {
            documentXml = entry.bytes;
        }
    }
    // Parsing and text extraction happen before the clock starts, so they don't count towards the
    // viewer's time.
    const XmlDocument document = parseXmlPart(documentXml, QStringLiteral("word/document.xml"));
    const QString flat = WordTextMapper::extract(*document)->flatText();

    // Declared before the window and the viewer because the viewer gets a pointer to it. It is
    // initialized with the same flat text the viewer receives, so both work on the same character
    // offsets.
    TextRedactionController controller;
    controller.initialize(flat);
    QWidget window;
    window.resize(1000, 800);
    auto* layout = new QVBoxLayout(&window);
    window.show();

    QElapsedTimer clock;
    clock.start();
    DocxRenderedViewerInputs in;
    in.controller = &controller;
    in.bytes = bytes;
    in.plainText = flat;
    // Returns the selection unchanged: 5 to 12 stays 5 to 12.
    in.selectionAdjuster = [](int start, int end) -> QCoro::Task<std::optional<TextRange>> {
        co_return TextRange{start, end};
    };
    in.diagnostics = [](const QString& line) { std::fprintf(stderr, "%s\n", qPrintable(line)); };
    // Long enough to time a slow run too; the outcome line tells whether the
    // application's limits (10 s, 5 s, 20 s) would have held.
    in.hostTimeLimit = std::chrono::seconds(120);
    in.readyTimeLimit = std::chrono::seconds(120);
    in.renderTimeLimit = std::chrono::seconds(120);
    DocxViewerOutcomeNotifier notifier;
    in.outcomeNotifier = &notifier;
    auto* viewer = new DocxRenderedViewer(std::move(in));
    layout->addWidget(viewer);
    QEventLoop loop;
    // The first change ends the wait, whether the document was shown or not; the state is checked
    // at the end.
    QObject::connect(&notifier, &DocxViewerOutcomeNotifier::changed, &loop, &QEventLoop::quit);
    loop.exec();
    const double viewerMs = double(clock.nsecsElapsed()) / 1e6;
    const DocxViewerOutcome outcome = *notifier.value();
    // The viewer is a child of the window, which is destroyed after the notifier. Deleting it here
    // keeps it from outliving the notifier it points to, and ends it before the comparison run
    // begins.
    delete viewer;

    QProcess node;
    node.start(QStringLiteral("node"), {QStringLiteral(TRESSEL_SOURCE_DIR "/bench/docx_bare_render.js"), path});
    // Waits at most five minutes.
    node.waitForFinished(300000);
    const QJsonDocument bare = QJsonDocument::fromJson(node.readAllStandardOutput());
    // If node could not start or printed something other than JSON, the document is not an object,
    // so this catches cases the exit code alone would miss.
    if (node.exitCode() != 0 || !bare.isObject()) {
        throw std::runtime_error("bare render failed: " + node.readAllStandardError().toStdString());
    }
    const double bareMs = bare[QLatin1String("launchToRendered")].toDouble();
    // The size is rounded down to whole KB, and the length counts UTF-16 units, so a character
    // outside the basic plane counts as two.
    std::printf("%s: %lld KB, flat text %lld characters\n", qPrintable(path), (long long)(bytes.size() / 1024),
                (long long)flat.size());
    std::printf("viewer outcome                            : %s\n", qPrintable(outcome.toString()));
    // A render time of -1 means the outcome carries none.
    std::printf("viewer, created to rendered              : %10.1f ms (page's own render %lld ms)\n", viewerMs,
                (long long)outcome.renderMs.value_or(-1));
    std::printf("bare docx-preview, launch to rendered     : %10.1f ms (page to rendered %.1f ms, render %.1f ms)\n",
                bareMs, bare[QLatin1String("pageToRendered")].toDouble(), bare[QLatin1String("renderMs")].toDouble());
    // Both ratios divide the same viewer time: 1200 ms against 1500 ms from launch and 600 ms from
    // page gives 0.80 and 2.00.
    std::printf("ratio viewer / bare (launch to rendered)  : %10.2f\n", viewerMs / bareMs);
    std::printf("ratio viewer / bare (page to rendered)    : %10.2f\n",
                viewerMs / bare[QLatin1String("pageToRendered")].toDouble());
    // Checked after printing, so a failed run still shows its outcome and times.
    if (outcome.state != DocxViewerState::shown) {
        throw std::runtime_error("the viewer did not show the document: " + outcome.toString().toStdString());
    }
    return 0;
}

}  // namespace tressel::bench
