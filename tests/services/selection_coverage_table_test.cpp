// What a seal of parts of a file does with each kind of thing inside the
// parts selected, for every engine: sealed with them (the thing's words are
// in no readable part of the package a reader without the key gets), named
// by the confirmation before the seal (its line counts it, and the thing is
// indeed still readable), refused at admission in words, or kept readable
// without a word because the rest of the file shows it as its own.
#include "excel/xlsx_duzi_exception.h"
#include "office/package_zip.h"
#include "pdf/pdf_redaction_service.h"
#include "pdf/pdf_test_documents.h"
#include "sealing/decrypter.h"
#include "services/layered_tasks.h"
#include "support/async.h"
#include "support/docx_builder.h"
#include "support/key_sets.h"
#include "support/pptx_builder.h"
#include "support/qt_text.h"
#include "excel/xlsx_test_support.h"
#include "word/docx_duzi_exception.h"
#include "word/layered/word_layered_baker.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace tressel {
namespace {

using test::str;

// ---- what a reader without the key can read ----

QByteArray uncompressedPdf(const QByteArray& bytes) {
    QPDF pdf;
    // qpdf reads from this buffer without copying it, so `bytes` has to outlive `pdf`; both last
    // until the function returns.
    pdf.processMemoryFile("package member", bytes.constData(), size_t(bytes.size()));
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    // Objects packed in an object stream are compressed together. Written out one by one, their
    // strings, such as an annotation's /Contents, can be found by a plain byte search.
    writer.setObjectStreamMode(qpdf_o_disable);
    writer.setCompressStreams(false);
    // Undoes general filters such as Flate, so the text a page draws appears in its content
    // stream. Image filters such as DCT are left alone.
    writer.setDecodeLevel(qpdf_dl_generalized);
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    return QByteArray(reinterpret_cast<const char*>(buffer->getBuffer()), qsizetype(buffer->getSize()));
}

// Every name and byte of `bytes` as a reader without the key sees them: the
// members of a zip inflated (a zip inside one too), a PDF with its object
// streams and streams uncompressed; sealed members stay as they are sealed.
QByteArray readableOf(const QByteArray& bytes, int depth = 0) {
    // The first bytes decide, not a file name. The caller's zip is at depth 0, so zips are opened
    // at depths 0, 1 and 2, and one found at depth 3 is returned as its raw bytes; this also
    // bounds the recursion.
    if (bytes.startsWith("PK\x03\x04") && depth < 3) {
        QByteArray all;
        for (const ZipEntry& entry : readZipEntries(bytes)) {
            // Member names count as readable too, so words in a part's name would be found. The
            // line breaks keep a search from matching across the end of one member and the start
            // of the next.
            all += entry.name.toUtf8() + '\n' + readableOf(entry.bytes, depth + 1) + '\n';
        }
        return all;
    }
    if (bytes.startsWith("%PDF")) {
        return uncompressedPdf(bytes);
    }
    return bytes;
}

// Uses EXPECT_TRUE because gtest's ASSERT macros cannot be used in a function that returns a
// value. The QFile closes as it leaves scope, so the whole content is on disk before the caller
// passes the path on.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
}

// What a seal of one selection gave: the confirmation's lines, the package's
// readable bytes, or the refusal's words.
struct Outcome {
    // Stays empty when the confirmation has nothing to name, and also in the helpers that never
    // ask for it (sealColumn and sealPdfArea).
    QStringList lines;
    QByteArray readable;
    // Empty means that no refusal was caught; the table test takes it so for every answer but
    // `refused`.
    QString refusal;
};

// ---- Word: the passage "alpha … secret" of a body ----

QString run(const QString& text) {
    // The space attribute keeps the blank at the end of "alpha ". The text goes into the XML
    // unescaped, so it must not hold markup characters.
    return QStringLiteral("<w:r><w:t xml:space=\"preserve\">%1</w:t></w:r>").arg(text);
}

// Puts the thing under test between the two words that mark the selection. " after" lies outside
// it, so the paragraph is only partly selected. `inside` must not contain "alpha" or "secret"
// itself, since sealWordPassage takes the first match of each.
QString passage(const QString& inside) {
    return QStringLiteral("<w:p>") + run("alpha ") + inside + run("secret") + run(" after") + QStringLiteral("</w:p>");
}

