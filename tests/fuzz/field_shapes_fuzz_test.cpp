// Documents built from random combinations of the shapes in which complex
// fields are written (a field in one run, one split over runs as Word writes
// it, a result that shares the runs of its separator and end, runs nested in
// runs, fields across paragraphs and tables, bookmarks and drawings around
// and inside results), each admitted as a whole package. No case may end on
// a signal, and an admitted document keeps nothing of a field's result but
// empty runs and their properties. Runs as the mutating targets do
// (TRESSEL_FUZZ_ITERATIONS or TRESSEL_FUZZ_SECONDS, TRESSEL_FUZZ_SEED,
// TRESSEL_FUZZ_TARGET=field-shapes), each case in this process.
#include "office/office_namespaces.h"
#include "office/xml_part.h"
#include "support/docx_builder.h"
#include "word/admission/word_fields.h"
#include "word/admission/word_fields_xml.h"
#include "word/admission/word_preflight.h"
#include "word/docx_duzi_exception.h"
#include "word/word_package.h"
#include "word/word_xml_part.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <random>
#include <string_view>
#include <vector>

namespace tressel {
namespace field_shapes_fuzz_tests {
namespace {

long long setting(const char* name, long long fallback) {
    bool ok = false;
    const long long value = qEnvironmentVariable(name).toLongLong(&ok);
    return ok ? value : fallback;
}

constexpr const char* kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// The pieces a story is made of, in document order. The runs, paragraphs
// and containers around them are chosen as they are placed.
enum class Piece {
    Begin, Instruction, Separate, End, Text, Tab, Break, Symbol, BookmarkStart, BookmarkEnd, Drawing, Picture,
    Proofing, RenderedBreak, CommentStart, Paragraph, Table, SimpleField, CraftedSeparate
};

class FieldShapes {
public:
    explicit FieldShapes(std::uint64_t seed) : random_(seed) {}

    // The inner XML of a story: a body's or a footer's. Each story has its
    // own share of crafted choices (runs nested in runs, markup where Word
    // writes none, fields the scan refuses): none in some, so that most
    // field scans come out clean and the results are cleared.
    QString story() {
        static constexpr int kCraftedShares[] = {0, 0, 1, 5, 20};
        crafted_ = kCraftedShares[pick(std::size(kCraftedShares))];
        xml_.clear();
        open_.clear();
        bookmarks_ = 0;
        pending_.clear();
        inField_ = false;
        openParagraph();
        const int fields = 1 + int(pick(4));
        for (int f = 0; f < fields; ++f) {
            for (int i = int(pick(3)); i > 0; --i) {
                place(plainPiece());
            }
            if (chance(12)) {
                place(Piece::SimpleField);
            } else {
                field();
            }
        }
        for (int i = int(pick(3)); i > 0; --i) {
            place(plainPiece());
        }
        while (top() != Open::Paragraph) {
            close();
        }
        for (const int id : pending_) {
            xml_ += QStringLiteral("<w:bookmarkEnd w:id=\"%1\"/>").arg(id);
        }
        while (!open_.empty()) {
            close();
        }
        return xml_;
    }

private:
    enum class Open { Paragraph, Run, Text, Wrapper, Cell };
    struct Element {
        Open kind;
        QString closing;
        int serial = 0;  // of a run: which one
    };

    bool chance(int percent) { return int(pick(100)) < percent; }
    bool crafted(int weight = 1) { return chance(crafted_ * weight); }
    std::uint64_t pick(std::uint64_t bound) { return random_() % bound; }

    Piece plainPiece() {
        static constexpr Piece pieces[] = {Piece::Text,     Piece::Text,       Piece::Tab,        Piece::BookmarkStart,
                                           Piece::BookmarkEnd, Piece::Drawing, Piece::Paragraph,  Piece::Table,
                                           Piece::Break,    Piece::Proofing};
        return pieces[pick(std::size(pieces))];
    }

    // What a result holds: text, tabs, breaks and paragraphs as Word writes
    // them; and (crafted) symbols, bookmarks, drawings, comment anchors and
    // tables, which the scan refuses unless they share the run of the
    // field's start.
    Piece resultPiece() {
        static constexpr Piece written[] = {Piece::Text,  Piece::Text,     Piece::Text,          Piece::Tab,
                                            Piece::Break, Piece::Proofing, Piece::RenderedBreak, Piece::Paragraph};
        static constexpr Piece craftedPieces[] = {Piece::Symbol,  Piece::BookmarkStart, Piece::BookmarkEnd,
                                                  Piece::Drawing, Piece::Picture,       Piece::CommentStart,
                                                  Piece::Table};
        return crafted(3) ? craftedPieces[pick(std::size(craftedPieces))] : written[pick(std::size(written))];
    }

