#pragma once

// The generated document that the Word benchmarks share: RUNS text runs in
// paragraphs of ten, a bookmark pair every fifty paragraphs, FIELDS PAGE
// fields spread evenly, and the smallest package around it.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <algorithm>

namespace tressel::bench {

inline QByteArray xmlDeclaration() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
}

// With `linksAndControls`, every twentieth paragraph also holds a link
// (relationship rId10) around one run, and every twentieth, ten paragraphs
// later, an inline content control around another.
inline QByteArray generatedDocument(int runs, int fields, bool linksAndControls = false) {
    QByteArray xml = xmlDeclaration() +
                     "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
                     "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
                     "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
                     "xmlns:w14=\"http://schemas.microsoft.com/office/word/2010/wordml\" mc:Ignorable=\"w14\">"
                     "<w:body>";
    const int runsPerParagraph = 10;
    const int paragraphs = (runs + runsPerParagraph - 1) / runsPerParagraph;
    const int fieldEvery = fields > 0 ? std::max(1, paragraphs / fields) : 0;
    int fieldsWritten = 0;
    for (int p = 0; p < paragraphs; ++p) {
        xml += "<w:p w14:paraId=\"0A1B2C3D\" w14:textId=\"77777777\"><w:pPr><w:jc w:val=\"both\"/></w:pPr>";
        if (p % 50 == 0) {
            xml += "<w:bookmarkStart w:id=\"" + QByteArray::number(p) + "\" w:name=\"b" + QByteArray::number(p) +
                   "\"/>";
        }
        for (int r = 0; r < runsPerParagraph && p * runsPerParagraph + r < runs; ++r) {
            const QByteArray run = "<w:r><w:rPr><w:b/><w:sz w:val=\"24\"/></w:rPr><w:t xml:space=\"preserve\">Run " +
                                   QByteArray::number(p * runsPerParagraph + r) + " of some text &amp; more. </w:t></w:r>";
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
        if (fieldEvery > 0 && p % fieldEvery == 0 && fieldsWritten < fields) {
            ++fieldsWritten;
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
    xml.reserve(targetBytes + 4096);
    static const char* const words[] = {"the", "review", "found", "that", "contract", "terms", "were", "agreed",
                                        "by", "both", "parties", "before", "delivery", "of", "goods", "and", "services",
                                        "under", "section", "clause", "payment", "notice", "period", "draft"};
    static const char* const extras[] = {"", "<w:b/>", "", "<w:i/>", "", "<w:color w:val=\"1F3864\"/>", "", ""};
    const QByteArray endTail = "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/></w:sectPr></w:body></w:document>";
    unsigned word = 0;
    for (int p = 0; xml.size() + endTail.size() < targetBytes; ++p) {
        const QByteArray rsid = QByteArray::number(0x00A10000 + p % 4096, 16).toUpper().rightJustified(8, '0');
        xml += "<w:p w:rsidR=\"" + rsid + "\" w:rsidRDefault=\"" + rsid + "\" w14:paraId=\"0A1B2C3D\" "
               "w14:textId=\"77777777\">";
        if (p % 40 == 0) {
            xml += "<w:pPr><w:pStyle w:val=\"Heading2\"/></w:pPr>";
        } else {
            xml += "<w:pPr><w:spacing w:after=\"120\"/><w:jc w:val=\"both\"/></w:pPr>";
        }
        const int runs = 4 + p % 5;
        for (int r = 0; r < runs; ++r) {
            QByteArray text;
            for (int w = 0; w < 5 + (p + r) % 4; ++w) {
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
        parts.append({QStringLiteral("word/_rels/document.xml.rels"),
                      xmlDeclaration() +
                          "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                          "<Relationship Id=\"rId10\" "
                          "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink\" "
                          "Target=\"https://example.com/\" TargetMode=\"External\"/></Relationships>"});
    }
    return parts;
}

}  // namespace tressel::bench