// One drawing that gives two things to count: the picture, and its `descr` text. The id rIdPicture
// is also what wordDocument looks for to add the image part.
QString describedPicture() {
    return QStringLiteral(
        "<w:r><w:drawing><wp:inline><wp:extent cx=\"914400\" cy=\"914400\"/>"
        "<wp:docPr id=\"1\" name=\"Picture 1\" descr=\"caption words\"/><a:graphic>"
        "<a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic>"
        "<pic:blipFill><a:blip r:embed=\"rIdPicture\"/></pic:blipFill></pic:pic></a:graphicData>"
        "</a:graphic></wp:inline></w:drawing></w:r>");
}

// For "footnote" this gives a w:footnoteReference with id 1, the id of the note that wordDocument
// writes into the notes part.
QString note(const char* kind) {
    return QStringLiteral("<w:r><w:%1Reference w:id=\"1\"/></w:r>").arg(QLatin1String(kind));
}

// Builds a document around the passage and adds only the parts that `inside` refers to, found by
// searching its text. A new kind of content that needs a part of its own needs a branch here as
// well, or its reference points at nothing.
QByteArray wordDocument(const QString& inside) {
    test::DocxBuilder builder = test::DocxBuilder::minimal(passage(inside));
    if (inside.contains(QStringLiteral("rIdPicture"))) {
        builder.documentRelationship(test::relationship("rIdPicture", "image", "media/image1.png"))
            .set("[Content_Types].xml",
                 test::contentTypesXml(QStringLiteral("<Default Extension=\"png\" ContentType=\"image/png\"/>")))
            .set("word/media/image1.png", "picture pixels");
    }
    for (const char* kind : {"footnote", "endnote"}) {
        // For "footnote" the search is for "footnoteReference", and the part becomes
        // word/footnotes.xml with "footnote words" as its text. The endnote case differs only in
        // that word.
        if (inside.contains(QStringLiteral("%1Reference").arg(QLatin1String(kind)))) {
            const QString part = QStringLiteral("%1s.xml").arg(QLatin1String(kind));
            // Both kinds use the relationship id rIdNotes, so a body should refer to one kind of
            // note at a time. The note with id -1 is the separator; the one with id 1 is the
            // target of the reference.
            builder.documentRelationship(test::relationship(QStringLiteral("rIdNotes"), QString::fromLatin1(kind) + 's', part))
                .set("word/" + part,
                     test::storyXml(QStringLiteral("w:%1s").arg(QLatin1String(kind)),
                                    QStringLiteral("<w:%1 w:type=\"separator\" w:id=\"-1\"><w:p><w:r><w:separator/>"
                                                   "</w:r></w:p></w:%1><w:%1 w:id=\"1\"><w:p><w:r><w:%1Ref/></w:r>"
                                                   "<w:r><w:t>%1 words</w:t></w:r></w:p></w:%1>")
                                        .arg(QLatin1String(kind))));
        }
    }
    // The comment has id 0, which the range marks and the reference in the table's comment row use
    // too.
    if (inside.contains(QStringLiteral("commentReference"))) {
        builder.documentRelationship(test::relationship("rIdComments", "comments", "comments.xml"))
            .set("word/comments.xml",
                 test::storyXml("w:comments", "<w:comment w:id=\"0\" w:author=\"Ann\"><w:p><w:r><w:t>comment words"
                                              "</w:t></w:r></w:p></w:comment>"));
    }
    return builder.build();
}

