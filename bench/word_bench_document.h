/*
 * Builds WordprocessingML test input in memory, as strings appended piece by piece, with no clock
 * or outside randomness, so the same arguments give the same bytes. Two builders return the text
 * of a main document. A third wraps such text in the parts a package needs, as name and bytes
 * pairs that the caller still has to zip. The photo report writes its own document, passes it
 * through that wrapper and then extends the list it gets back. The functions share no state, but
 * they do share relationship ids and part names, which must agree between the document text and
 * the parts around it.
 */
#pragma once

// The generated document that the Word benchmarks share: RUNS text runs in
// paragraphs of ten, a bookmark pair every fifty paragraphs, FIELDS PAGE
// fields spread evenly, and the smallest package around it.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <algorithm>
#include <cstring>

namespace tressel::bench {

// An XML declaration counts only as the very first bytes of a part, so the builders start their
// strings with this and append the root element after it.
inline QByteArray xmlDeclaration() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
}

// With `linksAndControls`, every twentieth paragraph also holds a link
// (relationship rId10) around one run, and every twentieth, ten paragraphs
// later, an inline content control around another.
inline QByteArray generatedDocument(int runs, int fields, bool linksAndControls = false) {
    // mc:Ignorable lets a reader that does not know the w14 namespace skip the paragraph id
    // attributes below. The prefix it names must stay declared on this same element.
    QByteArray xml = xmlDeclaration() +
                     "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
                     "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
                     "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
                     "xmlns:w14=\"http://schemas.microsoft.com/office/word/2010/wordml\" mc:Ignorable=\"w14\">"
                     "<w:body>";
    const int runsPerParagraph = 10;
    // Rounds up so that a remainder gets its own short paragraph: 25 runs give 34 / 10 = 3
    // paragraphs, the last with 5 runs. Zero runs give a body with nothing but its section
    // properties.
    const int paragraphs = (runs + runsPerParagraph - 1) / runsPerParagraph;
    // Paragraphs between fields. 10 paragraphs and 4 fields give 2; more fields than paragraphs
    // would give 0, which the lower bound lifts to 1 so that the modulo below never divides by
    // zero. A paragraph takes at most one field, so 10 paragraphs hold 10 fields even when 50 are
    // asked for.
    const int fieldEvery = fields > 0 ? std::max(1, paragraphs / fields) : 0;
    int fieldsWritten = 0;
    for (int p = 0; p < paragraphs; ++p) {
        xml += "<w:p w14:paraId=\"0A1B2C3D\" w14:textId=\"77777777\"><w:pPr><w:jc w:val=\"both\"/></w:pPr>";
        // The paragraph number serves as bookmark id and name, which keeps both unique and lets
        // the end below, under the same condition, match its start.
        if (p % 50 == 0) {
            xml += "<w:bookmarkStart w:id=\"" + QByteArray::number(p) + "\" w:name=\"b" + QByteArray::number(p) +
                   "\"/>";
        }
        // The second condition ends the last paragraph early once the requested number of runs is
        // reached.
        for (int r = 0; r < runsPerParagraph && p * runsPerParagraph + r < runs; ++r) {
            // Runs are numbered through the whole document: paragraph 2, run 3 is "Run 23". The
            // escaped ampersand gives a parser an entity to decode, and xml:space keeps the
            // trailing space that separates one run's text from the next.
            const QByteArray run = "<w:r><w:rPr><w:b/><w:sz w:val=\"24\"/></w:rPr><w:t xml:space=\"preserve\">Run " +
                                   QByteArray::number(p * runsPerParagraph + r) + " of some text &amp; more. </w:t></w:r>";
            // Link and control fall in different paragraphs (0, 20, 40 and 10, 30, 50), so they
            // never nest. A last paragraph too short to reach the run index gets neither.
            if (linksAndControls && p % 20 == 0 && r == 3) {
                xml += "<w:hyperlink r:id=\"rId10\">" + run + "</w:hyperlink>";
            } else if (linksAndControls && p % 20 == 10 && r == 5) {
                xml += "<w:sdt><w:sdtPr><w:alias w:val=\"Box\"/></w:sdtPr><w:sdtContent>" + run + "</w:sdtContent></w:sdt>";
            } else {
                xml += run;
            }
        }
        if (p % 50 == 0) {
            xml += "<w:bookmarkEnd w:id=\"" + QByteArray::number(p) + "\"/>";
        }
        // The count is needed because the spacing was rounded down: with 10 paragraphs and 4
        // fields, paragraphs 0, 2, 4 and 6 take one and paragraph 8 must not. The field comes
        // after the bookmark end, so it lies outside the bookmark.
        if (fieldEvery > 0 && p % fieldEvery == 0 && fieldsWritten < fields) {
            ++fieldsWritten;
            // A complex field is a sequence of runs: begin, instruction, separate, stored result,
            // end. The 7 is a fixed result, not a computed page number.
            xml += "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText xml:space=\"preserve\"> PAGE "
                   "\\* MERGEFORMAT </w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>"
                   "<w:r><w:t>7</w:t></w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r>";
        }
        xml += "</w:p>";
    }
    xml += "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/></w:sectPr></w:body></w:document>";
    return xml;
}

