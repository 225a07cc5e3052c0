/*
 * Checks how a sealed workbook package is opened again, and the readers that work rests on: the
 * manifest's JSON members, XML cut out of its source text, and sheets taken in windows of rows.
 * The whole-unbake tests share one path: sealAndUnpack seals a workbook and unpacks the package
 * into a temporary directory, the test rewrites or damages a file there, and the decrypter then
 * runs on that directory. The checks are mainly comparisons, in which the same content read whole,
 * in windows or in small pieces has to give the same entries or the same refusal. Window, piece
 * and admission sizes are changed by scoped ForTesting objects, so each must stay alive for the
 * run it is meant for.
 */
#include "excel/xlsx_decrypter.h"
#include "excel/xlsx_layered_baker.h"
#include "excel/xlsx_manifest_members.h"
#include "excel/xlsx_package_limits.h"
#include "excel/xlsx_sheet_windows.h"
#include "excel/xlsx_refusal_matchers.h"
#include "excel/xlsx_test_support.h"
#include "excel/xlsx_written_xml.h"
#include "excel/xlsx_xml_part.h"
#include "foundation/bounded_json.h"
#include "foundation/refusal_lines.h"
#include "office/package_zip.h"
#include "sealing/baker.h"
#include "sealing/decrypter.h"
#include "sealing/zip_extraction.h"
#include "support/async.h"
#include "support/key_sets.h"
#include "support/temp_files.h"
#include "support/zip_archive_builder.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

namespace tressel {
namespace xlsx_unbake_tests {
namespace {

using test::testKey;
using test::xlsxRefusalOf;

// --- The manifest's members -------------------------------------------------

// A reader handing out `text` at most `piece` bytes at a time.
std::function<std::ptrdiff_t(char*, std::ptrdiff_t)> piecesOf(std::string text, std::ptrdiff_t piece) {
    // The offset is shared because std::function copies what it holds. A copied reader goes on
    // where the first one stopped, and the lambda can advance the offset without being mutable.
    auto at = std::make_shared<size_t>(0);
    return [text = std::move(text), piece, at](char* into, std::ptrdiff_t size) {
        // The last piece may be short, and after it the reader returns 0 as its end. Ten bytes in
        // pieces of four come as 4, 4, 2 and then 0, given room for them.
        const size_t n = std::min({size_t(piece), size_t(size), text.size() - *at});
        std::memcpy(into, text.data() + *at, n);
        *at += n;
        return std::ptrdiff_t(n);
    };
}

TEST(XlsxUnbakeManifest, AcceptsWhatTheBoundedReaderAcceptsAndKeepsOnlyTheNamedMembers) {
    // The limits are small enough for a short text to stand on either side of them. The two long
    // lists hold 39 and 38 numbers; with their array and the object around it that makes 41 and 40
    // values, one past maxValues and just on it.
    const JsonLimits limits{.maxBytes = 4096, .maxDepth = 4, .maxValues = 40};
    const char* const texts[] = {
        R"({"formatVersion":1,"fields":{"S!A":[{"fragment":"s0_A.xml","sheet":"S"}]},"taintAudit":[{"a":1}]})",
        R"({"taintAudit":[{"sheet":"S","cell":"B2"}],"fields":{},"formatVersion":2.0,"other":null})",
        R"({"fields":{"S!A":[]},"x":[{"k":1,"k":2}]})",                  // a repeat inside an unread member
        R"({"fields":{},"fields":{}})",                                   // a repeat at the top
        R"({"fields":{"a":{"b":1,"b":2}}})",                              // a repeat inside a kept member
        R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"a":0})", // the sorted check
        R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":0})",
        R"({"x":[[[[1]]]],"fields":{}})",                                 // too deep, unread
        R"({"x":[[[1]]],"fields":{}})",                                   // just deep enough
        R"({"fields":{"a":[[[1]]]}})",                                    // too deep, kept
        R"({"x":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38,39]})",
        R"({"x":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38]})",
        R"({"fields":{}} x)",
        R"({"fields":{},})",
        R"({"formatVersion":1e400})",
        "{\"fields\":{\"\xC3\x28\":1}}",
        R"({"fields":"\ud800"})",
        R"([{"fields":{}}])",
        R"("fields")",
        R"({})",
        R"({"formatVersion":"2","fields":{"S!A":[{"fragment":"a.xml","sheet":"S","column":"A"},{"fragment":"b.xml","sheet":"T"}]}})",
        "",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const nlohmann::ordered_json whole = parseBoundedJson(std::string_view(text), limits);
        const std::optional<nlohmann::ordered_json> members =
            parseJsonMembers(text, limits, {"formatVersion", "fields"});
        // A fault in a member that is not kept must still refuse the text, so acceptance has to
        // match the full parser in both directions. The assertion stops the test before an empty
        // result is read below.
        ASSERT_EQ(members.has_value(), !whole.is_discarded());
        if (!members) {
            continue;
        }
        // Stays null for an accepted text whose top is not an object, such as the array or the
        // lone string. An empty object gives {} instead, and the dumps tell the two apart.
        nlohmann::ordered_json expected;
        if (whole.is_object()) {
            expected = nlohmann::ordered_json::object();
            // Both values keep insertion order, so comparing the dumps checks the order of members
            // too. In the second text "fields" comes before "formatVersion", and the result must
            // keep it so.
            for (const auto& [key, value] : whole.items()) {
                if (key == "formatVersion" || key == "fields") {
                    expected[key] = value;
                }
            }
        }
        EXPECT_EQ(members->dump(), expected.dump());
    }
    // Read a few bytes at a time, cut anywhere (inside a UTF-8 sequence, an
    // escape, a number), the streamed read builds the same or refuses alike.
    for (const char* text : texts) {
        for (const std::ptrdiff_t piece : {1, 2, 3, 5, 4096}) {
            SCOPED_TRACE(std::string(text) + " in pieces of " + std::to_string(piece));
            const std::optional<nlohmann::ordered_json> whole =
                parseJsonMembers(text, limits, {"formatVersion", "fields"});
            // The reader's own bounds are as wide as maxBytes here, so the limits shared with the
            // whole reading decide. The next test lowers these two bounds instead.
            const StreamedMembers streamed =
                readJsonMembers(piecesOf(text, piece), limits, {.textBytes = 4096, .keptBytes = 4096},
                                {"formatVersion", "fields"});
            ASSERT_EQ(streamed.members.has_value(), whole.has_value());
            // The failure and the members must agree: none goes with a value, and any other
            // failure goes without one.
            EXPECT_EQ(streamed.failure == StreamedMembersFailure::none, whole.has_value());
            if (whole) {
                EXPECT_EQ(streamed.members->dump(), whole->dump());
            }
        }
    }
}

TEST(XlsxManifestMembers, TheStreamedReadHoldsItsTextsAndKeptMembersToTheirBoundsAndSaysUtf8First) {
    const JsonLimits limits{.maxBytes = 4096};
    struct Case {
        std::string text;
        StreamedMembersFailure failure;
    };
    const std::string longText(40, 'x');
    std::string fragments;
    for (int i = 0; i < 8; ++i) {
        // Eight fragments are eight objects of two strings each, 24 values. At 16 bytes a value
        // that is 384, past the 300 allowed before any text is counted. The same list under
        // "taintAudit" is not kept and so passes.
        fragments += (i ? "," : "") + std::string(R"({"fragment":"f.xml","sheet":"S"})");
    }
    const Case cases[] = {
        // A string of 40 bytes passes a bound of 32, kept or not.
        {R"({"taintAudit":[")" + longText + R"("],"fields":{}})", StreamedMembersFailure::textTooLong},
        {R"({"fields":{")" + longText + R"(":[]}})", StreamedMembersFailure::textTooLong},
        {R"({"a":")" + std::string(32, 'x') + R"("})", StreamedMembersFailure::none},
        // An escaped quote does not end the string it stands in.
        {R"({"a":"\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})", StreamedMembersFailure::textTooLong},
        // The kept members build 16 bytes a value and their texts: 8 fragments pass 300.
        {R"({"fields":{"S!A":[)" + fragments + "]}}", StreamedMembersFailure::keptTooLarge},
        {R"({"taintAudit":[)" + fragments + "]}", StreamedMembersFailure::none},
        // Not UTF-8 after a fault of the JSON, or after a string too long:
        // said as not UTF-8.
        {"{\"fields\":{},,\"x\":\"\xC3\x28\"}", StreamedMembersFailure::notUtf8},
        {R"({"a":")" + longText + "\",\"b\":\"\xE2\x82\"}", StreamedMembersFailure::notUtf8},
        {"{\"fields\":{},,\"x\":\"\xE2\x82\xAC\"}", StreamedMembersFailure::notJson},
        // Cut short inside a sequence at the very end.
        {"{\"fields\":{}}\xE2\x82", StreamedMembersFailure::notUtf8},
    };
    for (const Case& c : cases) {
        // The reason given must not depend on where the input was cut. With pieces of one byte, a
        // multi-byte sequence arrives in parts and the reader has to remember its state between
        // reads.
        for (const std::ptrdiff_t piece : {1, 3, 4096}) {
            SCOPED_TRACE(c.text + " in pieces of " + std::to_string(piece));
            const StreamedMembers read = readJsonMembers(piecesOf(c.text, piece), limits,
                                                         {.textBytes = 32, .keptBytes = 300}, {"formatVersion", "fields"});
            EXPECT_EQ(int(read.failure), int(c.failure));
        }
    }
    // More bytes than the cap (a file that grew while read).
    const std::string grown = R"({"a":")" + std::string(100, 'x') + R"("})";
    // The text is 108 bytes against a cap of 64, and the tenth read of seven bytes takes the total
    // to 70. textBytes is left wide so that the long string is not what refuses it.
    EXPECT_EQ(int(readJsonMembers(piecesOf(grown, 7), JsonLimits{.maxBytes = 64}, {.textBytes = 4096, .keptBytes = 4096},
                                  {"fields"})
                      .failure),
              int(StreamedMembersFailure::tooLarge));
}