// Takes one body through the whole Word path: analysis to find the offsets, the plan for the
// confirmation's lines, the seal, and then the opened package. All steps get the same bytes, so
// the offsets found by the analysis still fit when the plan and the seal use them.
Outcome sealWordPassage(const QString& inside) {
    const QByteArray bytes = wordDocument(inside);
    Outcome outcome;
    try {
        const DocxAnalysisRecord analysis = test::await(analyzeDocxInBackground(bytes));
        // Offsets count characters of the analysed plain text, not of the XML. In "alpha held
        // secret after" the start is 0 and "secret" is at 11, so the end is 11 + 6 = 17, one past
        // the last selected character.
        const qsizetype start = analysis.plainText.indexOf(QStringLiteral("alpha"));
        const qsizetype end = analysis.plainText.indexOf(QStringLiteral("secret")) + 6;
        const QList<TextRedaction> sections{TextRedaction(1, int(start), int(end),
                                                          analysis.plainText.mid(start, end - start),
                                                          QStringLiteral("Layer A"))};
        // Asked for before the seal, with the same sections, so the lines describe exactly the
        // selection that is sealed next.
        outcome.lines = test::await(planDocxRedactionInBackground(bytes, sections)).insideSelections;
        const KeySet keys = test::keySetFor({"Layer A"});
        const QByteArray sealed = test::await(duziLayeredDocxInBackground(bytes, keys, "Report.docx", sections));
        // Only greatGrandchild.duziKey is given, so what is searched is the package as that key
        // alone opens it. If decryption fails, the result is empty, which the table test reports
        // as a failure rather than as words well hidden.
        outcome.readable = readableOf(Decrypter().decrypt(sealed, {keys.greatGrandchild.duziKey}).value_or(""));
    } catch (const DocxDuziException& refusal) {
        // Joins message and details into one string, so that an unexpected refusal is printed with
        // the failed row. Lines already gathered from the plan are kept.
        outcome.refusal = refusal.message() + ' ' + refusal.details().join(' ');
    }
    return outcome;
}

// ---- PowerPoint: slide 2 of three, slide 1 left in the deck ----

const QString kModernCommentType = QStringLiteral("http://schemas.microsoft.com/office/2018/10/relationships/comments");

QByteArray deckWith(const std::function<void(test::PptxBuilder&)>& add) {
    // The selected slides carry the marker the table looks for last.
    test::PptxBuilder deck = test::PptxBuilder::withSlides({"One", "Two secret", "Three secret"});
    // Called without a check, so `add` must hold a function; an empty std::function would throw.
    add(deck);
    return deck.build();
}

// Attaches a part to slide 2 by relationship alone; the slide's own XML is not changed. `target`
// is relative to ppt/: "media/own.png" is stored as ppt/media/own.png and linked as
// "../media/own.png", because the slide lies one folder down. `type` is either a short name such
// as "image" or a whole URI, as for modern comments.
void onSlideTwo(test::PptxBuilder& deck, const QString& id, const QString& type, const QString& target,
                const QByteArray& bytes) {
    deck.relationship("ppt/slides/_rels/slide2.xml.rels", test::pptxRelationship(id, type, "../" + target));
    deck.set("ppt/" + target, bytes);
}

// Seals slides 2 and 3 together, despite the name, and leaves slide 1 readable. The picture rows
// rest on this: a part shared by 2 and 3 has no reader left in the deck, while one shared with
// slide 1 has. Exceptions are not caught here, so a refusal would leave the test body and end the
// table's loop.
Outcome sealSlideTwo(const QByteArray& deck) {
    QTemporaryDir dir;
    QTemporaryDir scratch;
    Outcome outcome;
    // The confirmation reads the deck from a file while the seal takes it as bytes; both come from
    // the same array. The part names must match those in the key set and the seal below.
    outcome.lines = test::await(uncoveredInSelectionInBackground(writeFile(dir, "deck.pptx", deck), "pptx",
                                                                 {"Slide 2", "Slide 3"}));
    const KeySet keys = test::keySetWith({"Slide 2", "Slide 3"});
    const QByteArray sealed = test::await(duziLayeredDocumentInBackground(
        deck, "pptx", keys, {"Slide 2", "Slide 3"}, LayeredDocumentOptions{PdfRedactTool(), scratch.path()}));
    outcome.readable = readableOf(Decrypter().decrypt(sealed, {keys.greatGrandchild.duziKey}).value_or(""));
    return outcome;
}

// ---- Excel: column A of a sheet with what follows sheetData ----

