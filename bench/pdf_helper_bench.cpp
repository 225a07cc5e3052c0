// Split and merge of a 500-page PDF through the PDF helper, beside qpdf's own
// command line doing the same work, in one run on the same file:
//   helper split-pages    vs  qpdf --split-pages --remove-unreferenced-resources=yes
//   helper merge-pages    vs  qpdf --empty --pages <files> -- <out>
//   helper render-page    vs  pdftoppm -r 150 -f N -l N -png (one page, as a
//                             page turn of the area-marking screen draws it)
// The helper keeps each page file to the resources its page uses, which means
// reading every page's content; qpdf does that only when told to (its default
// skips it for pages that do not share a resource dictionary), so the peer is
// told to. qpdf's default split is timed too, for information.
// Prints the median wall time of each, the ratio helper / qpdf and the
// spread of the per-round ratios.
//
// Usage: tressel_pdf_helper_bench [pages=500] [rounds=5]
// A failure prints {"error": text} and exits 1.
#include "bench_driver.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// A document of `pages` text pages with an outline entry every ten pages and
// a link on each page to the next one, so the helper has metadata to carry.
void writeSample(const QString& path, int pages) {
    std::string text = "%PDF-1.7\n";
    auto object = [&](int number, const std::string& body) {
        text += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
    };
    const int firstPage = 1000;
    const int firstContent = firstPage + pages;
    const int firstOutline = firstContent + pages;
    const int outlineCount = (pages + 9) / 10;
    std::string kids;
    for (int i = 0; i < pages; ++i) kids += std::to_string(firstPage + i) + " 0 R ";
    object(1, "<< /Type /Catalog /Pages 2 0 R /Outlines 4 0 R >>");
    object(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    object(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    object(4, "<< /Type /Outlines /First " + std::to_string(firstOutline) + " 0 R /Last " +
                  std::to_string(firstOutline + outlineCount - 1) + " 0 R /Count " + std::to_string(outlineCount) +
                  " >>");
    for (int k = 0; k < outlineCount; ++k) {
        std::string item = "<< /Title (Part " + std::to_string(k + 1) + ") /Parent 4 0 R /Dest [" +
                           std::to_string(firstPage + k * 10) + " 0 R /Fit]";
        if (k > 0) item += " /Prev " + std::to_string(firstOutline + k - 1) + " 0 R";
        if (k + 1 < outlineCount) item += " /Next " + std::to_string(firstOutline + k + 1) + " 0 R";
        object(firstOutline + k, item + " >>");
    }
    for (int i = 0; i < pages; ++i) {
        std::string annots;
        if (i + 1 < pages) {
            annots = "/Annots [<< /Type /Annot /Subtype /Link /Rect [72 72 200 90] /Dest [" +
                     std::to_string(firstPage + i + 1) + " 0 R /Fit] >>]";
        }
        object(firstPage + i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R "
                              ">> >> /Contents " + std::to_string(firstContent + i) + " 0 R " + annots + " >>");
        std::string content;
        for (int line = 0; line < 40; ++line) {
            content += "BT /F1 11 Tf 72 " + std::to_string(740 - line * 16) + " Td (Page " + std::to_string(i + 1) +
                       ", line " + std::to_string(line + 1) + ": the quick brown fox jumps over the lazy dog) Tj ET\n";
        }
        object(firstContent + i, "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                                     "\nendstream");
    }
    text += "trailer\n<< /Root 1 0 R /Size " + std::to_string(firstOutline + outlineCount) + " >>\n%%EOF\n";
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processMemoryFile("sample", text.data(), text.size());
    // The writer keeps the name's pointer until write(): the bytes must outlive it.
    const QByteArray fileName = QFile::encodeName(path);
    QPDFWriter writer(pdf, fileName.constData());
    writer.write();
}

double runTimed(const QString& program, const QStringList& arguments) {
    QProcess process;
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        throw std::runtime_error(program.toStdString() + " failed: " + process.readAllStandardError().toStdString());
    }
    return timer.nsecsElapsed() / 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

QString jsonList(const QStringList& paths) {
    QString json = "[";
    for (int i = 0; i < paths.size(); ++i) json += (i ? ",\"" : "\"") + paths[i] + "\"";
    return json + "]";
}

int runBench(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int pages = argc > 1 ? std::atoi(argv[1]) : 500;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (pages < 1 || rounds < 1) {
        throw tressel::bench::UsageError("usage: tressel_pdf_helper_bench [pages=500] [rounds=5]");
    }
    const QString helper = QCoreApplication::applicationDirPath() + "/tressel_pdf/tressel_pdf";
    if (!QFileInfo(helper).isExecutable()) {
        throw std::runtime_error("helper not found at " + helper.toStdString());
    }
    QTemporaryDir dir;
    const QString input = dir.filePath("sample.pdf");
    writeSample(input, pages);
    std::printf("%d pages, %lld bytes, %d rounds (median wall time)\n", pages,
                static_cast<long long>(QFileInfo(input).size()), rounds);

    std::map<std::string, std::vector<double>> times;
    for (int round = 0; round < rounds; ++round) {
        const QString helperSplit = dir.filePath(QStringLiteral("helper_split_%1").arg(round));
        const QString qpdfSplit = dir.filePath(QStringLiteral("qpdf_split_%1").arg(round));
        QDir().mkpath(qpdfSplit);
        times["split helper"].push_back(runTimed(
            helper, {"split-pages", "--input", input, "--output-dir", helperSplit, "--base-name", "temp_pdf"}));
        times["split qpdf"].push_back(runTimed("qpdf", {"--split-pages", "--remove-unreferenced-resources=yes", input,
                                                        qpdfSplit + "/temp_pdf_%d.pdf"}));
        const QString qpdfDefaultSplit = dir.filePath(QStringLiteral("qpdf_default_split_%1").arg(round));
        QDir().mkpath(qpdfDefaultSplit);
        times["split qpdf default"].push_back(
            runTimed("qpdf", {"--split-pages", input, qpdfDefaultSplit + "/temp_pdf_%d.pdf"}));

        QStringList helperPages, qpdfPages;
        for (int i = 1; i <= pages; ++i) helperPages << QStringLiteral("%1/temp_pdf_%2.pdf").arg(helperSplit).arg(i);
        for (const auto& name : QDir(qpdfSplit).entryList({"*.pdf"}, QDir::Files, QDir::Name)) {
            qpdfPages << qpdfSplit + "/" + name;
        }
        times["merge helper"].push_back(runTimed(
            helper, {"merge-pages", "--pages", jsonList(helperPages), "--output", dir.filePath("helper_merged.pdf")}));
        QStringList qpdfArgs{"--empty", "--pages"};
        qpdfArgs << qpdfPages << "--" << dir.filePath("qpdf_merged.pdf");
        times["merge qpdf"].push_back(runTimed("qpdf", qpdfArgs));

        // A page of the middle, a different one each round.
        const int page = (pages / 2 + round) % pages;
        times["render helper"].push_back(runTimed(helper, {"render-page", "--input", input, "--output",
                                                           dir.filePath("helper_page.png"), "--page",
                                                           QString::number(page), "--dpi", "150"}));
        times["render pdftoppm"].push_back(runTimed("pdftoppm", {"-r", "150", "-f", QString::number(page + 1), "-l",
                                                                 QString::number(page + 1), "-png", input,
                                                                 dir.filePath("pdftoppm_page")}));
    }

    for (const char* step : {"split", "merge", "render"}) {
        const double ours = median(times[std::string(step) + " helper"]);
        const std::string peer = std::string(step) + (std::string(step) == "render" ? " pdftoppm" : " qpdf");
        const double theirs = median(times[peer]);
        const auto& helperRounds = times[std::string(step) + " helper"];
        const auto& qpdfRounds = times[peer];
        double low = 1e9, high = 0;
        for (size_t i = 0; i < helperRounds.size(); ++i) {
            low = std::min(low, helperRounds[i] / qpdfRounds[i]);
            high = std::max(high, helperRounds[i] / qpdfRounds[i]);
        }
        std::printf("%-6s helper %8.1f ms   %-8s %8.1f ms   ratio %.2f (rounds %.2f-%.2f)\n", step, ours,
                    peer.substr(peer.find(' ') + 1).c_str(), theirs, ours / theirs, low, high);
    }
    const double qpdfDefault = median(times["split qpdf default"]);
    std::printf("split qpdf without removing unreferenced resources %8.1f ms (helper / that %.2f)\n", qpdfDefault,
                median(times["split helper"]) / qpdfDefault);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return tressel::bench::runDriver([&] { return runBench(argc, argv); });
}