// --- Parts as pugixml writes them -------------------------------------------

std::string written(pugi::xml_node node) {
    // Serializes the node through appendWritten, which gives the text that an element cut out of
    // its source is compared with.
    std::string out;
    appendWritten(out, node);
    return out;
}

// writtenAsParsed returns a text only when the source already has the form pugixml writes. Only
// then may an element be taken as a slice of that source in place of being serialized again, so a
// wrong yes here would put differing bytes into an output.
TEST(XlsxWrittenXml, VouchesOnlyForTextPugixmlWritesBackAndCutsEveryElementExactly) {
    struct Case {
        const char* text;
        bool vouched;
    };
    // Near pairs differ in form, not in meaning. A tab in an attribute is vouched for as &#09; but
    // not as &#9;, since pugixml writes two digits, and <b/> is vouched for where <b></b> and <b
    // /> are not. A leading byte-order mark does not count against the text.
    const Case cases[] = {
        {R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><a x="1&gt;&quot;'/"><b/><!--c <d> --><![CDATA[<e/>]]><?p q?>t&amp;&lt;&gt;<f y="/>"><g>h</g><g/></f></a>)",
         false},  // '>' stands unescaped in a written attribute value
        {R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><a x="1>&quot;'/"><b/><!--c <d> --><![CDATA[<e/>]]><?p q?>t&amp;&lt;&gt;<f y="/>"><g>h</g><g/></f></a>)",
         true},
        {"\xEF\xBB\xBF<a><b/></a>", true},
        {"<a><b></b></a>", false},
        {"<a><b /></a>", false},
        {"<a x='1'/>", false},
        {"<?xml version=\"1.0\"?>\n<a/>", false},
        {"<a>\r\n</a>", false},
        {"<a>&#65;</a>", false},
        {"<a x=\"&#9;\"/>", false},
        {"<a x=\"&#09;\"/>", true},
        {"<a><c r=\"A1\" t=\"inlineStr\"><is><t>[REDACTED]</t></is></c><c r=\"A2\"><v>1</v></c></a>", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Held in a variable because the result below is a view, and what it looks at has to
        // outlive the loop over the elements.
        const QByteArray bytes(c.text);
        const XmlDocument document = parseXlsxPart(bytes);
        const std::optional<std::string_view> text = writtenAsParsed(*document, bytes);
        ASSERT_EQ(text.has_value(), c.vouched);
        if (!text) {
            continue;
        }
        // Checks nested elements as well as the root. The names repeat on purpose: <g>h</g> is
        // followed by <g/>, and an attribute holds "/>", so a cut that searches for the next
        // matching characters would end in the wrong place.
        forEachXmlElement(document->document_element(), [&](pugi::xml_node element) {
            SCOPED_TRACE(element.name());
            EXPECT_EQ(std::string(writtenElement(element, *text)), written(element));
        });
    }
}

// --- Whole unbakes: spliced bytes against the document written whole ---------

struct Package {
    // Removes the directory with its contents when the Package goes, so packageDir is usable only
    // as long as the Package lives.
    QTemporaryDir dir;
    QString packageDir;
};

// Returns the package unpacked but with its columns still sealed. The outer layer opens with
// testKey('f') here, while the tests open the column data with testKey('1'). The result is a
// pointer because a QTemporaryDir cannot be copied.
std::unique_ptr<Package> sealAndUnpack(const QByteArray& bytes, const QStringList& fields) {
    auto package = std::make_unique<Package>();
    const QByteArray sealed =
        test::await(XlsxLayeredBaker().duziLayeredXlsx("book.xlsx", bytes, test::keySetFor(fields), fields));
    const std::optional<QByteArray> outer = Decrypter().decrypt(sealed, {testKey('f')});
    // An ASSERT cannot stand in a function that returns a value, so a failure is recorded and the
    // work goes on with empty bytes.
    EXPECT_TRUE(outer.has_value());
    const QString zip = package->dir.filePath("package.zip");
    QFile file(zip);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(outer.value_or(QByteArray()));
    // Closing flushes what was written, which matters because extractZip opens the archive again
    // by its path.
    file.close();
    package->packageDir = package->dir.filePath("package");
    QDir().mkpath(package->packageDir);
    extractZip(package->packageDir, zip);
    return package;
}

// Every entry of the unbake's output for `keys`, by name.
std::map<QString, QByteArray> unbakeEntries(const Package& package, const QStringList& keys) {
    // The output lies beside the package directory, not in it, so that one run does not add a file
    // to the input of the next.
    const QString output = package.dir.filePath("out.xlsx");
    XlsxDecrypter().unbakeLayeredXlsxNow(keys, output, package.packageDir);
    std::map<QString, QByteArray> entries;
    // The entries are compared inflated and by name, so neither their order in the archive nor how
    // they were compressed plays a part. storedBytesOf is for tests that care about the compressed
    // form.
    for (const ZipEntry& entry : readZipEntries(test::readTestFile(output))) {
        entries[entry.name] = entry.bytes;
    }
    // Removed so that a later run cannot be judged by this file. The refusal tests use the same
    // path and check that nothing exists there.
    QFile::remove(output);
    return entries;
}

// Entry `name` of `archive` as the archive holds it (compressed), or empty.
QByteArray storedBytesOf(const QByteArray& archive, const QString& name) {
    const ZipArchiveReader reader(archive, ZipReadLimits{});
    for (size_t i = 0; i < reader.entries().size(); ++i) {
        if (reader.entries()[i].storedName == name) {
            // An entry without a stored form gives the same empty result as a name that is not
            // found. A caller therefore checks for empty before comparing, or two absences would
            // pass as equal.
            const std::optional<ZipStoredForm> form = reader.storedForm(i);
            return form ? form->data : QByteArray();
        }
    }
    return {};
}

// The same XML in forms pugixml does not write: what it reads from them is
// the same document.
const std::pair<const char*, std::function<QByteArray(QByteArray)>> kRewrites[] = {
    {"byte-order mark", [](QByteArray xml) { return "\xEF\xBB\xBF" + xml; }},
    {"line break after the declaration", [](QByteArray xml) { return xml.replace("?><", "?>\r\n<"); }},
    {"single quotes in the first tag after the declaration",
     [](QByteArray xml) {
         // Covers just the first tag after the declaration, up to its '>': <a x="1"> becomes <a
         // x='1'>. Quotes further on, in text or in other tags, are left alone.
         const qsizetype from = xml.indexOf("?>") + 2;
         const qsizetype to = xml.indexOf('>', from);
         return xml.left(from) + xml.mid(from, to - from).replace('"', '\'') + xml.mid(to);
     }},
    {"empty elements closed apart",
     [](QByteArray xml) {
         // Turns <c r="A2"/> into <c r="A2"></c>. The name and the attribute names must be plain
         // word characters, so an element with a prefix, or with an attribute such as xml:space,
         // stays as it is.
         static const QRegularExpression empty(QStringLiteral("<(\\w+)((?: \\w+=\"[^\"<>]*\")*)/>"));
         return QString::fromUtf8(xml).replace(empty, QStringLiteral("<\\1\\2></\\1>")).toUtf8();
     }},
    {"blanks before each '>' of a start tag",
     [](QByteArray xml) { return xml.replace("\">", "\" >"); }},
};