// A long reviewed draft: paragraphs of formatted runs as Word writes them
// (revision ids, fonts, sizes, language; now and then bold, italic or a
// colour), with a heading every forty paragraphs, until the main document
// takes `targetBytes`.
inline QByteArray reviewedDraftDocument(qint64 targetBytes) {
    QByteArray xml = xmlDeclaration() +
                     "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
                     "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
                     "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
                     "xmlns:w14=\"http://schemas.microsoft.com/office/word/2010/wordml\" mc:Ignorable=\"w14\">"
                     "<w:body>";
    // The loop may pass the target by part of one paragraph, which has at most 8 runs of 8 short
    // words; the extra 4096 bytes hold that, so the buffer need not grow.
    xml.reserve(targetBytes + 4096);
    static const char* const words[] = {"the", "review", "found", "that", "contract", "terms", "were", "agreed",
                                        "by", "both", "parties", "before", "delivery", "of", "goods", "and", "services",
                                        "under", "section", "clause", "payment", "notice", "period", "draft"};
    // Chosen by (p + r) % 8 below, so the table must keep eight entries. The chosen element lands
    // between the fonts and the size, where the schema's order of run properties wants bold,
    // italic and colour.
    static const char* const extras[] = {"", "<w:b/>", "", "<w:i/>", "", "<w:color w:val=\"1F3864\"/>", "", ""};
    const QByteArray endTail = "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/></w:sectPr></w:body></w:document>";
    unsigned word = 0;
    // The tail is counted in advance, so the finished text is at least the target size. A target
    // smaller than the opening and the tail together gives a document without paragraphs.
    for (int p = 0; xml.size() + endTail.size() < targetBytes; ++p) {
        // Eight upper-case hex digits that repeat after 4096 paragraphs: paragraph 26 gives
        // 00A1001A, and paragraph 4096 gives 00A10000 again.
        const QByteArray rsid = QByteArray::number(0x00A10000 + p % 4096, 16).toUpper().rightJustified(8, '0');
        xml += "<w:p w:rsidR=\"" + rsid + "\" w:rsidRDefault=\"" + rsid + "\" w14:paraId=\"0A1B2C3D\" "
               "w14:textId=\"77777777\">";
        if (p % 40 == 0) {
            xml += "<w:pPr><w:pStyle w:val=\"Heading2\"/></w:pPr>";
        } else {
            xml += "<w:pPr><w:spacing w:after=\"120\"/><w:jc w:val=\"both\"/></w:pPr>";
        }
        // Between 4 and 8 runs, and below 5 to 8 words in each, so neighbouring paragraphs differ
        // in shape.
        const int runs = 4 + p % 5;
        for (int r = 0; r < runs; ++r) {
            QByteArray text;
            for (int w = 0; w < 5 + (p + r) % 4; ++w) {
                // The counter runs on across runs and paragraphs, so the text cycles through the
                // word list instead of starting each run alike.
                text += words[word++ % (sizeof(words) / sizeof(*words))];
                text += ' ';
            }
            xml += "<w:r w:rsidRPr=\"" + rsid + "\"><w:rPr><w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" "
                   "w:cs=\"Calibri\"/>" + QByteArray(extras[(p + r) % 8]) +
                   "<w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/><w:lang w:val=\"en-GB\"/></w:rPr>"
                   "<w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
        }
        xml += "</w:p>";
    }
    xml += endTail;
    return xml;
}

// The parts of the package around a generated main document, in archive order.
inline QList<QPair<QString, QByteArray>> generatedPackageParts(const QByteArray& document,
                                                               bool linksAndControls = false) {
    // The content types must stay first: photoReportPackageParts edits them by index.
    QList<QPair<QString, QByteArray>> parts = {
        {QStringLiteral("[Content_Types].xml"),
         xmlDeclaration() +
             "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
             "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
             "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
             "<Override PartName=\"/word/document.xml\" "
             "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
             "</Types>"},
        {QStringLiteral("_rels/.rels"),
         xmlDeclaration() +
             "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
             "Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
             "Target=\"word/document.xml\"/></Relationships>"},
        {QStringLiteral("word/document.xml"), document},
    };
    if (linksAndControls) {
        // Resolves the rId10 that generatedDocument writes, so both functions must be given the
        // same flag. The external target mode marks the target as an address rather than a part of
        // the package.
        parts.append({QStringLiteral("word/_rels/document.xml.rels"),
                      xmlDeclaration() +
                          "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                          "<Relationship Id=\"rId10\" "
                          "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink\" "
                          "Target=\"https://example.com/\" TargetMode=\"External\"/></Relationships>"});
    }
    return parts;
}