Outcome sealColumn(const QString& after, const std::function<void(test::DocxBuilder&)>& add = {}) {
    // Runs only the analysis that admits a workbook, not a seal, so `lines` and `readable` stay
    // empty and the refusal is the one result. If the workbook were admitted, the refusal would be
    // empty too, and a row that expects a word in it would fail.
    test::DocxBuilder workbook = test::workbookBuilder(
        {{"Sheet1",
          "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Name</t></is></c></row>"
          "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>secret</t></is></c></row>",
          after}});
    // `add` is empty by default, for rows whose subject lies wholly in the sheet's XML, and
    // calling an empty std::function throws.
    if (add) {
        add(workbook);
    }
    Outcome outcome;
    try {
        (void)test::await(analyzeXlsxTaintInBackground(workbook.build(), {"Sheet1!A"}));
    } catch (const XlsxDuziException& refusal) {
        outcome.refusal = refusal.toString();
    }
    return outcome;
}

// Links one part to the sheet under the fixed id rId1, which is the id that `after` names in
// elements such as drawing. The target is taken from xl/worksheets, so "comments1.xml" is linked
// as "../comments1.xml" and stored as xl/comments1.xml. With a single fixed id, it is meant for
// one link per workbook.
void sheetLinks(test::DocxBuilder& workbook, const QString& type, const QString& target, const QByteArray& bytes) {
    workbook.set("xl/worksheets/_rels/sheet1.xml.rels",
                 test::relsXml(QStringLiteral("<Relationship Id=\"rId1\" Type=\"%1\" Target=\"../%2\"/>")
                                   .arg(type, target)));
    workbook.set("xl/" + target, bytes);
}

// ---- PDF: page 2 of three, with a note, a link and a form field ----

// `sharedField`: the form field has a second widget, on page 1.
// `pageTwoText`: the words page 2 draws.
QByteArray annotatedPdf(bool sharedField = false, const std::string& pageTwoText = "Page 2") {
    // Builds three pages in memory. Page 2 always gets a note, a link and a form field of its own;
    // the shared field comes on top of these when asked for, so the other rows are not affected by
    // it.
    QPDF pdf;
    pdf.emptyPDF();
    for (int n = 1; n <= 3; ++n) {
        test::addPage(pdf, 612, 792, n == 2 ? pageTwoText : "Page " + std::to_string(n));
    }
    // The index counts from 0, so this is page 2. The handle refers to the page object inside
    // `pdf`, so the keys set through it below change the document itself.
    QPDFObjectHandle page = QPDFPageDocumentHelper(pdf).getAllPages().at(1).getObjectHandle();
    QPDFObjectHandle noteAnnotation = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Annot /Subtype /Text /Rect [100 600 120 620] /Contents (note words) >>"));
    QPDFObjectHandle link = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Annot /Subtype /Link /Rect [100 500 300 520] /Border [0 0 0] "
        "/A << /S /URI /URI (https://link-words.example/) >> >>"));
    // Field and widget in one dictionary: /FT, /T and /V belong to the field, /Rect and /Subtype
    // to its appearance on the page. It is an indirect object because both the page's /Annots and
    // the form's /Fields must refer to the same one.
    QPDFObjectHandle field = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Annot /Subtype /Widget /FT /Tx /T (field name) /V (field words) /F 4 /Rect [100 400 300 420] >>"));
    field.replaceKey("/P", page);
    QPDFObjectHandle fields = QPDFObjectHandle::newArray();
    if (sharedField) {
        // One field of two widgets: the value on the field, each widget its kid.
        QPDFObjectHandle parent = pdf.makeIndirectObject(
            QPDFObjectHandle::parse("<< /FT /Tx /T (shared name) /V (shared field words) >>"));
        QPDFObjectHandle kids = QPDFObjectHandle::newArray();
        QPDFObjectHandle first = QPDFPageDocumentHelper(pdf).getAllPages().at(0).getObjectHandle();
        QPDFObjectHandle other = pdf.makeIndirectObject(
            QPDFObjectHandle::parse("<< /Type /Annot /Subtype /Widget /F 4 /Rect [100 300 300 320] >>"));
        // /Parent leads from the widget to the field and /Kids leads back. Such a loop can be
        // written only with indirect objects.
        other.replaceKey("/P", first);
        other.replaceKey("/Parent", parent);
        QPDFObjectHandle own = pdf.makeIndirectObject(
            QPDFObjectHandle::parse("<< /Type /Annot /Subtype /Widget /F 4 /Rect [100 300 300 320] >>"));
        own.replaceKey("/P", page);
        own.replaceKey("/Parent", parent);
        kids.appendItem(other);
        kids.appendItem(own);
        parent.replaceKey("/Kids", kids);
        first.replaceKey("/Annots", QPDFObjectHandle::newArray({other}));
        // Only the parent is listed in the form's fields; its widgets are reached through /Kids.
        fields.appendItem(parent);
        page.replaceKey("/Annots", QPDFObjectHandle::newArray({own}));
    }
    // Page 2 already has an array when the shared field was added, and it must be extended, not
    // replaced, or the shared widget would be lost from the page. The order is then shared widget,
    // note, link, field.
    QPDFObjectHandle annotations = page.hasKey("/Annots") ? page.getKey("/Annots") : QPDFObjectHandle::newArray();
    annotations.appendItem(noteAnnotation);
    annotations.appendItem(link);
    annotations.appendItem(field);
    page.replaceKey("/Annots", annotations);
    fields.appendItem(field);
    QPDFObjectHandle form = QPDFObjectHandle::newDictionary();
    form.replaceKey("/Fields", fields);
    pdf.getRoot().replaceKey("/AcroForm", pdf.makeIndirectObject(form));
    return test::writePdf(pdf);
}