TEST(XlsxUnbake, WorksheetsAndFragmentsNotAsPugixmlWritesThemComeOutAsBefore) {
    const QByteArray input = test::excelFixture("products.xlsx");
    const auto reference = sealAndUnpack(input, {"Products!C"});
    // No key, the column's key, and that key behind another one. The last shows that a key tried
    // first without being the column's does not change the outcome.
    const QStringList keySets[] = {{}, {testKey('1')}, {testKey('9'), testKey('1')}};
    std::vector<std::map<QString, QByteArray>> expected;
    for (const QStringList& keys : keySets) {
        expected.push_back(unbakeEntries(*reference, keys));
    }
    // Without this, a failed unbake would leave empty maps to compare and the rest of the test
    // could pass on nothing. The next check shows that the key makes a difference, so that equal
    // results below mean restored cells.
    ASSERT_FALSE(expected[1].empty());
    EXPECT_NE(expected[0], expected[1]);

    // The fragments rewritten and sealed again, read in windows of all
    // their cells or of one.
    const auto checkFragments = [&](const std::function<QByteArray(QByteArray)>& rewrite) {
        // Each call starts from a fresh package, because the fragments are overwritten in place
        // and one rewrite must not build on another.
        auto package = sealAndUnpack(input, {"Products!C"});
        const QDir folder(package->packageDir + "/encrypted_columns");
        bool changed = false;
        for (const QString& name : folder.entryList(QDir::Files)) {
            const QString path = folder.filePath(name);
            const std::optional<QByteArray> plaintext =
                Decrypter().decrypt(test::readTestFile(path), {testKey('1')});
            // A failed ASSERT inside the lambda leaves only the lambda, and the test around it
            // carries on with the next rewrite.
            ASSERT_TRUE(plaintext.has_value());
            const QByteArray rewritten = rewrite(*plaintext);
            // Collected over the files, since a rewrite need not match in each of them. If it
            // matched in none, the comparison below would be of unchanged input and prove nothing.
            changed = changed || rewritten != *plaintext;
            ASSERT_TRUE(test::replaceTestFile(path, Baker().duziData(rewritten, testKey('1'))));
        }
        ASSERT_TRUE(changed);
        // In windows of a cell or of all of them: what a window read
        // put back is taken back when a later window is not as
        // pugixml writes it.
        for (const std::int64_t window : {kSheetWindowBytes, std::int64_t(1)}) {
            // A named object, because the size applies for its lifetime: a temporary would be gone
            // at the end of its own statement, before the unbakes run.
            const SheetWindowBytesForTesting windows(window);
            for (size_t i = 0; i < std::size(keySets); ++i) {
                EXPECT_EQ(unbakeEntries(*package, keySets[i]), expected[i]) << "keys " << i << ", windows " << window;
            }
        }
    };
    for (const auto& [what, rewrite] : kRewrites) {
        SCOPED_TRACE(what);
        // The worksheets of the redacted workbook rewritten.
        {
            auto package = sealAndUnpack(input, {"Products!C"});
            const QString original = package->packageDir + "/original.xlsx";
            std::vector<ZipWriteEntry> entries;
            bool changed = false;
            for (const ZipEntry& entry : readZipEntries(test::readTestFile(original))) {
                QByteArray bytes = entry.bytes;
                // Only worksheet parts are rewritten; the other entries go back with the bytes
                // they had. The comparison with the expected entries then also shows that the
                // restored sheets do not keep the rewritten form.
                if (entry.name.startsWith("xl/worksheets/")) {
                    bytes = rewrite(bytes);
                    changed = changed || bytes != entry.bytes;
                }
                entries.push_back({entry.name, bytes});
            }
            ASSERT_TRUE(changed);
            ASSERT_TRUE(test::replaceTestFile(original, writeZipEntries(entries)));
            for (size_t i = 0; i < std::size(keySets); ++i) {
                EXPECT_EQ(unbakeEntries(*package, keySets[i]), expected[i]) << "keys " << i;
            }
        }
        checkFragments(rewrite);
    }
    // Read in windows of a cell, only the last is not as pugixml writes it:
    // what the windows before it put back is taken back, and the fragment
    // read whole.
    checkFragments([](QByteArray xml) { return xml.insert(xml.lastIndexOf("</"), "\r\n"); });
}

// --- Worksheets read in windows of rows ------------------------------------------

// What each window of `sheet` owns, in order; nothing when it is not read in
// windows.
std::optional<std::vector<std::string>> windowsOf(std::string_view sheet, std::int64_t windowBytes) {
    std::vector<std::string> owned;
    // Holds the address at which the next owned stretch has to begin. Comparing addresses as well
    // as text catches a window that returns the right characters from the wrong place, which rows
    // that look alike would otherwise hide.
    const char* next = sheet.data();
    bool contiguous = true;
    // The first size is what a window aims for, the second the most that may be read as one tree.
    // A return of false means the sheet cannot be read in windows, though some may already have
    // been visited.
    const bool read = forEachSheetWindow(sheet, windowBytes, kSheetWindowBytes, [&](const SheetWindow& window) {
        // A window's text can hold more than the window owns, such as the start tags repeated
        // around its rows. Only the range from ownedFrom to ownedTo belongs to it, and these
        // ranges laid end to end make up the sheet.
        const std::string_view own = window.text.substr(window.ownedFrom, window.ownedTo - window.ownedFrom);
        const std::optional<std::string_view> inSheet = window.inSheet(own);
        contiguous = contiguous && inSheet && inSheet->data() == next && *inSheet == own;
        next = inSheet ? inSheet->data() + inSheet->size() : next;
        owned.emplace_back(own);
        return true;
    });
    // Also checked when the reading gave up, since the windows visited before that must have been
    // in place too.
    EXPECT_TRUE(contiguous);
    if (!read) {
        return std::nullopt;
    }
    return owned;
}