// A report of phone photos, as people write them: about 50 KB of text in
// paragraphs with an inline picture every few paragraphs, and `photos` JPEG
// files of 1.5 to 2.5 MB each (a JPEG header around bytes that do not
// deflate, as a photo's do not), named word/media/photoN.jpeg through
// relationships rId100 on. Made from `seed`, never stored.
inline QList<QPair<QString, QByteArray>> photoReportPackageParts(int photos, quint32 seed = 1) {
    const QByteArray namespaces =
        "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
        "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
        "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
        "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"";
    QByteArray document = xmlDeclaration() + "<w:document " + namespaces + "><w:body>";
    QByteArray rels = xmlDeclaration() + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    const int paragraphs = 250;  // about 200 bytes of text each
    // 20 photos give a picture every 12 paragraphs, the last at paragraph 228. The inner bound
    // covers zero photos, the outer one more than 250.
    const int pictureEvery = std::max(1, paragraphs / std::max(1, photos));
    int placed = 0;
    // More than 250 photos lengthen the report: 300 photos give 300 paragraphs.
    for (int p = 0; p < paragraphs || placed < photos; ++p) {
        document += "<w:p><w:r><w:t xml:space=\"preserve\">Site visit, paragraph " + QByteArray::number(p) +
                    ": the north wall shows the damage the photo below records, with the measurements taken on the "
                    "day and the notes of the inspector who took them. </w:t></w:r></w:p>";
        if (placed < photos && (p % pictureEvery == 0 || p >= paragraphs)) {
            // The photo at index 0 has id rId100 and target media/photo1.jpeg, relative to word/.
            // The loop that makes the files must number them the same way.
            const QByteArray id = "rId" + QByteArray::number(100 + placed);
            document += "<w:p><w:r><w:drawing><wp:inline><wp:extent cx=\"5486400\" cy=\"4114800\"/>"
                        "<wp:docPr id=\"" + QByteArray::number(placed + 1) + "\" name=\"Photo " +
                        QByteArray::number(placed + 1) + "\"/><a:graphic><a:graphicData "
                        "uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic><pic:blipFill>"
                        "<a:blip r:embed=\"" + id + "\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic>"
                        "</wp:inline></w:drawing></w:r></w:p>";
            rels += "<Relationship Id=\"" + id +
                    "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
                    "Target=\"media/photo" + QByteArray::number(placed + 1) + ".jpeg\"/>";
            ++placed;
        }
    }
    document += "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/></w:sectPr></w:body></w:document>";
    rels += "</Relationships>";
    // Called without links, so the list has no relationships part yet and the one appended below
    // is the sole part of that name.
    QList<QPair<QString, QByteArray>> parts = generatedPackageParts(document);
    // Declares the type of the jpeg parts. The match is on literal text from
    // generatedPackageParts; if that wording changes, nothing is replaced and no error shows.
    parts[0].second.replace("<Default Extension=\"xml\"",
                            "<Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/><Default Extension=\"xml\"");
    parts.append({QStringLiteral("word/_rels/document.xml.rels"), rels});
    // The xorshift steps below can never leave a state of zero; the added 1 starts seed 0 at 1.
    quint32 state = seed * 2654435761u + 1;
    for (int i = 0; i < photos; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // From 1,500,000 to 2,500,000 bytes, both included: a state of 3,000,007 leaves remainder
        // 4 and gives 1,500,004.
        const qsizetype size = qsizetype(1'500'000 + state % 1'000'001);
        QByteArray photo(size, '\0');
        // Mixes in the photo's state and index so that the photos get different byte streams.
        quint64 x = 0x9E3779B97F4A7C15ull ^ (quint64(state) << 1) ^ quint64(i);
        // Writes whole 8-byte words, so up to 7 bytes at the end stay zero: 4 of them for a size
        // of 1,500,004.
        for (qsizetype at = 0; at + 8 <= size; at += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(photo.data() + at, &x, 8);
        }
        // Start and end markers of a JPEG file, written after the fill because it would overwrite
        // the first two.
        photo[0] = char(0xFF);
        photo[1] = char(0xD8);
        photo[size - 2] = char(0xFF);
        photo[size - 1] = char(0xD9);
        parts.append({QStringLiteral("word/media/photo%1.jpeg").arg(i + 1), photo});
    }
    return parts;
}

}  // namespace tressel::bench