// Seals page 2 whole and leaves pages 1 and 3. Several rows run this same seal and differ only in
// the words they search for; `sharedField` changes the answer for a field that page 1 shows as
// well.
Outcome sealPdfPage(bool sharedField = false) {
    QTemporaryDir dir;
    QTemporaryDir scratch;
    // The page sealed whole carries the marker the table looks for last.
    const QByteArray bytes = annotatedPdf(sharedField, "Page 2 secret");
    Outcome outcome;
    // As for slides, the confirmation works on a file and the seal on the same bytes, and "Page 2"
    // must be spelt alike in the key set and in both calls.
    outcome.lines = test::await(uncoveredInSelectionInBackground(writeFile(dir, "report.pdf", bytes), "pdf",
                                                                 {"Page 2"}));
    const KeySet keys = test::keySetWith({"Page 2"});
    const QByteArray sealed = test::await(duziLayeredDocumentInBackground(
        bytes, "pdf", keys, {"Page 2"}, LayeredDocumentOptions{PdfRedactTool(), scratch.path()}));
    outcome.readable = readableOf(Decrypter().decrypt(sealed, {keys.greatGrandchild.duziKey}).value_or(""));
    return outcome;
}

// Redacts an area instead of sealing a page whole. No confirmation is asked for, so `lines` stays
// empty, and the copy is searched as it comes, without first being opened with a key.
Outcome sealPdfArea() {
    QTemporaryDir work;
    const PdfRedactionService service;
    Outcome outcome;
    // The work folder is removed when this function returns, so the task is awaited here and not
    // handed on.
    const QByteArray copy =
        test::await(service.duziPdfWithRedactions(PdfRedactionFormat::dudIvivd, test::keySetWith({"Area"}),
                                                  "report.pdf", annotatedPdf(false, "Page 2 secret"), {RedactionArea{1, 72, 160, 300, 260}},
                                                  work.path()));
    outcome.readable = readableOf(copy);
    return outcome;
}

// kept: stays readable and is not named, by design (what the rest of the
// file shows as its own too).
enum class Answer { sealed, named, refused, kept };

// One kind of content and the answer expected for it. `words` changes its meaning with the answer:
// text searched for in the package, or, for a refusal, text searched for in the refusal. `line` is
// compared only when the answer is `named`.
struct Row {
    const char* engine;
    const char* kind;
    // Called by the test's loop, not while the table is built, so a failure inside it is reported
    // under its own row.
    std::function<Outcome()> seal;
    Answer answer;
    QByteArray words;  // the thing's own words (refused: a word of the refusal)
    QString line;      // named: the confirmation's line
};

QString named(const QString& what, const char* where) {
    // The verb is singular only for a single thing: "1 picture" gives "stays", while "1 picture
    // and 1 description" and "2 pictures" give "stay". The blank after the 1 keeps counts such as
    // 10 out.
    const bool one = what.startsWith(QStringLiteral("1 ")) && !what.contains(QStringLiteral(" and "));
    return what + ' ' + QLatin1String(where) + (one ? QStringLiteral(" stays") : QStringLiteral(" stay")) +
           QStringLiteral(" visible to every reader");
}