TEST(XlsxSheetWindows, TakeASheetAsPugixmlWritesItInWholeRowsAndNothingElse) {
    // The elements carry a prefix bound to a namespace, so a search for a literal "<row" or
    // "<sheetData" would find nothing here.
    const std::string opening = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><x:worksheet "
                                "xmlns:x=\"urn:s\"><x:cols><x:col min=\"1\"/></x:cols><x:sheetData>";
    std::string rows;
    for (int r = 1; r <= 40; ++r) {
        // Each row holds a comment containing its own end tag. A scan that took the first </x:row>
        // it saw would cut the row inside that comment and leave a piece that is not well-formed.
        rows += "<x:row r=\"" + std::to_string(r) + "\"><x:c r=\"A" + std::to_string(r) +
                "\" t=\"inlineStr\"><x:is><x:t>a &amp; &lt;b&gt; \"</x:t></x:is></x:c><!--</x:row>--></x:row>";
    }
    const std::string closing = "</x:sheetData><x:mergeCells><x:mergeCell ref=\"A1:B1\"/></x:mergeCells></x:worksheet>";
    const std::string sheet = opening + rows + closing;

    const auto whole = windowsOf(sheet, kSheetWindowBytes);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->size(), 1u);
    const auto small = windowsOf(sheet, 1);
    ASSERT_TRUE(small.has_value());
    // A window aimed at one byte still takes whole rows, so the 40 rows spread over many windows.
    // The exact number is left open, and the joined text below shows that nothing was lost or
    // doubled.
    EXPECT_GT(small->size(), 5u);
    std::string joined;
    for (const std::string& part : *small) {
        joined += part;
    }
    EXPECT_EQ(joined, sheet);
    // A window past the most read as one tree is not read so.
    const auto visitAll = [](const SheetWindow&) { return true; };
    // Room for the opening, the closing and three rows of average length, with four bytes to spare
    // for each. Small windows fit into that, while a single window over the whole sheet is refused
    // below by a limit one byte less than the sheet.
    const std::int64_t fewRows = std::int64_t(opening.size() + 3 * (rows.size() / 40 + 4) + closing.size());
    EXPECT_TRUE(forEachSheetWindow(sheet, 1, fewRows, visitAll));
    EXPECT_FALSE(forEachSheetWindow(sheet, kSheetWindowBytes, std::int64_t(sheet.size()) - 1, visitAll));

    // Fed a few bytes at a time, as a sheet inflates: the same windows, at
    // the same places, whatever the pieces.
    for (const size_t piece : {size_t(1), size_t(5), size_t(97), sheet.size()}) {
        for (const std::int64_t windowBytes : {std::int64_t(1), std::int64_t(300), kSheetWindowBytes}) {
            SCOPED_TRACE(testing::Message() << "pieces of " << piece << ", windows of " << windowBytes);
            std::vector<std::string> owned;
            size_t next = 0;
            bool placed = true;
            // The pieces do not stay in one buffer, so places are checked as offsets into the
            // sheet and not as addresses. Each owned stretch has to start where the last one
            // ended, beginning at 0.
            SheetWindowFeed feed(windowBytes, kSheetWindowBytes, true, [&](const SheetWindow& window) {
                const std::string_view own = window.text.substr(window.ownedFrom, window.ownedTo - window.ownedFrom);
                placed = placed && window.sheetOffsetOf(own) == next;
                next += own.size();
                owned.emplace_back(own);
                return true;
            });
            bool fed = true;
            // Stops at the first piece that is refused. substr shortens the last piece, so the
            // total fed is exactly the sheet.
            for (size_t at = 0; at < sheet.size() && fed; at += piece) {
                fed = feed.feed(std::string_view(sheet).substr(at, piece));
            }
            // finish() is asked only after each piece was taken. It is what tells the feed that no
            // more text follows, so the result holds only once it has agreed.
            ASSERT_TRUE(fed && feed.finish());
            EXPECT_TRUE(placed);
            EXPECT_EQ(std::optional(owned), windowsOf(sheet, windowBytes));
        }
    }
    // A byte-order mark, however it is cut, is not the sheet's text.
    for (const size_t piece : {size_t(1), size_t(2), size_t(4)}) {
        // The mark is three bytes long: pieces of one and two cut through it, and a piece of four
        // brings it along with the first byte of the sheet. It is counted in skipped() and left
        // out of the owned text.
        const std::string marked = "\xEF\xBB\xBF" + sheet;
        std::string owned;
        SheetWindowFeed feed(300, kSheetWindowBytes, true, [&](const SheetWindow& window) {
            owned += window.text.substr(window.ownedFrom, window.ownedTo - window.ownedFrom);
            return true;
        });
        bool fed = true;
        for (size_t at = 0; at < marked.size() && fed; at += piece) {
            fed = feed.feed(std::string_view(marked).substr(at, piece));
        }
        EXPECT_TRUE(fed && feed.finish()) << piece;
        EXPECT_EQ(feed.skipped(), 3u);
        EXPECT_EQ(owned, sheet);
    }
    // Markup longer than a window may be is let go as soon as it is that
    // long, not held to its end.
    {
        const std::string longComment = opening + "<x:row r=\"1\"><!--" + std::string(5000, 'c') + "--></x:row>" + closing;
        SheetWindowFeed feed(1, 1000, true, visitAll);
        size_t fedBytes = 0;
        // fedBytes grows only when a piece was taken, so it is the amount accepted before the feed
        // gave up. The comment alone is 5000 bytes, and an end at or below 1000 shows that it was
        // not read through first.
        while (fedBytes < longComment.size() && feed.feed(std::string_view(longComment).substr(fedBytes, 10))) {
            fedBytes += 10;
        }
        EXPECT_LE(fedBytes, 1000u);
        EXPECT_FALSE(feed.finish());
    }
    // So is an opening longer than a window may be, even when each piece
    // ends a whole element.
    {
        SheetWindowFeed feed(1, 1000, true, visitAll);
        bool fed = feed.feed("<x:worksheet xmlns:x=\"urn:s\"><x:cols>");
        size_t fedBytes = 0;
        const std::string_view column = "<x:col min=\"1\"/>";
        // The upper bound ends the loop should the feed go on accepting. Here the refused piece is
        // counted as well, and at 16 bytes a column the limit of 1000 is met after some sixty
        // columns.
        while (fed && fedBytes < 100000) {
            fed = feed.feed(column);
            fedBytes += column.size();
        }
        EXPECT_LE(fedBytes, 1000u);
        EXPECT_FALSE(feed.finish());
    }
    // Bytes that are not UTF-8 are refused as a part's screen refuses them.
    {
        std::string notUtf8 = sheet;
        // Overwrites the 'a' with the first byte of a two-byte sequence. The space behind it
        // cannot continue that sequence, so the text stops being UTF-8 while its length stays the
        // same.
        notUtf8[notUtf8.find("a &amp;")] = char(0xC3);
        SheetWindowFeed feed(1, kSheetWindowBytes, true, visitAll);
        // Bad bytes have to throw, while a form that merely cannot be windowed returns false. A
        // return of either value therefore counts as a failure here.
        try {
            (void)(feed.feed(notUtf8) && feed.finish());
            ADD_FAILURE() << "bytes that are not UTF-8 were read";
        } catch (const XlsxPartError& error) {
            EXPECT_EQ(error.kind(), XlsxPartError::Kind::NotUtf8);
        }
    }

    // Texts pugixml would write otherwise, or that hold no rows to window.
    const struct {
        const char* what;
        std::string text;
    } others[] = {
        {"a line break after the declaration", std::string(sheet).insert(opening.find("?>") + 2, "\r\n")},
        {"single quotes", opening + "<x:row r='1'/>" + closing},
        {"a text reference", opening + "<x:row r=\"1\"><x:c><x:v>&#49;</x:v></x:c></x:row>" + closing},
        {"an empty sheetData closed apart", opening + closing},
        {"an empty sheetData", opening.substr(0, opening.size() - 1) + "/></x:worksheet>"},
        {"no sheetData", "<x:worksheet xmlns:x=\"urn:s\"><x:row/></x:worksheet>"},
        {"a declaration of another encoding",
         std::string(sheet).replace(sheet.find("UTF-8"), 5, "ISO-8859-1")},
    };
    for (const auto& other : others) {
        SCOPED_TRACE(other.what);
        // Tried with one large window and with the smallest, because a fault must be noticed both
        // when the text is parsed at once and when it is met after earlier windows were given out.
        EXPECT_FALSE(windowsOf(other.text, kSheetWindowBytes).has_value());
        EXPECT_FALSE(windowsOf(other.text, 1).has_value());
    }
}

// The opening of a part (a worksheet's column widths, a workbook part's
// views and sheets) is held and parsed in the first window only: later
// windows begin with the start tags their children sit in, so a part whose
// opening nearly fills what is read as one tree is still read in windows of
// a few rows, and no window repeats it.
TEST(XlsxSheetWindows, HoldAPartsOpeningOnceWhateverItsSize) {
    std::string columns;
    // Past 20000 bytes the columns far outweigh the rows that follow, so a later window that
    // repeated them would stand out by its size.
    while (columns.size() < 20000) {
        columns += "<x:col min=\"1\" max=\"1\" width=\"9\"/>";
    }
    const std::string root = "<x:worksheet xmlns:x=\"urn:s\" xmlns:r=\"urn:r\">";
    const std::string opening = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + root + "<x:cols>" + columns +
                                "</x:cols><x:sheetData>";
    std::string rows;
    for (int r = 1; r <= 60; ++r) {
        rows += "<x:row r=\"" + std::to_string(r) + "\"><x:c r=\"A" + std::to_string(r) +
                "\" t=\"inlineStr\"><x:is><x:t>[REDACTED]</x:t></x:is></x:c></x:row>";
    }
    const std::string sheet = opening + rows + "</x:sheetData><x:pageMargins left=\"1\"/></x:worksheet>";
    const struct {
        const char* what;
        std::string text;
        WindowedChildren children;
        const char* item;  // the local name of each windowed child
    } parts[] = {
        {"a worksheet behind its column widths", sheet, WindowedChildren::SheetData, "row"},
        {"a workbook part behind its views and sheets",
         "<workbook xmlns=\"urn:s\"><bookViews>" + [] {
             std::string views;
             while (views.size() < 20000) {
                 views += "<workbookView xWindow=\"0\"/>";
             }
             return views;
         }() + "</bookViews><sheets><sheet name=\"Data\"/></sheets><definedNames>" + [] {
             std::string names;
             for (int i = 0; i < 60; ++i) {
                 names += "<definedName name=\"N" + std::to_string(i) + "\">Data!$A$1</definedName>";
             }
             return names;
         }() + "</definedNames><calcPr/></workbook>",
         WindowedChildren::DefinedNames, "definedName"},
    };
    for (const auto& part : parts) {
        SCOPED_TRACE(part.what);
        // The offset of the first item is also the length of the opening. The space in
        // "<definedName " keeps the search from stopping at <definedNames>, the element around the
        // items.
        const size_t partOpening = part.text.find(part.children == WindowedChildren::SheetData ? "<x:row" : "<definedName ");
        for (const size_t piece : {size_t(97), part.text.size()}) {
            std::string owned;
            size_t windows = 0;
            size_t items = 0;
            size_t largestLater = 0;
            // Windows aim for 200 bytes, and the most read as one tree is the opening and 1000
            // bytes more. Had each window to carry the opening, there would be little room left
            // for items.
            SheetWindowFeed feed(
                200, std::int64_t(partOpening) + 1000, true,
                [&](const SheetWindow& window) {
                    owned += window.text.substr(window.ownedFrom, window.ownedTo - window.ownedFrom);
                    // The first window holds the opening and is left out; the largest of the
                    // others is what the last check of this loop is about.
                    if (windows++ > 0) {
                        largestLater = std::max(largestLater, window.text.size());
                    }
                    forEachXmlElement(window.document->document_element(), [&](pugi::xml_node node) {
                        // Counts an item only if its text has a place in the part, so something a
                        // window merely repeats is not taken for content. Sixty in total means
                        // that no item was dropped and none came twice.
                        if (localNameOf(node) == part.item && window.sheetOffsetOf(writtenElement(node, window.text))) {
                            ++items;
                        }
                    });
                    return true;
                },
                part.children);
            bool fed = true;
            for (size_t at = 0; at < part.text.size() && fed; at += piece) {
                fed = feed.feed(std::string_view(part.text).substr(at, piece));
            }
            ASSERT_TRUE(fed && feed.finish()) << "pieces of " << piece;
            EXPECT_EQ(owned, part.text);
            EXPECT_EQ(items, 60u);
            EXPECT_GT(windows, 5u);
            // The openings are over 20000 bytes, so a later window below 1000 cannot contain one.
            EXPECT_LT(largestLater, 1000u) << "a later window repeats the opening";
        }
    }
}