    // One complex field; now and then (crafted) one the scan refuses:
    // nested, without an end, with a second separator.
    //
    // As Word writes them, a separator's run holds no result unless it holds
    // the field's start too (the scan reads the run of a separator as part
    // of the instruction), and the run of an end holds nothing after it
    // unless it holds the start.
    void field() {
        inField_ = true;
        if (!crafted(3)) {
            closeRun();  // a start begins its run
            openRun();
        }
        place(Piece::Begin);
        beginRun_ = runNow();
        const QString whole = instruction();
        const qsizetype cut = chance(40) ? qsizetype(pick(std::uint64_t(whole.size()) + 1)) : whole.size();
        for (const QString& part : {whole.left(cut), whole.mid(cut)}) {
            if (!part.isEmpty()) {
                instruction_ = part;
                place(Piece::Instruction);
            }
        }
        if (chance(90)) {
            place(crafted() ? Piece::CraftedSeparate : Piece::Separate);
            if (runNow() != beginRun_ && !crafted(3)) {
                closeRun();
            }
            for (int i = int(pick(7)); i > 0; --i) {
                if (crafted()) {
                    field();  // nested
                } else {
                    place(resultPiece());
                }
            }
            if (crafted()) {
                place(Piece::Separate);
            }
        }
        if (!crafted()) {
            place(Piece::End);
            if (!crafted(3)) {
                closeRun();  // an end ends its run
            }
        }
        inField_ = false;
    }

    bool inRun() const {
        for (const Element& e : open_) {
            if (e.kind == Open::Run) {
                return true;
            }
        }
        return false;
    }

    Open top() const { return open_.back().kind; }

    void push(Open kind, const QString& opening, const QString& closing) {
        xml_ += opening;
        open_.push_back({kind, closing, ++serials_});
    }

    // The innermost run open, by its serial; 0 when none is.
    int runNow() const {
        for (auto e = open_.rbegin(); e != open_.rend(); ++e) {
            if (e->kind == Open::Run) {
                return e->serial;
            }
        }
        return 0;
    }

    // Closes what is open down to and with the innermost run.
    void closeRun() {
        while (inRun()) {
            const bool run = top() == Open::Run;
            close();
            if (run) {
                return;
            }
        }
    }

    void close() {
        xml_ += open_.back().closing;
        open_.pop_back();
    }

    void openParagraph() {
        push(Open::Paragraph, chance(30) ? "<w:p><w:pPr><w:jc w:val=\"left\"/></w:pPr>" : "<w:p>", "</w:p>");
    }

    // A run; now and then (crafted) one whose prefix for WordprocessingML is
    // not w, or under which w means something else.
    void openRun() {
        if (crafted()) {
            if (chance(50)) {
                push(Open::Run, "<x:r xmlns:x=\"" + QString::fromUtf8(kWordNs) + "\">", "</x:r>");
            } else {
                push(Open::Run, "<w:r xmlns:w=\"urn:other\"><x:r xmlns:x=\"" + QString::fromUtf8(kWordNs) + "\">",
                     "</x:r></w:r>");
            }
        } else {
            push(Open::Run, chance(40) ? "<w:r><w:rPr><w:b/></w:rPr>" : "<w:r>", "</w:r>");
        }
    }

    // Closes what is open down to the paragraph, and the paragraph; goes
    // into or out of a table cell now and then, or leaves a whole table
    // between two paragraphs.
    void paragraphBreak(bool table) {
        while (top() != Open::Paragraph) {
            close();
        }
        close();
        if (table) {
            xml_ += "<w:tbl><w:tblGrid><w:gridCol w:w=\"2000\"/></w:tblGrid><w:tr><w:tc><w:p><w:r><w:t>cell</w:t>"
                    "</w:r>";
            if (chance(50)) {
                xml_ += "<w:r>" + beginChar() + "<w:instrText>PAGE</w:instrText>" + charOf("separate") +
                        "<w:t>2</w:t>" + charOf("end") + "</w:r>";
            }
            xml_ += "</w:p></w:tc></w:tr></w:tbl>";
        } else if (!open_.empty() && top() == Open::Cell && chance(50)) {
            close();
        } else if (chance(10) && (!inField_ || crafted(3))) {
            push(Open::Cell, "<w:tbl><w:tblGrid><w:gridCol w:w=\"2000\"/></w:tblGrid><w:tr><w:tc>",
                 "</w:tc></w:tr></w:tbl>");
        }
        openParagraph();
    }