std::vector<Row> coverageRows() {
    const char* passages = "inside the selected passages";
    const char* slides = "on the selected slides";
    return {
        // Word, a passage.
        {"Word", "picture with alternative text", [] { return sealWordPassage(describedPicture()); }, Answer::named,
         "caption words", named("1 picture and 1 description (alternative text)", passages)},
        {"Word", "text box",
         [] {
             // A text box is counted once, as a text box, and not also as the shape that holds it.
             // The row after it, a plain rectangle with alternative text, is counted as a shape
             // and a description.
             return sealWordPassage("<w:r><w:pict><v:shape id=\"box\"><v:textbox><w:txbxContent><w:p><w:r>"
                                    "<w:t>box words</w:t></w:r></w:p></w:txbxContent></v:textbox></v:shape></w:pict>"
                                    "</w:r>");
         },
         Answer::named, "box words", named("1 text box", passages)},
        {"Word", "shape", [] { return sealWordPassage("<w:r><w:pict><v:rect alt=\"shape words\"/></w:pict></w:r>"); },
         Answer::named, "shape words", named("1 description (alternative text) and 1 shape", passages)},
        {"Word", "footnote", [] { return sealWordPassage(note("footnote")); }, Answer::named, "footnote words",
         named("1 footnote", passages)},
        {"Word", "endnote", [] { return sealWordPassage(note("endnote")); }, Answer::named, "endnote words",
         named("1 endnote", passages)},
        {"Word", "comment (stripped at admission)",
         [] {
             // The comment covers only "held ", which lies wholly inside the selection. What is
             // searched for is the comment's own text, which stands in another part,
             // word/comments.xml.
             return sealWordPassage("<w:commentRangeStart w:id=\"0\"/>" + run("held ") +
                                    "<w:commentRangeEnd w:id=\"0\"/><w:r><w:commentReference w:id=\"0\"/></w:r>");
         },
         Answer::sealed, "comment words", {}},
        // PowerPoint, slides 2 and 3 of three.
        {"PowerPoint", "notes",
         [] {
             return sealSlideTwo(deckWith([](test::PptxBuilder& deck) {
                 onSlideTwo(deck, "rId7", "notesSlide", "notesSlides/notesSlide2.xml",
                            "<p:notes xmlns:p='urn:p'>notes words</p:notes>");
             }));
         },
         Answer::sealed, "notes words", {}},
        {"PowerPoint", "legacy comments",
         [] {
             return sealSlideTwo(deckWith([](test::PptxBuilder& deck) {
                 onSlideTwo(deck, "rId7", "comments", "comments/comment1.xml",
                            "<p:cmLst xmlns:p='urn:p'><p:cm><p:text>legacy words</p:text></p:cm></p:cmLst>");
             }));
         },
         Answer::sealed, "legacy words", {}},
        {"PowerPoint", "modern comments",
         [] {
             return sealSlideTwo(deckWith([](test::PptxBuilder& deck) {
                 onSlideTwo(deck, "rId7", kModernCommentType, "comments/modernComment_101_0.xml",
                            "<p188:cmLst xmlns:p188='urn:p188'><p188:cm><p188:txBody>modern words</p188:txBody>"
                            "</p188:cm></p188:cmLst>");
             }));
         },
         Answer::sealed, "modern words", {}},
        {"PowerPoint", "chart and its embedded workbook",
         [] {
             // The words searched for are two links away from the slide: slide to chart, chart to
             // workbook. The seal has to follow the chart's own relationships, or the workbook
             // would stay behind in the package.
             return sealSlideTwo(deckWith([](test::PptxBuilder& deck) {
                 onSlideTwo(deck, "rId7", "chart", "charts/chart1.xml",
                            "<c:chartSpace xmlns:c='urn:c'><c:v>chart cache words</c:v></c:chartSpace>");
                 deck.relationship("ppt/charts/_rels/chart1.xml.rels",
                                   test::pptxRelationship("rId1", "package", "../embeddings/sheet.xlsx"));
                 deck.set("ppt/embeddings/sheet.xlsx", "embedded workbook words");
             }));
         },
         Answer::sealed, "embedded workbook words", {}},
        {"PowerPoint", "picture of the slide alone",
         [] {
             return sealSlideTwo(deckWith([](test::PptxBuilder& deck) {
                 onSlideTwo(deck, "rId7", "image", "media/own.png", "own picture words");
             }));
         },
         Answer::sealed, "own picture words", {}},
        {"PowerPoint", "picture shared by two selected slides",
         [] {
             return sealSlideTwo(deckWith([](test::PptxBuilder& deck) {
                 onSlideTwo(deck, "rId7", "image", "media/both.png", "both pictures words");
                 // Ids are local to each relationships part, so slide 3 can use rId7 as well. Both
                 // users of the picture are selected, so no slide left in the deck needs it.
                 deck.relationship("ppt/slides/_rels/slide3.xml.rels",
                                   test::pptxRelationship("rId7", "image", "../media/both.png"));
             }));
         },
         Answer::sealed, "both pictures words", {}},
        {"PowerPoint", "picture shared with a slide left in the deck",
         [] {
             return sealSlideTwo(deckWith([](test::PptxBuilder& deck) {
                 onSlideTwo(deck, "rId7", "image", "media/shared.png", "shared picture words");
                 // Slide 1 stays in the deck and still shows this picture, so the part has to stay
                 // readable and the confirmation has to say so.
                 deck.relationship("ppt/slides/_rels/slide1.xml.rels",
                                   test::pptxRelationship("rId7", "image", "../media/shared.png"));
             }));
         },
         Answer::named, "shared picture words", named("1 picture", slides)},
        {"PowerPoint", "the layout every slide uses",
         [] {
             return sealSlideTwo(deckWith([](test::PptxBuilder& deck) {
                 // The layout serves slide 1 too, so it stays. It is the deck's own and not
                 // content of the selected slides, hence no line about it.
                 deck.appendToRoot("ppt/slideLayouts/slideLayout1.xml", "<p:cSld><p:txBody>layout words</p:txBody></p:cSld>");
             }));
         },
         Answer::kept, "layout words", {}},
        // Excel, a column.
        {"Excel", "cell comment",
         [] {
             // For the Excel rows the expected word comes from the refusal: here "comments", not
             // the comment's own text.
             return sealColumn("<legacyDrawing r:id=\"rId1\"/>", [](test::DocxBuilder& workbook) {
                 sheetLinks(workbook, "http://schemas.openxmlformats.org/officeDocument/2006/relationships/comments",
                            "comments1.xml", "<comments>comment words</comments>");
             });
         },
         Answer::refused, "comments", {}},
        {"Excel", "threaded comment",
         [] {
             // The sheet's XML has no element for it, as `after` is empty; the relationship is the
             // only link to the part. The refusal must give the part's file name.
             return sealColumn({}, [](test::DocxBuilder& workbook) {
                 sheetLinks(workbook, "http://schemas.microsoft.com/office/2017/10/relationships/threadedComment",
                            "threadedComments/threadedComment1.xml", "<ThreadedComments>thread</ThreadedComments>");
             });
         },
         Answer::refused, "threadedComment1.xml", {}},
        {"Excel", "chart with cached values of the column",
         [] {
             // The chart's cache repeats the value of cell A2, "secret", outside the sheet, so a
             // seal of the column alone would not cover it.
             return sealColumn("<drawing r:id=\"rId1\"/>", [](test::DocxBuilder& workbook) {
                 sheetLinks(workbook, "http://schemas.openxmlformats.org/officeDocument/2006/relationships/drawing",
                            "drawings/drawing1.xml", "<xdr:wsDr xmlns:xdr='urn:xdr'/>");
                 workbook.set("xl/charts/chart1.xml", "<c:chartSpace xmlns:c='urn:c'><c:v>secret</c:v></c:chartSpace>");
             });
         },
         Answer::refused, "charts", {}},
        {"Excel", "pivot cache",
         [] {
             // The part is only placed in the package, with no relationship from the sheet, and
             // must be refused by its file name all the same.
             return sealColumn({}, [](test::DocxBuilder& workbook) {
                 workbook.set("xl/pivotCache/pivotCacheDefinition1.xml",
                              "<pivotCacheDefinition><cacheSource/></pivotCacheDefinition>");
             });
         },
         Answer::refused, "pivotCacheDefinition1.xml", {}},
        {"Excel", "data validation",
         [] {
             // The rule applies to A2 and its formula holds "secret" as a literal, so the value
             // would be spelt out in the sheet a second time.
             return sealColumn("<dataValidations count=\"1\"><dataValidation sqref=\"A2\"><formula1>\"secret\""
                               "</formula1></dataValidation></dataValidations>");
         },
         Answer::refused, "data validation", {}},
        {"Excel", "conditional format",
         [] {
             // Here it is the rule's `text` attribute that repeats the cell's value.
             return sealColumn("<conditionalFormatting sqref=\"A2\"><cfRule type=\"containsText\" priority=\"1\" "
                               "text=\"secret\"/></conditionalFormatting>");
         },
         Answer::refused, "conditional formatting", {}},
        // PDF, a page sealed whole, and an area of a redacted copy.
        {"PDF page", "note annotation", [] { return sealPdfPage(); }, Answer::sealed, "note words", {}},
        {"PDF page", "link", [] { return sealPdfPage(); }, Answer::sealed, "link-words.example", {}},
        {"PDF page", "form field", [] { return sealPdfPage(); }, Answer::sealed, "field words", {}},
        {"PDF page", "form field with a widget on a page left readable too", [] { return sealPdfPage(true); },
         Answer::kept, "shared field words", {}},
        {"PDF area", "note annotation", sealPdfArea, Answer::sealed, "note words", {}},
        {"PDF area", "link", sealPdfArea, Answer::sealed, "link-words.example", {}},
        {"PDF area", "form field", sealPdfArea, Answer::sealed, "field words", {}},
    };
}

