// Times reading a Word package (zip read, main-part parse and the carrier
// strip) against the bare zip read plus a bare pugixml parse of its parts.
//
//   tressel_word_package_bench [paragraphs]
//
// The synthetic package has `paragraphs` paragraphs (default 20000), each
// with tracked changes, a comment anchor, a bookmark, revision identifiers
// and a PAGE field with a cached result, so that every strip step has work.
// A failure prints {"error": text} and exits 1.
#include "bench_driver.h"
#include "office/package_zip.h"
#include "word/layered/word_layered_package.h"
#include "word/word_package.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

#include <pugixml.hpp>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <utility>
#include <vector>

namespace {

// Bound to the w prefix on the root of word/document.xml, which places every w: element of the
// body in the WordprocessingML namespace.
const char* const kMain = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// Builds the whole package in memory: the body text first, then three parts, which libzip writes
// into a growable buffer whose bytes are copied out. A count of zero or less gives a package with
// an empty body.
QByteArray buildPackage(int paragraphs) {
    QByteArray body;
    for (int i = 0; i < paragraphs; ++i) {
        // One arg(i) call fills every %1 in the template, so paragraph 7 gets rsidR 00A17,
        // bookmark b7 and the text "Paragraph 7 of the body". The ins and del ids stay 1 and 2 in
        // each paragraph.
        body += QStringLiteral("<w:p w:rsidR=\"00A1%1\"><w:bookmarkStart w:id=\"%1\" w:name=\"b%1\"/>"
                               "<w:ins w:id=\"1\"><w:r><w:t>inserted %1</w:t></w:r></w:ins>"
                               "<w:del w:id=\"2\"><w:r><w:delText>gone</w:delText></w:r></w:del>"
                               "<w:commentRangeStart w:id=\"%1\"/><w:r><w:t>Paragraph %1 of the body</w:t></w:r>"
                               "<w:fldSimple w:instr=\"PAGE\"><w:r><w:t>%1</w:t></w:r></w:fldSimple>"
                               "<w:bookmarkEnd w:id=\"%1\"/></w:p>")
                    .arg(i)
                    .toUtf8();
    }
    // The relationship in _rels/.rels names word/document.xml as the main part, so its Target and
    // the entry name below must stay equal.
    std::vector<std::pair<QByteArray, QByteArray>> parts = {
        {"[Content_Types].xml",
         "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>"},
        {"_rels/.rels",
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
         "officeDocument\" Target=\"word/document.xml\"/></Relationships>"},
        {"word/document.xml", QByteArray("<w:document xmlns:w=\"") + kMain + "\"><w:body>" + body +
                                  "</w:body></w:document>"},
    };

    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    // Closing the archive releases its reference to the source; this extra one keeps the buffer
    // alive to be read back afterwards.
    zip_source_keep(target);
    zip_t* za = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    for (const auto& [name, bytes] : parts) {
        // With the last argument 0, libzip neither copies nor frees the bytes, so parts must stay
        // alive and unchanged until zip_close has read them.
        zip_source_t* source = zip_source_buffer(za, bytes.constData(), static_cast<zip_uint64_t>(bytes.size()), 0);
        zip_file_add(za, name.constData(), source, ZIP_FL_ENC_UTF_8);
    }
    // The entries are compressed and written here, not when they are added, so write errors
    // surface at this call.
    if (zip_close(za) != 0) {
        throw std::runtime_error("cannot write the package");
    }
    zip_source_open(target);
    // The position at the end gives the archive's size for the allocation; the source is then
    // rewound before reading.
    zip_source_seek(target, 0, SEEK_END);
    QByteArray out(static_cast<qsizetype>(zip_source_tell(target)), Qt::Uninitialized);
    zip_source_seek(target, 0, SEEK_SET);
    zip_source_read(target, out.data(), static_cast<zip_uint64_t>(out.size()));
    zip_source_close(target);
    zip_source_free(target);
    zip_error_fini(&error);
    return out;
}

// Best of `rounds` rounds of each, the two taking turns within a round so
// that both meet the same load.
template <typename Bare, typename Full>
std::pair<double, double> bestMs(Bare&& bare, Full&& full, int rounds = 5) {
    // Starts above any real timing, so the first round always replaces it.
    double bestBare = 1e30;
    double bestFull = 1e30;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        bare();
        // Nanoseconds to milliseconds: 2500000 becomes 2.5. The minimum is kept because other load
        // on the machine can only lengthen a round.
        bestBare = std::min(bestBare, timer.nsecsElapsed() / 1e6);
        timer.restart();
        full();
        bestFull = std::min(bestFull, timer.nsecsElapsed() / 1e6);
    }
    return {bestBare, bestFull};
}

int runBench(int argc, char** argv) {
    const int paragraphs = argc > 1 ? std::atoi(argv[1]) : 20000;
    // Built once, before any clock starts, so both sides read the same bytes and building is not
    // timed.
    const QByteArray docx = buildPackage(paragraphs);

    // Reassigned in every round, so the lines printed below come from the last one.
    QStringList lines;
    const auto [bare, full] = bestMs(
        [&] {
            // Parses all the entries, the content types and relationships included, and discards
            // each tree within the timed span.
            for (const auto& entry : tressel::readZipEntries(docx)) {
                pugi::xml_document doc;
                doc.load_buffer(entry.bytes.constData(), static_cast<size_t>(entry.bytes.size()),
                                pugi::parse_full | pugi::parse_ws_pcdata);
            }
        },
        [&] { lines = tressel::WordPackage::parse(docx, tressel::layered::sealReadLimits).stripReport().strippedCarriers; });

    std::printf("package: %d paragraphs, %lld bytes\n", paragraphs, static_cast<long long>(docx.size()));
    std::printf("bare zip read + pugixml parse: %.1f ms\n", bare);
    std::printf("WordPackage::parse (read, parse, strip): %.1f ms (%.1fx)\n", full, full / bare);
    for (const QString& line : lines) {
        std::printf("  %s\n", qPrintable(line));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return tressel::bench::runDriver([&] { return runBench(argc, argv); });
}