    QString charOf(const char* type) {
        if (crafted()) {
            return chance(50) ? QStringLiteral("<y:fldChar xmlns:y=\"%1\" y:fldCharType=\"%2\"/>")
                                    .arg(QString::fromUtf8(kWordNs), QLatin1String(type))
                              : QStringLiteral("<w:fldChar w:fldCharType=\"%1\"><w:r><w:t>x</w:t></w:r></w:fldChar>")
                                    .arg(QLatin1String(type));
        }
        return QStringLiteral("<w:fldChar w:fldCharType=\"%1\"/>").arg(QLatin1String(type));
    }

    QString beginChar() {
        return chance(15) ? QStringLiteral("<w:fldChar w:fldCharType=\"begin\" w:dirty=\"%1\"/>")
                                .arg(chance(50) ? "true" : "false")
                          : charOf("begin");
    }

    QString instruction() {
        static const char* const instructions[] = {" PAGE ", "NUMPAGES \\* MERGEFORMAT", "DATE \\@ \"d MMMM yyyy\"",
                                                   " TIME ", "PAGE \\* roman", "REF x"};
        return QString::fromUtf8(instructions[crafted() ? 5 : pick(5)]);
    }

    QString textOf() {
        static const char* const texts[] = {"3", "17", " December ", "2026", "x", ""};
        return QString::fromUtf8(texts[pick(std::size(texts))]);
    }

    // Moves around the runs and containers before a piece goes in: closes
    // what is open, opens a run; (crafted) a run in a run, a hyperlink or a
    // content control, or a w:t that holds what follows.
    void wander() {
        for (int moves = int(pick(3)); moves > 0; --moves) {
            const int move = int(pick(100));
            if (move < 40 && (top() == Open::Run || top() == Open::Text || top() == Open::Wrapper)) {
                close();
            } else if (move < 60 && (!inRun() || crafted(3))) {
                openRun();
            } else if (top() == Open::Paragraph && crafted()) {
                if (chance(50)) {
                    push(Open::Wrapper, "<w:hyperlink w:anchor=\"b\">", "</w:hyperlink>");
                } else {
                    push(Open::Wrapper, "<w:sdt><w:sdtContent>", "</w:sdtContent></w:sdt>");
                }
            } else if (top() == Open::Run && crafted()) {
                push(Open::Text, "<w:t>", "</w:t>");
            }
        }
    }

    // Puts a piece where a run holds it; (crafted) now and then straight in
    // the paragraph or a container.
    void inARun() {
        if (!inRun() && !crafted()) {
            openRun();
        }
    }