TEST(XlsxSheetWindows, TakeAListOfItemsUnderTheRootInWholeItems) {
    const std::string opening = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><sst xmlns=\"urn:s\" "
                                "count=\"30\">";
    std::string items;
    for (int i = 0; i < 30; ++i) {
        // As with the rows above, each item hides its own end tag in a comment, here directly
        // under the root element and without a sheetData around it.
        items += "<si><t>item " + std::to_string(i) + " &amp; &lt;b&gt;</t><!--</si>--></si>";
    }
    const std::string table = opening + items + "</sst>";
    // What each window owns, fed a piece at a time; nothing when the text
    // is not read in windows.
    const auto windows = [](std::string_view text, std::int64_t windowBytes,
                            size_t piece) -> std::optional<std::vector<std::string>> {
        std::vector<std::string> owned;
        size_t next = 0;
        bool placed = true;
        SheetWindowFeed feed(
            windowBytes, kSheetWindowBytes, true,
            [&](const SheetWindow& window) {
                const std::string_view own = window.text.substr(window.ownedFrom, window.ownedTo - window.ownedFrom);
                // Compares the place as an offset into the text, and the offset moves on by what
                // each window owns, so a gap or an overlap shows at the next window.
                placed = placed && window.sheetOffsetOf(own) == next;
                next += own.size();
                owned.emplace_back(own);
                return true;
            },
            WindowedChildren::Root);
        bool fed = true;
        for (size_t at = 0; at < text.size() && fed; at += piece) {
            fed = feed.feed(text.substr(at, piece));
        }
        EXPECT_TRUE(placed);
        // Reports a refusal from either side in the same way, whether a piece was turned down on
        // the way or the end came too early, as with the item that is cut short.
        if (!fed || !feed.finish()) {
            return std::nullopt;
        }
        return owned;
    };
    for (const size_t piece : {size_t(1), size_t(7), table.size()}) {
        // A window takes at least as many bytes of items as the start tag
        // later windows begin with (less than an item here).
        for (const auto& [windowBytes, count] : {std::pair{std::int64_t(1), size_t(30)},
                                                 std::pair{std::int64_t(200), size_t(8)},
                                                 std::pair{kSheetWindowBytes, size_t(1)}}) {
            SCOPED_TRACE(testing::Message() << "pieces of " << piece << ", windows of " << windowBytes);
            const auto owned = windows(table, windowBytes, piece);
            ASSERT_TRUE(owned.has_value());
            // An item here is 50 or 51 bytes, so four of them reach 200, and 30 items fall into
            // eight windows. A target of one byte gives each item a window of its own, and the
            // large one takes the table at once.
            EXPECT_EQ(owned->size(), count);
            std::string joined;
            for (const std::string& part : *owned) {
                joined += part;
            }
            EXPECT_EQ(joined, table);
        }
    }
    // A worksheet's reading finds no sheetData in it.
    EXPECT_FALSE(windowsOf(table, 1).has_value());
    // Texts pugixml would write otherwise, or that hold no items to window.
    const struct {
        const char* what;
        std::string text;
    } others[] = {
        {"a line break after the declaration", std::string(table).insert(opening.find("?>") + 2, "\r\n")},
        {"single quotes", std::string(table).replace(table.find("\"30\""), 4, "'30'")},
        {"no items", opening + "</sst>"},
        {"an empty root", "<sst xmlns=\"urn:s\"/>"},
        {"an item cut short", opening + "<si><t>x</t>"},
    };
    for (const auto& other : others) {
        SCOPED_TRACE(other.what);
        // Both extremes are tried: one byte at a time into the smallest windows, and the whole
        // text in a single piece into the largest.
        EXPECT_FALSE(windows(other.text, 1, 1).has_value());
        EXPECT_FALSE(windows(other.text, kSheetWindowBytes, other.text.size()).has_value());
    }
}

TEST(XlsxUnbake, ARedactedSheetThatDoesNotInflateAsItsEntrySaysIsRefusedAsAnUnreadableArchive) {
    QString rows;
    for (int r = 1; r <= 60; ++r) {
        rows += QStringLiteral("<row r=\"%1\"><c r=\"A%1\"><v>%1</v></c><c r=\"B%1\"><v>%2</v></c></row>").arg(r).arg(r * 3);
    }
    const auto package = sealAndUnpack(test::workbookBuilder({{"Data", rows}}).build(), {"Data!A"});
    const QString original = package->packageDir + "/original.xlsx";
    const QByteArray sealed = test::readTestFile(original);
    const QString sheetPart = QStringLiteral("xl/worksheets/sheet1.xml");
    // Writes the archive again, with the worksheet stored uncompressed when asked. In stored form
    // its characters can be found and changed in the archive's bytes, while the checksum recorded
    // for them stays as it was.
    const auto rezip = [&](bool storeSheet) {
        std::vector<ZipWriteEntry> entries;
        for (const ZipEntry& entry : readZipEntries(sealed)) {
            entries.push_back({entry.name, entry.bytes, storeSheet && entry.name == sheetPart});
        }
        return writeZipEntries(entries);
    };
    // A worksheet part no sheet lists is carried over as it is.
    const QByteArray orphan = "<worksheet><sheetData><row r=\"1\"/></sheetData></worksheet>";
    std::vector<ZipWriteEntry> withOrphan;
    for (const ZipEntry& entry : readZipEntries(sealed)) {
        withOrphan.push_back({entry.name, entry.bytes});
    }
    withOrphan.push_back({"xl/worksheets/orphan.xml", orphan, true});
    ASSERT_TRUE(test::replaceTestFile(original, writeZipEntries(withOrphan)));
    // The undamaged archive is opened first. It shows that the additional part does no harm by
    // itself, so the refusal of the damaged one below comes from the damage.
    const std::map<QString, QByteArray> carried = unbakeEntries(*package, {testKey('1')});
    ASSERT_TRUE(carried.count("xl/worksheets/orphan.xml"));
    EXPECT_EQ(carried.at("xl/worksheets/orphan.xml"), orphan);
    QByteArray damagedOrphan = writeZipEntries(withOrphan);
    // Makes sure the text was found before it is changed: a result of -1 plus 1 would be byte 0,
    // and the change would hit the start of the archive instead of the part.
    ASSERT_GT(damagedOrphan.indexOf("<row r=\"1\"/>"), 0);
    damagedOrphan[damagedOrphan.indexOf("<row r=\"1\"/>") + 1] = 'R';

    // So is every part the workbook only carries over.
    std::vector<ZipWriteEntry> storedTypes;
    for (const ZipEntry& entry : readZipEntries(sealed)) {
        storedTypes.push_back({entry.name, entry.bytes, entry.name == "[Content_Types].xml"});
    }
    QByteArray damagedTypes = writeZipEntries(storedTypes);
    ASSERT_GT(damagedTypes.indexOf("<Types"), 0);
    damagedTypes[damagedTypes.indexOf("<Types") + 1] = 't';

    QByteArray flipped = rezip(true);
    // The last mark lies towards the end of the sheet, so many rows have been read by the time the
    // checksum can fail. The changed letter leaves the XML well-formed, and only the checksum
    // gives it away.
    flipped[flipped.lastIndexOf("[REDACTED]") + 1] = 'r';
    const struct {
        const char* what;
        QByteArray archive;
    } cases[] = {
        {"a byte that fails the checksum", flipped},
        {"a declared size one byte short", test::withDeclaredSize(rezip(false), sheetPart.toUtf8(), -1)},
        {"a declared size one byte long", test::withDeclaredSize(rezip(false), sheetPart.toUtf8(), 1)},
        {"a worksheet part no sheet lists that fails the checksum", damagedOrphan},
        {"a part only carried over that fails the checksum", damagedTypes},
    };
    const QString output = package->dir.filePath("out.xlsx");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(test::replaceTestFile(original, c.archive));
        // With pieces of five bytes the sheet passes through many reads before its end is reached.
        // The refusal must be the same as with pieces of the usual size.
        for (const std::int64_t piece : {std::int64_t(5), kSheetInflateChunkBytes}) {
            const SheetInflateChunkBytesForTesting pieces(piece);
            const XlsxDuziException refusal = xlsxRefusalOf(
                [&] { (void)XlsxDecrypter().unbakeLayeredXlsxNow({testKey('1')}, output, package->packageDir); });
            EXPECT_EQ(refusal.message(), xlsx::notValidWorkbook);
            ASSERT_EQ(refusal.details().size(), 1);
            // Compared only up to the opening bracket, since what follows is not the same for the
            // different kinds of damage.
            EXPECT_TRUE(refusal.details().first().startsWith(
                QStringLiteral("the file is not a readable .xlsx archive \u2014 re-save it from Excel and try again (")))
                << refusal.details().first().toStdString();
            // The fault may come to light only after rows have been restored, so this also checks
            // that no half-finished workbook is left at the output path.
            EXPECT_FALSE(QFile::exists(output));
        }
    }
}

// The unbake's output as a workbook's bytes.
QByteArray rezipped(const std::map<QString, QByteArray>& entries) {
    std::vector<ZipWriteEntry> written;
    for (const auto& [name, bytes] : entries) {
        written.push_back({name, bytes});
    }
    return writeZipEntries(written);
}

