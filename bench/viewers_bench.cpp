// Page thumbnails of the layered editor's page grid.
//
//   tressel_viewers_bench thumbs FILE.pdf [width=1000] [height=700]
//     Opens FILE.pdf in the page grid (offscreen, width x height), scrolls from
//     the first tile to the last one viewport at a time, and at each position
//     waits until every tile that exists holds its picture rendered by the PDF
//     helper. Times the whole walk, and, in the same run, `pdftoppm -r 100
//     -png` of the same pages; prints both, their ratio, and the most files
//     the thumbnail folder held at any moment.
//   tressel_viewers_bench pages FILE.pdf [turns=10]
//     Opens FILE.pdf in the area-marking screen (offscreen, 1200 x 860) and
//     times it to the first page drawn by the PDF helper at 150 dpi, then
//     pages forward `turns` times, each to its page drawn. In the same run
//     times `pdftoppm -r 150 -f N -l N -png` of the same pages one at a time;
//     prints both per page and their ratio.
//   tressel_viewers_bench make-pdf OUT.pdf [pages=500]
//     Writes a sample document: each page with a heading, a few text lines
//     and a filled box.
//   tressel_viewers_bench docx FILE.docx, tressel_viewers_bench make-docx OUT.docx [pages=200]
//     The Word viewer (bench/viewers_docx_bench.h).
//
// A failure prints {"error": text} and exits 1 (2 for unusable arguments).
#include "viewers_docx_bench.h"
#include "viewers/layered_page_view.h"
#include "viewers/lazy_tile_area.h"
#include "viewers/page_finder.h"
#include "viewers/pdf_redaction_screen.h"
#include "viewers/thumbnail_renderer.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

using namespace tressel;

int makePdf(const QString& path, int pages) {
    std::string text = "%PDF-1.7\n";
    std::vector<size_t> offsets;
    auto object = [&](int number, const std::string& body) {
        if (offsets.size() <= size_t(number)) offsets.resize(number + 1, 0);
        offsets[number] = text.size();
        text += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
    };
    const int firstPage = 10;
    const int firstContent = firstPage + pages;
    std::string kids;
    for (int i = 0; i < pages; ++i) kids += std::to_string(firstPage + i) + " 0 R ";
    object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    object(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    object(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (int i = 0; i < pages; ++i) {
        object(firstPage + i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 "
                              "R >> >> /Contents " + std::to_string(firstContent + i) + " 0 R >>");
        std::string content = "0.91 0.58 0.31 rg 60 560 475 160 re f 0 g BT /F1 28 Tf 60 760 Td (Chapter " +
                              std::to_string(i + 1) + ") Tj ET";
        for (int line = 0; line < 24; ++line) {
            content += " BT /F1 11 Tf 60 " + std::to_string(520 - line * 18) +
                       " Td (Line " + std::to_string(line + 1) + " of page " + std::to_string(i + 1) +
                       ": the quick brown fox jumps over the lazy dog.) Tj ET";
        }
        object(firstContent + i,
               "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    }
    const size_t xref = text.size();
    const int count = int(offsets.size());
    text += "xref\n0 " + std::to_string(count) + "\n0000000000 65535 f \n";
    for (int n = 1; n < count; ++n) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offsets[n]);
        text += line;
    }
    text += "trailer\n<< /Size " + std::to_string(count) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
            "\n%%EOF\n";
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), qint64(text.size())) != qint64(text.size())) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
    std::printf("wrote %s: %d pages, %zu bytes\n", qPrintable(path), pages, text.size());
    return 0;
}

template <typename T>
T wait(QCoro::Task<T> task) {
    return tressel::bench::await(std::move(task));
}

bool allPictures(const LayeredPageView& view) {
    const QList<PDFPageThumbnail*> live = view.liveThumbnails();
    return std::all_of(live.begin(), live.end(), [](PDFPageThumbnail* t) { return !t->isLoading(); });
}