    void place(Piece piece) {
        if (piece == Piece::Paragraph || piece == Piece::Table) {
            paragraphBreak(piece == Piece::Table);
            return;
        }
        wander();
        switch (piece) {
        case Piece::Begin:
            inARun();
            xml_ += beginChar();
            break;
        case Piece::Instruction:
            inARun();
            xml_ += "<w:instrText xml:space=\"preserve\">" + instruction_ + "</w:instrText>";
            break;
        case Piece::Separate:
            inARun();
            xml_ += charOf("separate");
            break;
        case Piece::CraftedSeparate:
            inARun();
            xml_ += "<w:fldChar w:fldCharType=\"separate\"><w:t>9</w:t></w:fldChar>";
            break;
        case Piece::End:
            inARun();
            xml_ += charOf("end");
            break;
        case Piece::Text:
            if (top() == Open::Text) {
                xml_ += textOf();
            } else {
                inARun();
                xml_ += "<w:t xml:space=\"preserve\">" + textOf() + "</w:t>";
            }
            break;
        case Piece::Tab:
            inARun();
            xml_ += "<w:tab/>";
            break;
        case Piece::Break:
            inARun();
            xml_ += "<w:br/>";
            break;
        case Piece::Symbol:
            inARun();
            xml_ += "<w:sym w:font=\"Wingdings\" w:char=\"F04A\"/>";
            break;
        case Piece::BookmarkStart:
        case Piece::BookmarkEnd:
            if (inRun() && !crafted(3)) {
                while (top() != Open::Paragraph && top() != Open::Cell && top() != Open::Wrapper) {
                    close();
                }
            }
            if (piece == Piece::BookmarkEnd) {
                if (crafted(3)) {
                    xml_ += QStringLiteral("<w:bookmarkEnd w:id=\"%1\"/>").arg(int(pick(bookmarks_ + 1)));
                } else if (!pending_.empty()) {
                    const std::size_t at = std::size_t(pick(pending_.size()));
                    xml_ += QStringLiteral("<w:bookmarkEnd w:id=\"%1\"/>").arg(pending_[at]);
                    pending_.erase(pending_.begin() + std::ptrdiff_t(at));
                }
                break;
            }
            pending_.push_back(bookmarks_);
            // Now and then a stale redaction anchor, which the strip takes
            // away before it clears the results.
            xml_ += QStringLiteral("<w:bookmarkStart w:id=\"%1\" w:name=\"%2%1\"/>")
                        .arg(bookmarks_)
                        .arg(chance(30) ? "_trSection" : "b");
            ++bookmarks_;
            break;
        case Piece::Drawing:
            if (!crafted(3)) {
                closeRun();  // a drawing stands in a run of its own
                openRun();
            }
            inARun();
            xml_ += "<w:drawing><wp:inline><wp:extent cx=\"9525\" cy=\"9525\"/><wp:docPr id=\"1\" name=\"p\"/>"
                    "</wp:inline></w:drawing>";
            break;
        case Piece::Picture:
            if (!crafted(3)) {
                closeRun();
                openRun();
            }
            inARun();
            xml_ += "<w:pict><v:rect/></w:pict>";
            break;
        case Piece::Proofing:
            xml_ += "<w:proofErr w:type=\"spellStart\"/>";
            break;
        case Piece::RenderedBreak:
            inARun();
            xml_ += "<w:lastRenderedPageBreak/>";
            break;
        case Piece::CommentStart:
            xml_ += "<w:commentRangeStart w:id=\"0\"/>";
            break;
        case Piece::SimpleField:
            if (top() == Open::Text) {
                close();
            }
            if (!crafted(3)) {
                closeRun();
            }
            xml_ += "<w:fldSimple w:instr=\"" + QString(instruction()).replace('"', "&quot;") + "\">";
            if (chance(70)) {
                xml_ += crafted() ? "<w:r><w:r><w:t>4</w:t></w:r><w:tab/></w:r>" : "<w:r><w:t>4</w:t></w:r>";
            }
            xml_ += "</w:fldSimple>";
            break;
        case Piece::Paragraph:
        case Piece::Table:
            break;
        }
    }

