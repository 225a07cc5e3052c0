/*
 * Checks what the two finders list for a file: column and key names from FieldFinder, page and
 * slide names from PageFinder. A test awaits select() with a path and a separate extension, which
 * decides in any letter case how the file is read, and compares the list. The CSV, JSON, PDF and
 * PowerPoint failures here give an empty list and one error line, caught by RecordedLog, while the
 * Excel engine's are thrown to the caller. Page and slide sources can be injected where the count
 * or the titles matter more than the file.
 */
#include "viewers/field_finder.h"
#include "viewers/page_finder.h"
#include "viewers/file_inspection.h"

#include "excel/xlsx_test_support.h"
#include "pdf/pdf_test_documents.h"
#include "support/async.h"
#include "support/pptx_builder.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tressel {
namespace finders_tests {
namespace {

using test::await;

// Records error lines of the log.
struct RecordedLog {
    QStringList errors;
    // The callback holds this, so a RecordedLog has to stay where it was made. Lines of other
    // levels are dropped, so the list's size counts errors alone.
    LogService log{true, [this](const LogService::Event& event) {
                       if (event.level == LogService::Level::Error) {
                           errors.append(event.message);
                       }
                   }};
};

QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return path;
}

TEST(FieldFinder, CsvHeaderCells) {
    QTemporaryDir dir;
    // Blank cells are dropped and repeated names kept: "name, ,email,name" gives name, email,
    // name. Quotes protect commas and line breaks, and a doubled quote stands for one. The header
    // is the first line even when that is empty, so two newlines before a,b give nothing.
    const std::pair<QByteArray, QStringList> cases[] = {
        {"", {}},
        {"name, ,email,name\r\nann,x,a@b.c,ann\r\n", {"name", "email", "name"}},
        {"\"last, first\",\"say \"\"hi\"\"\",id\n1,2,3\n", {"last, first", "say \"hi\"", "id"}},
        {"\"two\nlines\",b", {"two\nlines", "b"}},
        {"only\n", {"only"}},
        {"\n\na,b", {}},
    };
    int n = 0;
    for (const auto& [text, fields] : cases) {
        const QString path = writeFile(dir, QStringLiteral("c%1.csv").arg(n++), text);
        EXPECT_EQ(await(FieldFinder().select(path, "csv")), fields) << text.constData();
    }
}

TEST(FieldFinder, JsonKeysDepthFirstFirstElementOnceEach) {
    QTemporaryDir dir;
    // The walk enters an object's values in the order written but just the first element of an
    // array, so d is listed and e is not. A key counts once, where it is first met: in the third
    // row m comes before n because it is found inside the inner k. An array that starts with a
    // plain value yields nothing, which leaves late out.
    const std::pair<QByteArray, QStringList> cases[] = {
        {R"({"a": {"b": 1}, "c": [{"d": 1}, {"e": 2}]})", {"a", "b", "c", "d"}},
        {R"([{"x": {"y": [[{"z": 1}], {"w": 1}]}, "v": 2}, {"u": 3}])", {"x", "y", "z", "v"}},
        {R"({"k": {"k": {"m": 1}}, "n": {"m": 2}})", {"k", "m", "n"}},
        {R"([1, {"late": 1}])", {}},
        {R"("text")", {}},
        {"12", {}},
        {R"({"zeta": 1, "alpha": 2})", {"zeta", "alpha"}},
    };
    int n = 0;
    for (const auto& [text, fields] : cases) {
        const QString path = writeFile(dir, QStringLiteral("j%1.json").arg(n++), text);
        EXPECT_EQ(await(FieldFinder().select(path, "json")), fields) << text.constData();
    }
}

TEST(FieldFinder, FailuresGiveAnEmptyListAndALogLine) {
    QTemporaryDir dir;
    QByteArray deep(int(kJsonInspectionMaxDepth) + 1, '[');
    struct Case {
        QString name;
        QByteArray bytes;
        QString extension;
        QString logStart;
    };
    // The load errors name the type in lower case even for "JSON", while an unsupported type is
    // quoted as given, txt or TXT.
    const Case cases[] = {
        {"bad.json", "{\"a\": ", "json", "Error loading json file: "},
        {"deep.json", deep + QByteArray(deep.size(), ']'), "JSON", "Error loading json file: JSON text nests deeper"},
        {"latin1.csv", "caf\xe9,b\n", "csv", "Error loading csv file: "},
        {"notes.txt", "a,b", "txt", "Unsupported file type: txt"},
        {"notes.TXT", "a,b", "TXT", "Unsupported file type: TXT"},
    };
    for (const Case& c : cases) {
        RecordedLog recorded;
        const QString path = writeFile(dir, c.name, c.bytes);
        EXPECT_TRUE(await(FieldFinder(recorded.log).select(path, c.extension)).isEmpty()) << c.name.toStdString();
        ASSERT_EQ(recorded.errors.size(), 1) << c.name.toStdString();
        EXPECT_TRUE(recorded.errors[0].startsWith(c.logStart)) << recorded.errors[0].toStdString();
    }
    RecordedLog missing;
    EXPECT_TRUE(await(FieldFinder(missing.log).select(dir.filePath("none.csv"), "csv")).isEmpty());
    ASSERT_EQ(missing.errors.size(), 1);
    EXPECT_TRUE(missing.errors[0].startsWith("Error loading csv file: "));
}

TEST(FieldFinder, ExtensionsInAnyCase) {
    QTemporaryDir dir;
    const QString csv = writeFile(dir, "a.CSV", "x,y\n");
    const QString json = writeFile(dir, "a.Json", R"({"k": 1})");
    // Cells A1 and C1 are filled and B1 is absent; columns are named by sheet and letter, not by
    // heading, so the result skips B.
    const QString xlsx = writeFile(dir, "a.XLSX",
                                   test::workbookBuilder({{"People", "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Name"
                                                                     "</t></is></c><c r=\"C1\" t=\"inlineStr\"><is><t>Mail"
                                                                     "</t></is></c></row>"}})
                                       .build());
    EXPECT_EQ(await(FieldFinder().select(csv, "CSV")), QStringList({"x", "y"}));
    EXPECT_EQ(await(FieldFinder().select(json, "Json")), QStringList({"k"}));
    // The real column finder of the Excel engine.
    EXPECT_EQ(await(FieldFinder().select(xlsx, "XLSX")), QStringList({"People!A", "People!C"}));
    // Its refusals reach the caller.
    const QString broken = writeFile(dir, "broken.xlsx", "not a zip");
    // Unlike a broken CSV or JSON file, this one throws.
    EXPECT_FALSE(test::failureOf(FieldFinder().select(broken, "xlsx")).empty());
}

TEST(PageFinder, PdfPagesByNumber) {
    QTemporaryDir dir;
    const QString three = writeFile(dir, "three.PDF", test::makePdf(3));
    EXPECT_EQ(await(PageFinder().select(three, "PDF")), QStringList({"Page 1", "Page 2", "Page 3"}));

    RecordedLog none;
    // The file has three pages, so the empty list comes from this counter. A count of 0 is no
    // error and logs nothing.
    auto noPages = [](QString) -> QCoro::Task<int> { co_return 0; };
    EXPECT_TRUE(await(PageFinder(none.log, {}, noPages).select(three, "pdf")).isEmpty());
    EXPECT_TRUE(none.errors.isEmpty());

    RecordedLog broken;
    const QString junk = writeFile(dir, "junk.pdf", "not a pdf at all");
    EXPECT_TRUE(await(PageFinder(broken.log).select(junk, "pdf")).isEmpty());
    ASSERT_EQ(broken.errors.size(), 1);
    EXPECT_TRUE(broken.errors[0].startsWith("Error loading PDF file: Failed to load PDF")) << broken.errors[0].toStdString();
}

TEST(PageFinder, SlideNamesFromTitles) {
    // A title is dropped when it is empty, is "Untitled Slide", or starts with the word Slide and
    // a space: "Slide 7" in second place becomes Slide 2 and "Slide deck" becomes Slide 6, but
    // "Slides overview" is kept.
    const std::pair<const char*, const char*> cases[] = {
        {"Quarterly results", "Slide 1: Quarterly results"},
        {"Slide 7", "Slide 2"},
        {"Slides overview", "Slide 3: Slides overview"},
        {"Untitled Slide", "Slide 4"},
        {"", "Slide 5"},
        {"Slide deck", "Slide 6"},
    };
    QList<SlideInfo> slides;
    QStringList expected;
    int index = 1;
    for (const auto& [title, name] : cases) {
        SlideInfo slide;
        slide.index = index++;
        slide.title = QString::fromUtf8(title);
        slides.append(slide);
        expected.append(QString::fromUtf8(name));
    }
    // The slides come from here, so deck.pptx need not exist.
    auto lister = [slides](QString) -> QCoro::Task<QList<SlideInfo>> { co_return slides; };
    EXPECT_EQ(await(PageFinder(log(), lister).select("deck.pptx", "pptx")), expected);
}

TEST(PageFinder, RealDeckAndBrokenDeck) {
    QTemporaryDir dir;
    const QString deck = writeFile(dir, "deck.Pptx", test::PptxBuilder::withSlides({"Welcome", "Plan"}).build());
    EXPECT_EQ(await(PageFinder().select(deck, "PPTX")), QStringList({"Slide 1: Welcome", "Slide 2: Plan"}));

    RecordedLog broken;
    EXPECT_TRUE(await(PageFinder(broken.log).select(dir.filePath("missing.pptx"), "pptx")).isEmpty());
    ASSERT_EQ(broken.errors.size(), 1);
    EXPECT_EQ(broken.errors[0], "Error loading PowerPoint file: File not found: " + dir.filePath("missing.pptx"));

    RecordedLog unsupported;
    // The same deck was listed above, so the extension alone makes it unsupported.
    EXPECT_TRUE(await(PageFinder(unsupported.log).select(deck, "key")).isEmpty());
    EXPECT_EQ(unsupported.errors, QStringList({"Unsupported file type: key"}));
}

}  // namespace
}  // namespace finders_tests
}  // namespace tressel
