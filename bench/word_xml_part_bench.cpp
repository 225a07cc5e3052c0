// Reads, strips and writes one large synthetic WordprocessingML part, and
// reports each step against a bare pugixml parse of the same bytes (best of
// five rounds, the bare parse and the steps taking turns); then writes it
// leaving out the unused declarations as it goes, as the seal writes its
// redacted copy, in one piece and in four.
//
//   tressel_word_xml_part_bench [paragraphs]   (default 50000)
//
// A failure prints {"error": text} and exits 1.

#include "bench_driver.h"
#include "word/layered/word_packager.h"
#include "word/word_xml_part.h"
#include "word/admission/word_opaque_subtrees.h"

#include <QByteArray>
#include <QElapsedTimer>

#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

QByteArray syntheticDocument(int paragraphs) {
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                     "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
                     "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
                     "xmlns:w14=\"http://schemas.microsoft.com/office/word/2010/wordml\" "
                     "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
    for (int i = 0; i < 24; ++i) {
        xml += " xmlns:unused" + QByteArray::number(i) + "=\"urn:unused:" + QByteArray::number(i) + "\"";
    }
    xml += " mc:Ignorable=\"w14\"><w:body>";
    for (int i = 0; i < paragraphs; ++i) {
        xml += "<w:p w14:paraId=\"0A1B2C3D\" w14:textId=\"77777777\"><w:pPr><w:jc w:val=\"both\"/></w:pPr>"
               "<w:r><w:rPr><w:b/><w:sz w:val=\"24\"/></w:rPr><w:t xml:space=\"preserve\">Paragraph number " +
               QByteArray::number(i) + " with some text &amp; more.</w:t></w:r></w:p>";
    }
    xml += "</w:body></w:document>";
    return xml;
}

int runBench(int argc, char** argv) {
    const int paragraphs = argc > 1 ? std::atoi(argv[1]) : 50000;
    const QByteArray bytes = syntheticDocument(paragraphs);
    // Best of five rounds; each round times the bare parse and then the three
    // steps on a fresh parse, so both sides meet the same load.
    constexpr int rounds = 5;
    double bareMs = 1e30, parseMs = 1e30, stripMs = 1e30, writeMs = 1e30, leftOutMs = 1e30, piecesMs = 1e30;
    QByteArray written;
    bool same = true;
    const tressel::UnusedDeclarationsLeftOut& unused = tressel::unusedWordDeclarations();
    const auto noVisitor = [](int, pugi::xml_node) { return tressel::XmlPieceVisitor(); };
    const auto sinceMs = [](const QElapsedTimer& timer) { return double(timer.nsecsElapsed()) / 1e6; };
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        {
            pugi::xml_document bare;
            bare.load_buffer(bytes.constData(), size_t(bytes.size()), pugi::parse_full | pugi::parse_ws_pcdata);
            bareMs = std::min(bareMs, sinceMs(timer));
        }

        timer.restart();
        const tressel::XmlDocument document = tressel::parseXmlPart(bytes, QStringLiteral("word/document.xml"));
        parseMs = std::min(parseMs, sinceMs(timer));

        timer.restart();
        const QByteArray leftOut = tressel::serializeXmlPartInPieces(*document, 1, noVisitor, &unused);
        leftOutMs = std::min(leftOutMs, sinceMs(timer));

        timer.restart();
        const QByteArray inPieces = tressel::serializeXmlPartInPieces(*document, 4, noVisitor, &unused);
        piecesMs = std::min(piecesMs, sinceMs(timer));

        timer.restart();
        tressel::stripUnusedNamespaceDeclarations(document->document_element());
        stripMs = std::min(stripMs, sinceMs(timer));

        timer.restart();
        written = tressel::serializeXmlPart(*document);
        writeMs = std::min(writeMs, sinceMs(timer));
        same = same && leftOut == written && inPieces == written;
    }
    if (!same) {
        std::printf("{\"error\": \"the parts written leaving out unused declarations differ from the stripped part\"}\n");
        return 1;
    }

    std::printf("part: %.1f MiB, %d paragraphs\n", double(bytes.size()) / (1024.0 * 1024.0), paragraphs);
    std::printf("bare pugixml parse   %8.1f ms\n", bareMs);
    std::printf("parseXmlPart         %8.1f ms  (%.1fx bare)\n", parseMs, parseMs / bareMs);
    std::printf("strip declarations   %8.1f ms  (%.1fx bare)\n", stripMs, stripMs / bareMs);
    std::printf("serializeXmlPart     %8.1f ms  (%.1fx bare), %lld bytes\n", writeMs, writeMs / bareMs,
                static_cast<long long>(written.size()));
    std::printf("written, unused left out, in one piece %8.1f ms  (%.1fx bare)\n", leftOutMs, leftOutMs / bareMs);
    std::printf("the same in four pieces                %8.1f ms  (%.1fx bare)\n", piecesMs, piecesMs / bareMs);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return tressel::bench::runDriver([&] { return runBench(argc, argv); });
}