    std::mt19937_64 random_;
    int crafted_ = 0;  // the percentage of crafted choices
    QString xml_;
    std::vector<Element> open_;
    int bookmarks_ = 0;
    int serials_ = 0;
    std::vector<int> pending_;  // bookmarks started and not ended
    bool inField_ = false;
    int beginRun_ = 0;     // the run that holds the start of the field placed now
    QString instruction_;  // the piece of an instruction placed next
};

bool isWordNamed(pugi::xml_node e, std::string_view local) {
    return wordxml::isWord(e, {local});
}

// What an admitted story keeps of a field's result: anything but empty runs,
// their properties, paragraphs and their properties and the field
// characters, between a separator and its end (or below a w:fldSimple).
QStringList resultLeftIn(const pugi::xml_document& document) {
    QStringList left;
    bool inResult = false;
    forEachXmlElement(document, [&](pugi::xml_node e) {
        if (isWordNamed(e, "fldChar")) {
            const char* type = wordxml::attributeIn(e, ns::w, "fldCharType", true).value();
            if (std::strcmp(type, "separate") == 0) {
                inResult = true;
            } else if (std::strcmp(type, "end") == 0 || std::strcmp(type, "begin") == 0) {
                inResult = false;
            }
            return;
        }
        if (isWordNamed(e, "fldSimple") && e.first_child()) {
            left.append(QStringLiteral("w:fldSimple holds %1").arg(QString::fromUtf8(e.first_child().name())));
        }
        if (!inResult) {
            return;
        }
        bool underProperties = false;
        for (pugi::xml_node n = e; n; n = n.parent()) {
            underProperties = underProperties || isWordNamed(n, "rPr") || isWordNamed(n, "pPr");
        }
        if (!underProperties && !isWordNamed(e, "r") && !isWordNamed(e, "p")) {
            left.append(QString::fromUtf8(e.name()));
        }
        for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
            if (c.type() == pugi::node_pcdata && !QString::fromUtf8(c.value()).trimmed().isEmpty()) {
                left.append(QStringLiteral("text in %1").arg(QString::fromUtf8(e.name())));
            }
        }
    });
    return left;
}

void saveCase(std::uint64_t seed, long long index, const QByteArray& docx) {
    const QString configured = qEnvironmentVariable("TRESSEL_FUZZ_OUTPUT");
    const QString folder =
        configured.isEmpty() ? QDir::cleanPath(QStringLiteral(TRESSEL_BIN_DIR "/../test-output/fuzz")) : configured;
    QDir().mkpath(folder);
    QFile file(QDir(folder).filePath(QStringLiteral("field-shapes-%1-%2.docx").arg(seed).arg(index)));
    if (file.open(QIODevice::WriteOnly)) file.write(docx);
}

}  // namespace

TEST(FieldShapesFuzz, AdmissionOfRandomFieldShapes) {
    const QString chosen = qEnvironmentVariable("TRESSEL_FUZZ_TARGET");
    if (!chosen.isEmpty() && chosen != QLatin1String("field-shapes")) {
        return;  // a long run of another target
    }
    const std::uint64_t seed = std::uint64_t(setting("TRESSEL_FUZZ_SEED", 1));
    const long long iterations = setting("TRESSEL_FUZZ_ITERATIONS", 60);
    const long long seconds = setting("TRESSEL_FUZZ_SECONDS", 0);
    const auto start = std::chrono::steady_clock::now();
    // The check sees a result left standing.
    const auto unstripped = parseXmlPart(
        test::documentXml("<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/><w:instrText>PAGE</w:instrText>"
                          "<w:fldChar w:fldCharType=\"separate\"/><w:t>3</w:t><w:fldChar w:fldCharType=\"end\"/>"
                          "</w:r></w:p>"),
        QStringLiteral("word/document.xml"));
    EXPECT_EQ(resultLeftIn(*unstripped), QStringList({"w:t", "text in w:t"}));
    FieldShapes shapes(seed ^ 0x6669656c64u);
    long long cases = 0, admitted = 0, cleanScans = 0, failures = 0;
    for (; seconds > 0 ? std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds) : cases < iterations;
         ++cases) {
        const QString body = shapes.story();
        const bool withFooter = cases % 3 == 0;
        const QString footer = withFooter ? shapes.story() : QString();
        test::DocxBuilder builder = test::DocxBuilder::minimal(body);
        if (withFooter) {
            builder.documentRelationship(test::relationship("rId8", "footer", "footer1.xml"))
                .set("word/footer1.xml", test::storyXml("w:ftr", footer));
        }
        const QByteArray docx = builder.stored().build();
        {
            auto parsed = parseXmlPart(test::documentXml(body), QStringLiteral("word/document.xml"));
            const FieldScan scan = parseFields(*parsed);
            cleanScans += scan.offenders.isEmpty() && !scan.fields.isEmpty() ? 1 : 0;
        }
        QStringList left;
        try {
            const WordPackage package = WordPackage::parse(docx);
            const PreflightReport report = runPreflight(package);
            ++admitted;
            left = resultLeftIn(package.document());
            for (const StoryDocument& story : report.storyDocuments()) {
                left += resultLeftIn(*story.document);
            }
        } catch (const std::exception&) {
        }
        if (!left.isEmpty()) {
            saveCase(seed, cases, docx);
            ADD_FAILURE() << "case " << cases << " (seed " << seed << ") was admitted keeping "
                          << left.join(", ").toStdString() << " of a field's result:\n"
                          << body.toStdString() << "\n" << footer.toStdString();
            if (++failures >= 5) {
                break;
            }
        }
    }
    std::cout << "[fuzz] field-shapes: " << cases << " cases, " << admitted << " admitted, " << cleanScans
              << " bodies with fields and a clean field scan" << std::endl;
}

}  // namespace field_shapes_fuzz_tests
}  // namespace tressel