TEST(XlsxUnbake, PartsOnlyCarriedOverAreReadAFewItemsAtATimeWhateverTheirSize) {
    // Column B's kept texts name a table, and the workbook part names cells,
    // whose '>'s the seal's writer escapes: each part written is more than
    // twice what was admitted, past the most the opener parses whole, and
    // still opens.
    QString rows;
    QStringList strings;
    QString names;
    for (int r = 1; r <= 200; ++r) {
        // Shared strings are counted from 0 and rows from 1, hence r - 1: cell B1 names string 0
        // and B200 names string 199.
        rows += QStringLiteral("<row r=\"%1\"><c r=\"A%1\"><v>%1</v></c><c r=\"B%1\" t=\"s\"><v>%2</v></c></row>")
                    .arg(r)
                    .arg(r - 1);
        // Forty '>' take 40 bytes here and 160 once written as &gt;. Over 200 strings that adds
        // 24000 bytes, which takes the table from about 12900 to about 36900, past twice the 16384
        // admitted.
        strings.append(QStringLiteral("text %1 ").arg(r) + QString(40, QLatin1Char('>')));
        // Stops at 120 names to keep the workbook part under the admitted size, at roughly 13000
        // bytes. Their 7200 '>' grow by three bytes each when escaped, which again takes the part
        // past twice the limit.
        if (r <= 120) {
            names += QStringLiteral("<definedName name=\"N%1\">Data!$B$%1").arg(r) + QString(60, QLatin1Char('>')) +
                     QStringLiteral("</definedName>");
        }
    }
    const QByteArray workbookPart = test::workbookPartWithDefinedNames(names);
    const qint64 admittedPart = 16 * 1024;
    const ZipReadLimits lowered{10000, admittedPart, 512 * 1024};
    const struct {
        QString name;
        QByteArray workbook;
        QString refusal;  // past what the opener parses whole, with its size
    } parts[] = {
        {"xl/sharedStrings.xml",
         test::workbookBuilder({{"Data", rows}}).set("xl/sharedStrings.xml", test::sharedStringsXml(strings)).build(),
         "the shared strings (xl/sharedStrings.xml) hold %1 of XML that Tressel cannot read a few items at a time; "
         "Tressel reads at most 16 KiB of such a part"},
        {"xl/workbook.xml",
         test::workbookBuilder({{"Data", rows}})
             .set("xl/sharedStrings.xml", test::sharedStringsXml(strings))
             .set("xl/workbook.xml", workbookPart)
             .build(),
         "the workbook part (xl/workbook.xml) holds %1 of XML that Tressel cannot read a few defined names at a time; "
         "Tressel reads at most 16 KiB of such a part"},
    };
    // Both parts have to be small enough for the seal to accept them. They pass the limit only
    // through being written again, and that is the situation under test.
    ASSERT_LT(test::sharedStringsXml(strings).size(), admittedPart);
    ASSERT_LT(workbookPart.size(), admittedPart);
    const QStringList keySets[] = {{}, {testKey('1')}};
    for (const auto& part : parts) {
        SCOPED_TRACE(part.name.toStdString());
        std::vector<std::map<QString, QByteArray>> expected;
        // The lambda runs at once and bounds the life of the lowered limits. Sealing and the
        // expected unbakes happen under them, and the package it returns is then used under the
        // usual limits.
        const auto package = [&] {
            const xlsx_package::AdmittedWorkbookLimitsForTesting admitted(lowered);
            auto sealed = sealAndUnpack(part.workbook, {"Data!A"});
            for (const QStringList& keys : keySets) {
                expected.push_back(unbakeEntries(*sealed, keys));
            }
            return sealed;
        }();
        const QString original = package->packageDir + "/original.xlsx";
        const QByteArray sealed = test::readTestFile(original);
        QByteArray written;
        for (const ZipEntry& entry : readZipEntries(sealed)) {
            written = entry.name == part.name ? entry.bytes : written;
        }
        // Confirms the premise that the written part has outgrown the limit. If the writer stopped
        // escaping '>', the test would fail here and not go on to prove nothing.
        ASSERT_GT(written.size(), 2 * admittedPart);
        ASSERT_EQ(expected.size(), 2u);
        EXPECT_EQ(expected[1].at(part.name), written);
        // Equal bytes show only that the part was carried over. Comparing the cells shows that the
        // strings are still the ones the workbook began with, and that column A is back.
        EXPECT_EQ(test::cellsOf(rezipped(expected[1])), test::cellsOf(part.workbook));
        // Under the limits in use, the same bytes.
        for (size_t i = 0; i < std::size(keySets); ++i) {
            EXPECT_EQ(unbakeEntries(*package, keySets[i]), expected[i]) << "keys " << i;
        }

        // Puts a given version of the part into the sealed archive, stored uncompressed, and
        // leaves the other entries with their content.
        const auto withPart = [&](const QByteArray& rewritten) {
            std::vector<ZipWriteEntry> entries;
            for (const ZipEntry& entry : readZipEntries(sealed)) {
                entries.push_back(
                    {entry.name, entry.name == part.name ? rewritten : entry.bytes, entry.name == part.name});
            }
            return writeZipEntries(entries);
        };
        QByteArray notAsWritten = written;
        notAsWritten.replace("?><", "?>\r\n<");
        QByteArray damaged = withPart(written);
        damaged[damaged.indexOf(">&gt;&gt;") + 1] = '-';
        const QString output = package->dir.filePath("out.xlsx");
        const struct {
            const char* what;
            QByteArray archive;
            std::optional<ZipReadLimits> admitted;
            QByteArray carried;  // the part the output carries over, when it opens
            QString refusal;     // else the start of the refusal's line
        } cases[] = {
            {"as the seal wrote it, read a few items at a time", withPart(written), lowered, written, {}},
            {"not as pugixml writes it, read whole", withPart(notAsWritten), std::nullopt, notAsWritten, {}},
            {"not as pugixml writes it, past what the opener parses whole", withPart(notAsWritten), lowered, {},
             part.refusal.arg(readableSize(notAsWritten.size()))},
            {"failing its checksum", damaged, std::nullopt, {},
             QStringLiteral("the file is not a readable .xlsx archive \u2014 re-save it from Excel and try again (")},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_TRUE(test::replaceTestFile(original, c.archive));
            std::optional<xlsx_package::AdmittedWorkbookLimitsForTesting> admitted;
            // The optional keeps the lowered limits in force for this case alone. A case without
            // limits of its own runs under the usual ones.
            if (c.admitted) {
                admitted.emplace(*c.admitted);
            }
            for (const std::int64_t piece : {std::int64_t(5), kSheetInflateChunkBytes}) {
                const SheetInflateChunkBytesForTesting pieces(piece);
                // An empty carried marks a case that must be refused; the rest of this branch is
                // for those that open.
                if (!c.carried.isEmpty()) {
                    std::map<QString, QByteArray> opened = unbakeEntries(*package, {testKey('1')});
                    ASSERT_TRUE(opened.count(part.name));
                    EXPECT_EQ(opened.at(part.name), c.carried);
                    // The part itself may differ from the first run, as it does in the rewritten
                    // form, so it is compared on its own and the remaining entries without it.
                    std::map<QString, QByteArray> others = expected[1];
                    others.erase(part.name);
                    opened.erase(part.name);
                    EXPECT_EQ(opened, others);
                    // Carried over as the package holds it, never deflated
                    // again.
                    ASSERT_EQ(XlsxDecrypter().unbakeLayeredXlsxNow({testKey('1')}, output, package->packageDir),
                              output);
                    // unbakeEntries has already removed its file, so the workbook was written once
                    // more to look at the raw archive. Equal stored data means that the entry was
                    // copied, and the check for empty rules out two entries that were not found.
                    const QByteArray stored = storedBytesOf(c.archive, part.name);
                    ASSERT_FALSE(stored.isEmpty());
                    EXPECT_EQ(storedBytesOf(test::readTestFile(output), part.name), stored);
                    QFile::remove(output);
                    continue;
                }
                const XlsxDuziException refusal = xlsxRefusalOf(
                    [&] { (void)XlsxDecrypter().unbakeLayeredXlsxNow({testKey('1')}, output, package->packageDir); });
                ASSERT_EQ(refusal.details().size(), 1);
                EXPECT_TRUE(refusal.details().first().startsWith(c.refusal)) << refusal.details().first().toStdString();
                // A refused unbake must leave neither the output nor the file beside it that ends
                // in ".partial".
                EXPECT_FALSE(QFile::exists(output));
                EXPECT_FALSE(QFile::exists(output + ".partial"));
            }
        }
        if (part.name == QLatin1String("xl/workbook.xml")) {
            // Sheets listed after the defined names are the workbook's too,
            // however the windows fall: the part is then read whole.
            QByteArray again = written;
            // The 15 is the length of "</definedNames>", so the second list lands directly behind
            // it. Its sheet uses rId1 as well, so a refusal naming both sheets shows that the late
            // list was read.
            again.insert(again.indexOf("</definedNames>") + 15,
                         "<sheets><sheet name=\"Again\" sheetId=\"2\" r:id=\"rId1\"/></sheets>");
            ASSERT_TRUE(test::replaceTestFile(original, withPart(again)));
            // With windows of one name each, the second list lies far from the first window, where
            // the earlier sheets stand.
            const SheetWindowBytesForTesting windows(1);
            EXPECT_EQ(xlsxRefusalOf([&] {
                          (void)XlsxDecrypter().unbakeLayeredXlsxNow({testKey('1')}, output, package->packageDir);
                      }).details(),
                      QStringList({"sheets \"Data\" and \"Again\" point at the same worksheet part "
                                   "(xl/worksheets/sheet1.xml)"}));
        }
    }
}