TEST(SelectionCoverage, EveryEngineSealsNamesOrRefusesEachKindInsideASelection) {
    for (const Row& row : coverageRows()) {
        // Names the row in each failure message. The checks below are EXPECT, not ASSERT, so one
        // wrong row does not keep the following ones from running.
        SCOPED_TRACE(std::string(row.engine) + ", " + row.kind);
        const Outcome outcome = row.seal();
        switch (row.answer) {
        case Answer::sealed:
            EXPECT_TRUE(outcome.refusal.isEmpty()) << str(outcome.refusal);
            // Needed for the next check to mean something: a package that failed to open gives
            // empty bytes, and these would contain no words either.
            EXPECT_FALSE(outcome.readable.isEmpty());
            EXPECT_FALSE(outcome.readable.contains(row.words)) << "readable without the key";
            // A thing that is sealed must not also be named as staying visible, or the
            // confirmation would tell the user something untrue.
            EXPECT_TRUE(outcome.lines.isEmpty()) << str(outcome.lines.join('\n'));
            break;
        case Answer::named:
            EXPECT_TRUE(outcome.refusal.isEmpty()) << str(outcome.refusal);
            // Compares all lines joined, so an extra line about something else fails as well as a
            // wrong count or wording.
            EXPECT_EQ(str(outcome.lines.join('\n')), str(row.line));
            // What the line names is indeed still readable.
            EXPECT_TRUE(outcome.readable.contains(row.words));
            break;
        case Answer::kept:
            EXPECT_TRUE(outcome.refusal.isEmpty()) << str(outcome.refusal);
            // What tells `kept` from `named`: the words are readable in both, but here the
            // confirmation says nothing.
            EXPECT_TRUE(outcome.lines.isEmpty()) << str(outcome.lines.join('\n'));
            EXPECT_TRUE(outcome.readable.contains(row.words));
            break;
        case Answer::refused:
            // Looks for one word in the refusal rather than its full text, so other wording can
            // change without touching the table. An empty refusal, meaning the content was
            // admitted, fails here.
            EXPECT_TRUE(outcome.refusal.contains(QString::fromUtf8(row.words))) << str(outcome.refusal);
            break;
        }
        // Whatever else happens, the selected text itself never stays
        // readable: the passage, the slides and the page sealed whole carry
        // "secret" (the workbook's rows stop at admission and read nothing;
        // an area's copy draws its page as a picture).
        EXPECT_FALSE(outcome.readable.contains("secret")) << "the selected text";
    }
}

}  // namespace
}  // namespace tressel