int thumbs(const QString& pdf, int width, int height) {
    auto renderer = std::make_shared<HelperThumbnailRenderer>();
    if (!renderer->isAvailable()) {
        throw std::runtime_error("the PDF helper is not beside this program");
    }
    const int pages = wait(countPdfPages(pdf));
    const PdfDocumentHandle document = wait(openPdfPageLayout(pdf));
    QStringList items;
    for (int i = 1; i <= pages; ++i) items.append(QStringLiteral("Page %1").arg(i));
    LayeredItemInputs inputs{items, kBasicAccessLayerId, true, {}, {{kBasicAccessLayerId, QColor(0xE89350)}}, {}};

    int peakFiles = 0;
    int failed = 0;
    QElapsedTimer clock;
    clock.start();
    {
        LayeredPageView view(inputs, PdfPathThumbnailSource{pdf, document}, {renderer});
        view.resize(width, height);
        view.show();
        QScrollBar* bar = view.scrollArea()->verticalScrollBar();
        QApplication::processEvents();
        while (true) {
            while (!allPictures(view)) {
                QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
                peakFiles = std::max(peakFiles, ThumbnailFolder::fileCount());
            }
            peakFiles = std::max(peakFiles, ThumbnailFolder::fileCount());
            for (PDFPageThumbnail* t : view.liveThumbnails()) {
                if (t->shownKind() != QLatin1String("picture")) ++failed;
            }
            if (bar->value() >= bar->maximum()) break;
            bar->setValue(std::min(bar->maximum(), bar->value() + view.scrollArea()->viewport()->height()));
            QApplication::processEvents();
        }
    }
    const double gridMs = double(clock.nsecsElapsed()) / 1e6;
    // Renders that the scroll overtook finish and delete their pictures.
    QElapsedTimer drain;
    drain.start();
    while (ThumbnailFolder::fileCount() > 0 && drain.elapsed() < 60000) {
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }

    QTemporaryDir out;
    QElapsedTimer peer;
    peer.start();
    QProcess process;
    process.start(QStringLiteral("pdftoppm"), {QStringLiteral("-r"), QStringLiteral("100"), QStringLiteral("-png"), pdf,
                                               out.filePath(QStringLiteral("page"))});
    if (!process.waitForFinished(-1) || process.exitCode() != 0) {
        throw std::runtime_error("pdftoppm failed: " + process.readAllStandardError().toStdString());
    }
    const double peerMs = double(peer.nsecsElapsed()) / 1e6;
    std::printf("%d pages, grid %dx%d\n", pages, width, height);
    std::printf("page grid, scrolled first to last tile : %10.1f ms (%d tiles without a picture)\n", gridMs, failed);
    std::printf("pdftoppm -r 100 -png, same pages        : %10.1f ms\n", peerMs);
    std::printf("ratio grid / pdftoppm                   : %10.2f\n", gridMs / peerMs);
    std::printf("most files in the thumbnail folder      : %10d\n", peakFiles);
    std::printf("files left in the thumbnail folder      : %10d\n", ThumbnailFolder::fileCount());
    return 0;
}

bool pageDrawn(const PdfRedactionScreen& screen) {
    return !screen.isLoading() && screen.pageView() && screen.pageView()->shown() != PdfPageView::Shown::loading;
}