TEST(XlsxUnbake, ASheetReadInWindowsRestoresWhatTheSheetReadWholeRestores) {
    const QString header = QStringLiteral("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Amount</t></is></c>"
                                          "<c r=\"B1\" t=\"inlineStr\"><is><t>Note</t></is></c></row>");
    // Puts the header first and then rows 2 to 41, whose cells come from the callback. The formula
    // case relies on these numbers when it sums A2:A41.
    const auto rows = [&](const std::function<QString(int)>& cells) {
        QString text = header;
        for (int r = 2; r <= 41; ++r) {
            text += QStringLiteral("<row r=\"%1\">").arg(r) + cells(r) + QStringLiteral("</row>");
        }
        return text;
    };
    // Stands behind sheetData, so it reaches the output only if the text after the last row is
    // carried along with the windows.
    const QString around = QStringLiteral("<mergeCells count=\"1\"><mergeCell ref=\"C1:D1\"/></mergeCells>");
    const struct {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"inline strings", test::workbookBuilder({{"Data", rows([](int r) {
                                                      return QStringLiteral("<c r=\"A%1\" t=\"inlineStr\"><is><t>v%1"
                                                                            "</t></is></c><c r=\"B%1\"><v>%1</v></c>")
                                                          .arg(r);
                                                  }),
                                                  around}})
                               .build()},
        {"shared strings", test::workbookBuilder({{"Data", rows([](int r) {
                                                      // Repeats three strings over the rows: 2, 3 and 4
                                                      // name items 2, 0 and 1, so "c", "a" and "b". Many
                                                      // cells thus share one entry of the table.
                                                      return QStringLiteral("<c r=\"A%1\" t=\"s\"><v>%2</v></c>")
                                                          .arg(r)
                                                          .arg(r % 3);
                                                  })}})
                               .set("xl/sharedStrings.xml", test::sharedStringsXml({"a", "b", "c"}))
                               .build()},
        {"formulas", test::workbookBuilder({{"Data", rows([](int r) {
                                                return QStringLiteral("<c r=\"A%1\"><v>%1</v></c><c r=\"B%1\"><f>A%1*2"
                                                                      "</f><v>%2</v></c>")
                                                    .arg(r)
                                                    .arg(2 * r);
                                            })},
                                            {"Other", "<row r=\"1\"><c r=\"A1\"><f>SUM(Data!A2:A41)</f></c></row>"}})
                         .build()},
        {"escaped text", test::workbookBuilder({{"Data", rows([](int r) {
                                                    return QStringLiteral("<c r=\"A%1\" t=\"inlineStr\"><is><t>&lt;%1"
                                                                          "&gt; &amp; \"q\" 'a'</t></is></c><c r=\"B%1"
                                                                          "\" t=\"inlineStr\"><is><t>&gt;&quot;</t>"
                                                                          "</is></c>")
                                                        .arg(r);
                                                })}})
                             .build()},
        {"empty cells", test::workbookBuilder({{"Data", rows([](int r) {
                                                   // Odd rows hold only an empty cell in the sealed
                                                   // column, and even rows give it a style and a
                                                   // neighbour with a value. Both have to come back as
                                                   // the cells they were, though they show no text.
                                                   return r % 2 ? QStringLiteral("<c r=\"A%1\"/>").arg(r)
                                                                : QStringLiteral("<c r=\"A%1\" s=\"0\"/><c r=\"B%1\">"
                                                                                 "<v>1</v></c>")
                                                                      .arg(r);
                                               })}})
                            .build()},
    };
    const QStringList keySets[] = {{}, {testKey('1')}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto package = sealAndUnpack(c.bytes, {"Data!A"});
        for (const QStringList& keys : keySets) {
            SCOPED_TRACE(keys.size());
            // Taken with the usual sizes, this is what each of the cuts below has to match. It
            // must not be empty, or the comparisons would have no weight.
            const std::map<QString, QByteArray> whole = unbakeEntries(*package, keys);
            ASSERT_FALSE(whole.empty());
            // Windows of a row or a few, cut across the pieces the sheet
            // inflates in (a byte, a few, more than a window) or not.
            const struct {
                // The size a window aims for. Together with the piece below it varies where a
                // window ends against where the inflated text breaks off: {1, 1} breaks at each
                // byte, and the last pair makes many pieces of one window.
                std::int64_t window;
                std::int64_t piece;
            } cuts[] = {{1, kSheetInflateChunkBytes}, {1, 1}, {64, 13}, {200, 7}, {kSheetWindowBytes, 3}};
            for (const auto& cut : cuts) {
                SCOPED_TRACE(testing::Message() << "windows of " << cut.window << ", pieces of " << cut.piece);
                // The two sizes are set apart from each other and hold until the end of this
                // round, so the next pair starts from the usual values.
                const SheetWindowBytesForTesting windows(cut.window);
                const SheetInflateChunkBytesForTesting pieces(cut.piece);
                EXPECT_EQ(unbakeEntries(*package, keys), whole);
            }
            if (!keys.isEmpty()) {
                // Checked only with the key, since without it column A still shows the marks and
                // cannot equal the input. It ties the result to the original workbook, where the
                // comparison above only ties two readings together.
                EXPECT_EQ(test::cellsOf(rezipped(whole)), test::cellsOf(c.bytes));
            }
        }
        // The sheet in a form pugixml does not write is read whole, and
        // restores the same.
        const QString original = package->packageDir + "/original.xlsx";
        // Taken before the archive is rewritten, as the result that the rewritten sheet has to
        // reproduce.
        const std::map<QString, QByteArray> expected = unbakeEntries(*package, {testKey('1')});
        std::vector<ZipWriteEntry> entries;
        for (const ZipEntry& entry : readZipEntries(test::readTestFile(original))) {
            QByteArray bytes = entry.bytes;
            if (entry.name.startsWith("xl/worksheets/")) {
                bytes.replace("?><", "?>\r\n<");
            }
            entries.push_back({entry.name, bytes});
        }
        ASSERT_TRUE(test::replaceTestFile(original, writeZipEntries(entries)));
        EXPECT_EQ(unbakeEntries(*package, {testKey('1')}), expected);
    }
}

// Writes the sealed package back to `path` with its sheet's one stand-in cell
// written as `cell`; `crlfAfterDeclaration` puts the sheet in a form pugixml
// does not write.
void writeWithSheetCell(const QString& path, const QByteArray& sealed, const QByteArray& standIn,
                        const QByteArray& cell, bool crlfAfterDeclaration = false) {
    std::vector<ZipWriteEntry> entries;
    for (const ZipEntry& entry : readZipEntries(sealed)) {
        QByteArray bytes = entry.bytes;
        if (entry.name.startsWith("xl/worksheets/")) {
            ASSERT_EQ(bytes.count(standIn), 1);
            bytes.replace(standIn, cell);
            if (crlfAfterDeclaration) {
                bytes.replace("?><", "?>\r\n<");
            }
        }
        entries.push_back({entry.name, bytes});
    }
    ASSERT_TRUE(test::replaceTestFile(path, writeZipEntries(entries)));
}

TEST(XlsxUnbake, AStandInIsTheCellWhoseJoinedTextIsTheMarkWhicheverWayTheSheetIsRead) {
    const QByteArray input = test::workbookBuilder({{"Data", "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Amount</t>"
                                                             "</is></c></row><row r=\"2\"><c r=\"A2\"><v>5</v></c>"
                                                             "<c r=\"B2\"><v>6</v></c></row>"}})
                                 .build();
    const auto package = sealAndUnpack(input, {"Data!A"});
    const std::map<QString, QByteArray> expected = unbakeEntries(*package, {testKey('1')});
    const QString original = package->packageDir + "/original.xlsx";
    const QByteArray sealed = test::readTestFile(original);
    // The cell as the seal writes it. It must match byte for byte, because it is searched for in
    // the sheet and replaced by the cell of each case.
    const QByteArray standIn = "<c r=\"A2\" t=\"inlineStr\"><is><t>[REDACTED]</t></is></c>";
    const QString claimed = "sheet \"Data\" cell A2 is not a redacted cell, but the \"Data!A\" column data claims it";
    // What counts is the text joined from the cell's t elements, not how it is spelled. "[RED" and
    // "ACTED]" in two texts make the mark, and so does &#65; in place of the A. Text outside a t,
    // a value or formula beside it, another cell type or a prefixed cell name makes it an ordinary
    // cell, which the column data may not claim.
    const struct {
        const char* what;
        QByteArray cell;  // in the stand-in's place
        bool restores;    // else the column data's claim is refused
    } cases[] = {
        {"as the seal writes it", standIn, true},
        {"its attributes the other way round", "<c t=\"inlineStr\" r=\"A2\"><is><t>[REDACTED]</t></is></c>", true},
        {"a style before them", "<c s=\"0\" r=\"A2\" t=\"inlineStr\"><is><t>[REDACTED]</t></is></c>", true},
        {"the mark in two texts", "<c r=\"A2\" t=\"inlineStr\"><is><t>[RED</t><t>ACTED]</t></is></c>", true},
        {"the mark in a run", "<c r=\"A2\" t=\"inlineStr\"><is><r><t>[REDACTED]</t></r></is></c>", true},
        {"the mark as character data", "<c r=\"A2\" t=\"inlineStr\"><is><t><![CDATA[[REDACTED]]]></t></is></c>", true},
        {"the mark and an empty text", "<c r=\"A2\" t=\"inlineStr\"><is><t>[REDACTED]</t><t/></is></c>", true},
        {"more than the mark", "<c r=\"A2\" t=\"inlineStr\"><is><t>[REDACTED]x</t></is></c>", false},
        {"the mark twice", "<c r=\"A2\" t=\"inlineStr\"><is><t>[REDACTED]</t><t>[REDACTED]</t></is></c>", false},
        {"less than the mark", "<c r=\"A2\" t=\"inlineStr\"><is><t>[REDACTED</t></is></c>", false},
        {"the mark outside a text", "<c r=\"A2\" t=\"inlineStr\"><is>[REDACTED]</is></c>", false},
        {"a value beside it", "<c r=\"A2\" t=\"inlineStr\"><v>1</v><is><t>[REDACTED]</t></is></c>", false},
        {"a formula beside it", "<c r=\"A2\" t=\"inlineStr\"><f>B2</f><is><t>[REDACTED]</t></is></c>", false},
        {"no inline string", "<c r=\"A2\" t=\"str\"><is><t>[REDACTED]</t></is></c>", false},
        {"a prefixed cell", "<x:c xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" r=\"A2\" "
                            "t=\"inlineStr\"><is><t>[REDACTED]</t></is></x:c>",
         false},
        {"the mark escaped in part", "<c r=\"A2\" t=\"inlineStr\"><is><t>[RED&#65;CTED]</t></is></c>", true},
        {"the address escaped in part", "<c r=\"A&#50;\" t=\"inlineStr\"><is><t>[REDACTED]</t></is></c>", true},
        {"a text inside the text", "<c r=\"A2\" t=\"inlineStr\"><is><t>[RED<t>ACTED]</t></t></is></c>", true},
        {"a cell inside it", "<c r=\"A2\" t=\"inlineStr\"><is><t>[REDACTED]</t><c r=\"Z9\"/></is></c>", true},
        {"the mark beside a comment", "<c r=\"A2\" t=\"inlineStr\"><is><t>[REDACTED]<!--x--></t></is></c>", true},
    };
    const QString output = package->dir.filePath("out.xlsx");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Read in windows as the seal wrote it (one, or one a row: a row's
        // window after the first is read in one pass), and whole in a form
        // pugixml does not write.
        for (const auto& [whole, window] : {std::pair{false, kSheetWindowBytes}, std::pair{false, std::int64_t(1)},
                                            std::pair{true, kSheetWindowBytes}}) {
            SCOPED_TRACE(whole ? "read whole" : "read in windows of " + std::to_string(window));
            const SheetWindowBytesForTesting windows(window);
            // An ASSERT in the helper ends only the helper. The wrapper stops the test too, so
            // that no unbake runs on a file that was not rewritten.
            ASSERT_NO_FATAL_FAILURE(writeWithSheetCell(original, sealed, standIn, c.cell, whole));
            if (c.restores) {
                EXPECT_EQ(unbakeEntries(*package, {testKey('1')}), expected);
                continue;
            }
            // The refusal names the cell and the column that claims it, in the same words for the
            // windowed and the whole reading.
            EXPECT_EQ(xlsxRefusalOf([&] {
                          (void)XlsxDecrypter().unbakeLayeredXlsxNow({testKey('1')}, output, package->packageDir);
                      }).details(),
                      QStringList({claimed}));
            EXPECT_FALSE(QFile::exists(output));
        }
    }
}

// A redacted sheet whose later rows are not well-formed is refused in the
// same words whether it is read in one window or in a window a row (each
// window after the first read in one pass, which gives up on what it does
// not know and leaves the refusal to the full reading).
TEST(XlsxUnbake, AMalformedRowIsRefusedAlikeWhicheverWayTheSheetIsRead) {
    QString rows = QStringLiteral("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Amount</t></is></c></row>");
    for (int r = 2; r <= 6; ++r) {
        rows += QStringLiteral("<row r=\"%1\"><c r=\"A%1\"><v>%1</v></c><c r=\"B%1\"><v>1</v></c></row>").arg(r);
    }
    const auto package = sealAndUnpack(test::workbookBuilder({{"Data", rows}}).build(), {"Data!A"});
    const QString original = package->packageDir + "/original.xlsx";
    const QByteArray sealed = test::readTestFile(original);
    const QByteArray standIn = "<c r=\"A5\" t=\"inlineStr\"><is><t>[REDACTED]</t></is></c>";
    const QString output = package->dir.filePath("out.xlsx");
    // The cases break different rules of XML: names and prefixes, attributes, matching tags,
    // allowed characters, entities and UTF-8. The bytes EF BF BF, for example, are valid UTF-8 for
    // U+FFFF, which XML does not allow, whereas C3 before a bracket is not UTF-8 at all.
    const struct {
        const char* what;
        QByteArray cell;  // in the stand-in's place
    } cases[] = {
        {"an unbound prefix", "<q:c r=\"A5\" t=\"inlineStr\"><is><t>[REDACTED]</t></is></q:c>"},
        {"an attribute twice", "<c r=\"A5\" t=\"inlineStr\" r=\"A6\"><is><t>[REDACTED]</t></is></c>"},
        {"an end tag of another element", "<c r=\"A5\" t=\"inlineStr\"><is><t>[REDACTED]</t></is></x>"},
        {"a control character by reference in text", "<c r=\"A5\" t=\"inlineStr\"><is><t>&#01;</t></is></c>"},
        {"a control character by reference in a value", "<c r=\"A5\" s=\"&#01;\" t=\"inlineStr\"><is><t/></is></c>"},
        {"a control character", "<c r=\"A5\" t=\"inlineStr\"><is><t>\x01</t></is></c>"},
        {"a character XML does not allow", "<c r=\"A5\" t=\"inlineStr\"><is><t>\xEF\xBF\xBF</t></is></c>"},
        {"bytes that are not UTF-8", "<c r=\"A5\" t=\"inlineStr\"><is><t>\xC3(</t></is></c>"},
        {"an undeclared entity", "<c r=\"A5\" t=\"inlineStr\"><is><t>&nbsp;</t></is></c>"},
        {"a lone ampersand", "<c r=\"A5\" t=\"inlineStr\"><is><t>[RED&ACTED]</t></is></c>"},
        {"a '<' in a value", "<c r=\"A<5\" t=\"inlineStr\"><is><t>[REDACTED]</t></is></c>"},
        {"a name beginning with a digit", "<c r=\"A5\" t=\"inlineStr\"><is><t>[REDACTED]</t><1x/></is></c>"},
        {"an attribute without a value", "<c r=\"A5\" t=\"inlineStr\" hidden><is><t>[REDACTED]</t></is></c>"},
        {"the xmlns prefix on an element", "<xmlns:c r=\"A5\"/>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(writeWithSheetCell(original, sealed, standIn, c.cell));
        // Holds the details from the first window size for the second to be compared with. It is
        // set up anew for each case, so cases may be refused in different words.
        std::optional<QStringList> refused;
        for (const std::int64_t window : {kSheetWindowBytes, std::int64_t(1)}) {
            SCOPED_TRACE(testing::Message() << "windows of " << window);
            const SheetWindowBytesForTesting windows(window);
            const XlsxDuziException refusal = xlsxRefusalOf(
                [&] { (void)XlsxDecrypter().unbakeLayeredXlsxNow({testKey('1')}, output, package->packageDir); });
            // Two empty lists would be equal as well, so there has to be something to compare.
            EXPECT_FALSE(refusal.details().isEmpty());
            // The first round has nothing to compare with and only records its details. The second
            // must repeat them exactly, which shows that the choice of window does not reach the
            // user's message.
            if (refused) {
                EXPECT_EQ(refusal.details(), *refused);
            }
            refused = refusal.details();
            EXPECT_FALSE(QFile::exists(output));
            // The fault lies behind rows that could already be read and written, so a partly
            // written file must be gone as well.
            EXPECT_FALSE(QFile::exists(output + ".partial"));
        }
    }
}

}  // namespace
}  // namespace xlsx_unbake_tests
}  // namespace tressel