// Runs the event loop until the screen has drawn its page; a screen that
// shows none within a minute (a file it cannot open) ends the bench.
void waitUntilDrawn(const PdfRedactionScreen& screen) {
    QElapsedTimer limit;
    limit.start();
    while (!pageDrawn(screen)) {
        if (limit.elapsed() > 60000) {
            throw std::runtime_error("the screen drew no page within a minute");
        }
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
}

double pdftoppmPage(const QString& pdf, int page, const QString& folder) {
    QElapsedTimer clock;
    clock.start();
    QProcess process;
    process.start(QStringLiteral("pdftoppm"),
                  {QStringLiteral("-r"), QStringLiteral("150"), QStringLiteral("-f"), QString::number(page),
                   QStringLiteral("-l"), QString::number(page), QStringLiteral("-png"), pdf,
                   QDir(folder).filePath(QStringLiteral("page"))});
    if (!process.waitForFinished(-1) || process.exitCode() != 0) {
        throw std::runtime_error("pdftoppm failed: " + process.readAllStandardError().toStdString());
    }
    return double(clock.nsecsElapsed()) / 1e6;
}

int pages(const QString& pdf, int turns) {
    auto renderer = std::make_shared<HelperThumbnailRenderer>();
    if (!renderer->isAvailable()) {
        throw std::runtime_error("the PDF helper is not beside this program");
    }
    PdfRedactionScreen::Inputs inputs;
    inputs.file = pdf;
    inputs.onDuzi = [](PdfRedactionSubmission) -> QCoro::Task<bool> { co_return false; };
    QElapsedTimer clock;
    clock.start();
    auto screen = std::make_unique<PdfRedactionScreen>(inputs, PdfRedactionScreen::Services{renderer, nullptr});
    screen->resize(1200, 860);
    screen->show();
    waitUntilDrawn(*screen);
    const double firstMs = double(clock.nsecsElapsed()) / 1e6;
    const int count = screen->pageCount();
    turns = std::min(turns, count - 1);
    int failed = screen->pageView()->shown() == PdfPageView::Shown::page ? 0 : 1;
    clock.restart();
    for (int i = 0; i < turns; ++i) {
        screen->goToPage(screen->currentPage() + 1);
        waitUntilDrawn(*screen);
        failed += screen->pageView()->shown() == PdfPageView::Shown::page ? 0 : 1;
    }
    const double turnsMs = double(clock.nsecsElapsed()) / 1e6;
    screen.reset();

    QTemporaryDir out;
    double peerFirst = pdftoppmPage(pdf, 1, out.path());
    double peerTurns = 0;
    for (int i = 0; i < turns; ++i) {
        peerTurns += pdftoppmPage(pdf, i + 2, out.path());
    }
    const double perPage = turns > 0 ? turnsMs / turns : 0;
    const double peerPerPage = turns > 0 ? peerTurns / turns : 0;
    std::printf("%d pages, %d turns, %d pages not drawn\n", count, turns, failed);
    std::printf("screen opened to first page drawn       : %10.1f ms\n", firstMs);
    std::printf("pdftoppm -r 150 of page 1               : %10.1f ms\n", peerFirst);
    std::printf("ratio first page                        : %10.2f\n", firstMs / peerFirst);
    std::printf("screen, per page turned and drawn       : %10.1f ms\n", perPage);
    std::printf("pdftoppm -r 150 -f N -l N, per page     : %10.1f ms\n", peerPerPage);
    std::printf("ratio per page                          : %10.2f\n", peerPerPage > 0 ? perPage / peerPerPage : 0);
    std::printf("files left in the page folder           : %10d\n", ThumbnailFolder::fileCount());
    return 0;
}

int run(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // The Word viewer's web engine shares OpenGL contexts with the application.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 3 && args[1] == QLatin1String("make-pdf")) {
        return makePdf(args[2], args.size() > 3 ? args[3].toInt() : 500);
    }
    if (args.size() >= 3 && args[1] == QLatin1String("thumbs")) {
        return thumbs(QFileInfo(args[2]).absoluteFilePath(), args.size() > 3 ? args[3].toInt() : 1000,
                      args.size() > 4 ? args[4].toInt() : 700);
    }
    if (args.size() >= 3 && args[1] == QLatin1String("pages")) {
        return pages(QFileInfo(args[2]).absoluteFilePath(), args.size() > 3 ? args[3].toInt() : 10);
    }
    if (args.size() >= 3 && args[1] == QLatin1String("make-docx")) {
        return tressel::bench::makeDocx(args[2], args.size() > 3 ? args[3].toInt() : 200);
    }
    if (args.size() >= 3 && args[1] == QLatin1String("docx")) {
        return tressel::bench::docxBench(QFileInfo(args[2]).absoluteFilePath());
    }
    throw tressel::bench::UsageError("usage: tressel_viewers_bench thumbs FILE.pdf [width] [height]\n"
                                     "       tressel_viewers_bench pages FILE.pdf [turns]\n"
                                     "       tressel_viewers_bench make-pdf OUT.pdf [pages]\n"
                                     "       tressel_viewers_bench docx FILE.docx\n"
                                     "       tressel_viewers_bench make-docx OUT.docx [pages]");
}

}  // namespace

int main(int argc, char** argv) {
    return tressel::bench::runDriver([&] { return run(argc, argv); });
}
