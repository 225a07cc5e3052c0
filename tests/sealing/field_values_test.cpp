// Field-level sealing of CSV and JSON, and the readers that restore tokens.
#include "foundation/bounded_json.h"
#include "sealing/baker.h"
#include "sealing/field_token.h"
#include "sealing/format_error.h"
#include "sealing/shared/field_baker.h"
#include "sealing/shared/layered_decrypter.h"
#include "sealing/shared/logger.h"
#include "sealing/tressel_crypto.h"
#include "sealing/tressel_crypto_engine.h"

#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include "support/key_sets.h"

namespace tressel {
using tressel::test::keySetFor;
using tressel::test::testKey;

namespace field_values_tests {
namespace {

using Json = nlohmann::ordered_json;
using shared::TokenSetting;


// Each test gets a fresh baker and reader around one engine, so a test can seal with baker_ and
// open with reader_ without any setup. Reading also fills reader_.damage(), which is why the tests
// on damaged values ask for it straight after the read it belongs to.
class FieldValues : public ::testing::Test {
protected:
    FieldValues() : engine_(TresselCrypto::instance()), baker_(engine_, logger_), reader_(engine_, logger_) {}

    // Seals, opens the outer container and restores the tokens with `keys`.
    QByteArray roundTrip(const QByteArray& data, const QString& type, const KeySet& keySet,
                         const QStringList& fields, const QStringList& keys, TokenSetting setting) {
        // What duzi returns is sealed twice over: tokens in place of the field values, then the
        // whole text in an outer container. The great-grandchild key opens the container, and the
        // child keys given as `keys` open the tokens.
        const QByteArray sealed = baker_.duzi(data, type, keySet, fields);
        const auto outer = reader_.tryDecrypt(sealed, keySet.greatGrandchild.duziKey);
        // An ASSERT macro returns void and cannot stand in a function with a return value. A
        // container that does not open is therefore recorded as a failure, and the empty fallback
        // below lets the helper finish.
        EXPECT_TRUE(outer);
        return reader_.layeredDecryptUtf8(outer.value_or(QByteArray()), keys, setting);
    }

    // Stops half-way through roundTrip: the container is opened but the tokens still stand in the
    // text, so a test can look at them, change them or hand them to either reader.
    QByteArray innerText(const QByteArray& data, const QString& type, const KeySet& keySet, const QStringList& fields) {
        return reader_.tryDecrypt(baker_.duzi(data, type, keySet, fields), keySet.greatGrandchild.duziKey).value();
    }

    // Gives the message of the exception duzi throws, or an empty string when it seals without
    // complaint. A comparison with an expected message therefore also fails when nothing was
    // refused.
    std::string refusalOf(const QByteArray& data, const QString& type, const KeySet& keySet, const QStringList& fields) {
        try {
            baker_.duzi(data, type, keySet, fields);
        } catch (const std::exception& error) {
            return error.what();
        }
        return {};
    }

    // Members are built in the order they are declared, not in the order of the constructor's
    // list. engine_ and logger_ must stay above baker_ and reader_, which receive both while being
    // built.
    TresselCryptoEngine engine_;
    shared::NoopLogger logger_;
    shared::FieldBaker baker_;
    shared::LayeredDecrypter reader_;
};

// The name is sealed too, although only "ssn" is passed as a field. What gets sealed follows the
// child keys of the key set; the field list names those that must have a key, and
// RefusesBeforeSealingAnything shows what happens when one has none.
TEST_F(FieldValues, JsonMembersAreSealedWhereverTheirNameStands) {
    const KeySet keys = keySetFor({"ssn", "name"});
    // "ssn" stands at the top, two objects deep and inside a list, and holds a string, a number, a
    // boolean, null, an empty string and an object. The escapes in "name" and the line break
    // inside the list are there for the byte comparison at the end.
    const QByteArray document = R"({"ssn": "1", "a": {"b": {"ssn": 42}}, "list": [{"ssn": true}, {"ssn": null},
        {"ssn": ""}, 7], "name": "Ann \"the\" \\ one\n", "nested": {"ssn": {"x": [1, 2]}}})";

    const QByteArray inner = innerText(document, "json", keys, {"ssn"});
    const Json sealed = Json::parse(inner.toStdString());
    // A number, a boolean and a whole object each become one string token, so the sealed file
    // still parses as JSON whatever type the value had.
    for (const auto& value : {sealed["ssn"], sealed["a"]["b"]["ssn"], sealed["list"][0]["ssn"], sealed["name"],
                              sealed["nested"]["ssn"]}) {
        ASSERT_TRUE(value.is_string());
        EXPECT_TRUE(QString::fromStdString(value.get<std::string>()).startsWith(kFieldTokenStart));
    }
    // Null and the empty string get no token and stay readable as what they are, as does a list
    // element that belongs to no keyed name.
    EXPECT_TRUE(sealed["list"][1]["ssn"].is_null());
    EXPECT_EQ(sealed["list"][2]["ssn"], "");
    EXPECT_EQ(sealed["list"][3], 7);
    // The space after the colon survives, which shows that tokens are put into the original text
    // and the document is not written out anew.
    EXPECT_TRUE(inner.startsWith("{\"ssn\": \"" + QByteArray(kFieldTokenStart))) << inner.toStdString();

    // Opened with the "ssn" key only: the name stays redacted, each value comes back as the JSON it was
    // (its type too), and the result is well-formed JSON.
    const Json opened = Json::parse(
        roundTrip(document, "json", keys, {"ssn"}, {keys.child[0].duziKey}, TokenSetting::JsonString).toStdString());
    EXPECT_EQ(opened["ssn"], "1");
    EXPECT_EQ(opened["a"]["b"]["ssn"], 42);
    EXPECT_EQ(opened["list"][0]["ssn"], true);
    EXPECT_EQ(opened["nested"]["ssn"], Json::parse(R"({"x": [1, 2]})"));
    EXPECT_EQ(opened["name"], "[REDACTED]");

    // With both keys the result is compared as bytes, not as parsed JSON, so changed spacing or a
    // differently spelled escape would fail here.
    EXPECT_EQ(roundTrip(document, "json", keys, {"ssn"}, {keys.child[0].duziKey, keys.child[1].duziKey},
                        TokenSetting::JsonString),
              document);
}

// The header writes the names with spaces around them, while the keys are for "Name" and "Email".
// The columns are found all the same, and the header itself must keep its spaces.
TEST_F(FieldValues, CsvCellsAreSealedByColumnAndComeBackWellFormed) {
    const KeySet keys = keySetFor({"Name", "Email"});
    // The rows differ in shape on purpose: a quoted cell with a comma and doubled quotes, a row
    // with one cell where the header has three, and a row with one cell too many.
    const QByteArray csv = " Name , Email ,Age\r\n"
                           "\"Doe, \"\"J\"\"\",j@x.io,40\n"
                           "Ann\n"
                           "Bob,b@x.io,30,extra\n";

    const QByteArray inner = innerText(csv, "csv", keys, {"Name"});
    const QList<QByteArray> lines = inner.split('\n');
    // Four line ends split into five pieces, the last one empty. This also shows that no token
    // brings a line break of its own, which would upset the line numbers used below.
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[0], " Name , Email ,Age\r");
    EXPECT_TRUE(lines[2].startsWith("\"" + QByteArray(kFieldTokenStart)));
    EXPECT_TRUE(lines[2].endsWith(QByteArray(kFieldTokenEnd) + "\""));  // a short row stays short
    EXPECT_TRUE(lines[3].endsWith("\",30,extra"));
    EXPECT_EQ(lines[4], "");

    EXPECT_EQ(roundTrip(csv, "csv", keys, {"Name"}, {keys.child[0].duziKey, keys.child[1].duziKey},
                        TokenSetting::CsvCell),
              csv);
    // Only the Email key is given. The redacted names keep the quotes their tokens stood in, the
    // addresses come back without quotes as they were written, and the row holding just "Ann"
    // still has one cell.
    EXPECT_EQ(roundTrip(csv, "csv", keys, {"Name"}, {keys.child[1].duziKey}, TokenSetting::CsvCell),
              " Name , Email ,Age\r\n\"[REDACTED]\",j@x.io,40\n\"[REDACTED]\"\n\"[REDACTED]\",b@x.io,30,extra\n");
}

// With every key, a file comes back byte for byte: line ends, a final line
// end or none, quoting as it was (needed or not), a byte-order mark, JSON
// escapes, numbers and layout. Opened in memory and streamed in small blocks.
TEST_F(FieldValues, EveryKeyGivesBackTheFileAsItWas) {
    // `what` is printed with each failed comparison, since one loop runs all shapes and the text
    // alone would not tell which was meant.
    struct Shape {
        const char* what;
        QString type;
        QByteArray text;
    };
    const std::vector<Shape> shapes = {
        {"CRLF, final line end", "csv", "Name,Age\r\nAnn,3\r\nBob,4\r\n"},
        {"LF, final line end", "csv", "Name,Age\nAnn,3\nBob,4\n"},
        {"LF, no final line end", "csv", "Name,Age\nAnn,3\nBob,4"},
        {"CRLF, no final line end, mixed", "csv", "Name,Age\r\nAnn,3\nBob,4"},
        {"quoted without need", "csv", "\"Name\",\"Age\"\r\n\"Ann\",\"3\"\r\n"},
        {"quotes, commas, line breaks", "csv", "Name,Age\n\"Doe, \"\"J\"\"\",1\n\"two\r\nlines\",2\nx\"y,3\n"},
        {"byte-order mark, blank lines", "csv", "\xEF\xBB\xBFName,Age\n\nAnn,\n,5\n\n"},
        {"lone carriage returns", "csv", "Name,Age\rstill header\nA\rB,1\r"},
        {"compact", "json", R"({"Name":"Ann","Age":3,"list":[{"Name":"B\u00e9\n","Age":-1.50e3}]})"},
        {"indented, CRLF, final line end", "json", "{\r\n    \"Name\" : \"Ann\" ,\r\n    \"Age\" : [ 1, 2 ]\r\n}\r\n"},
        {"byte-order mark, every type", "json",
         "\xEF\xBB\xBF[{\"Age\": true}, {\"Age\": false}, {\"Age\": null}, {\"Age\": \"\"}, {\"A\\u0067e\": {\"Name\": 1}}]"},
        {"a keyed name inside a sealed value", "json", R"({"Name": {"Name": "x", "Age": "y"}, "Age": 0})"},
    };
    const KeySet keys = keySetFor({"Name", "Age"});
    const QStringList all = {keys.child[0].duziKey, keys.child[1].duziKey};
    QTemporaryDir dir;
    for (const Shape& shape : shapes) {
        // The setting tells the reader how a restored value must be fitted into the text around
        // it, so it has to match the type the file was sealed as.
        const TokenSetting setting = shape.type == "csv" ? TokenSetting::CsvCell : TokenSetting::JsonString;
        const QByteArray inner = innerText(shape.text, shape.type, keys, {"Name", "Age"});
        // Without this check a baker that sealed nothing would pass all that follows, since an
        // untouched file trivially comes back as it was.
        EXPECT_NE(inner, shape.text) << shape.what;
        EXPECT_EQ(reader_.layeredDecryptUtf8(inner, all, setting), shape.text) << shape.what;
        if (shape.type == "json") {  // what a reader without the keys gets is JSON too
            // With no keys the tokens turn into placeholders. These must stay inside the quotes of
            // the tokens they replace, or the text would no longer parse.
            EXPECT_NO_THROW(Json::parse(reader_.layeredDecryptUtf8(inner, {}, setting).toStdString()))
                << shape.what;
        }
        QFile input(dir.filePath("in"));
        ASSERT_TRUE(input.open(QIODevice::WriteOnly | QIODevice::Truncate));
        input.write(inner);
        input.close();
        // A token's delimiters are nine characters long. Blocks of 1 and 2 bytes cut through every
        // one of them, 10 and 11 are just longer than a delimiter, and 4096 takes in far more than
        // one at a time.
        for (const qint64 block : {1, 2, 10, 11, 4096}) {
            // The same output path serves all block sizes and shapes, so each run must replace
            // what the one before it left there. Anything left over from a longer file would show
            // in the comparison below.
            ASSERT_TRUE(reader_.layeredDecryptStream(input.fileName(), all, dir.filePath("out"), setting, block));
            QFile out(dir.filePath("out"));
            ASSERT_TRUE(out.open(QIODevice::ReadOnly));
            EXPECT_EQ(out.readAll(), shape.text) << shape.what << ", block size " << block;
        }
    }
}

// Files sealed before values were kept as written hold bare tokens of text
// values; they open as they always did.
TEST_F(FieldValues, TokensOfTextValuesAreEscapedAsBefore) {
    // Seals the value alone, without the kWrittenValueMark that the later tests put in front of
    // values kept as written. Lacking the mark, the opened bytes are plain text that the reader
    // has to quote or escape itself.
    const auto token = [](const QByteArray& value) { return fieldToken(Baker().duziData(value, testKey('1'))); };
    struct Case {
        QString sealed;
        TokenSetting setting;
        QByteArray opened;
    };
    // In a CSV cell, Doe, "J" holds a comma and quotes, so it is wrapped in quotes and its own are
    // doubled, while Ann needs neither. In JSON the surrounding quotes are already in the file: 42
    // stays the string "42", and only the inside of the other value is escaped.
    const std::vector<Case> cases = {
        {"Name,Age\r\n" + token("Doe, \"J\"") + ",3", TokenSetting::CsvCell, "Name,Age\r\n\"Doe, \"\"J\"\"\",3"},
        {"Name\r\n" + token("Ann"), TokenSetting::CsvCell, "Name\r\nAnn"},
        {"{\n  \"Age\": \"" + token("42") + "\"\n}", TokenSetting::JsonString, "{\n  \"Age\": \"42\"\n}"},
        {"{\"n\": \"" + token("say \"hi\"\n") + "\"}", TokenSetting::JsonString, R"({"n": "say \"hi\"\n"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reader_.layeredDecrypt(c.sealed, {testKey('1')}, c.setting), c.opened) << c.opened.toStdString();
    }
}

// Covers the cases where field sealing finds little or nothing to do. The document still goes into
// the outer container, except for empty input, which is refused.
TEST_F(FieldValues, HeaderOnlyEmptyAndUnselectedDocumentsAreSealedWhole) {
    const KeySet keys = keySetFor({"Name"});
    // A header without rows has no cell to seal, so the inner text is the header unchanged, spaces
    // included.
    EXPECT_EQ(innerText(" Name , Age ", "csv", keys, {"Name"}), " Name , Age ");
    // A spreadsheet's byte-order mark before the first name does not keep that column from being sealed.
    const QByteArray withMark = innerText("\xEF\xBB\xBFName,Age\nAnn,3\n", "csv", keys, {"Name"});
    EXPECT_TRUE(withMark.startsWith("\xEF\xBB\xBFName,Age\n\"" + QByteArray(kFieldTokenStart))) << withMark.toStdString();
    EXPECT_EQ(refusalOf("", "csv", keys, {"Name"}), "Plaintext cannot be empty");
    // "xml" is accepted here because no field is configured. The next test passes a field with the
    // same type and is refused, since that field could not be sealed.
    EXPECT_EQ(innerText("anything at all", "xml", keys, {}), "anything at all");
}

// The inputs often break more than one rule, so the messages also fix which check comes first.
TEST_F(FieldValues, RefusesBeforeSealingAnything) {
    const QByteArray csv = "Name,Name\nA,B\n";
    // This data names its column twice, yet the type is what gets reported, so the type is checked
    // before the header is looked at.
    EXPECT_EQ(refusalOf(csv, "xml", keySetFor({"Name"}), {"Name"}),
              "Field-level encryption of \"xml\" files is not handled here (only csv, json are). Aborting rather than "
              "sealing the file unredacted.");
    // "Name" has a key and is left out of the message, which lists all the missing fields in one
    // go. The repeated column in the data is again not reached.
    EXPECT_EQ(refusalOf(csv, "csv", keySetFor({"Name"}), {"Age", "Name", "Zip"}),
              "No encryption keys found for configured fields: Age, Zip. Aborting to prevent unencrypted data "
              "exposure.");
    // The document is an empty object with nothing to seal. The refusal rests on the key set
    // alone, because two keys for one name leave open which of them should seal it.
    EXPECT_EQ(refusalOf("{}", "json", keySetFor({"Name", "Name"}), {"Name"}),
              "The key set holds more than one key for the field \"Name\". Aborting to prevent ambiguous encryption.");
    EXPECT_EQ(refusalOf(csv, "csv", keySetFor({"Name"}), {"Name"}),
              "The CSV header names the column \"Name\" more than once. Aborting to keep every column intact.");
    // The byte 0xff cannot occur in UTF-8, so the cell is not text and the file is refused as
    // malformed.
    EXPECT_THROW(baker_.duzi("Name\n\xff\n", "csv", keySetFor({"Name"}), {"Name"}), FormatError);
    EXPECT_THROW(baker_.duzi("{\"Name\": ", "json", keySetFor({"Name"}), {"Name"}), std::exception);
}

// A data file nested far deeper than any real one is refused before the
// walk that seals it (whose recursion follows the nesting), and one of very
// many members is sealed in one pass (each member was once inserted with a
// search through those before it).
TEST_F(FieldValues, JsonFilesAreReadWithinBounds) {
    const KeySet keys = keySetFor({"ssn"});
    // Brackets nested 70,000 deep are valid JSON, so only the depth limit of 256 can refuse them.
    const QByteArray deep = QByteArray(70'000, '[') + QByteArray(70'000, ']');
    EXPECT_EQ(refusalOf(deep, "json", keys, {"ssn"}), "The JSON file cannot be read: JSON text nests deeper than 256 levels");
    // A repeated name is refused outright; keeping just one of the two values would lose the
    // other.
    EXPECT_EQ(refusalOf(R"({"ssn": 1, "ssn": 2})", "json", keys, {"ssn"}),
              "The JSON file cannot be read: JSON object repeats a key");

    // The object is left open here; the loop adds 200,000 members and the brace after it closes
    // the text.
    QByteArray wide = R"({"ssn": "secret")";
    for (int i = 0; i < 200'000; ++i) wide += ",\"k" + QByteArray::number(i) + "\":" + QByteArray::number(i);
    wide += "}";
    // Read with parseBoundedJson because ordered_json's own parser searches the earlier members
    // for each one it inserts, which grows with the square of the count. The limit of 64 MiB
    // leaves ample room for a few megabytes of text.
    const Json sealed = parseBoundedJson(innerText(wide, "json", keys, {"ssn"}), {.maxBytes = 64u << 20});
    // The 200,000 numbered members plus "ssn" make 200,001, so none was dropped or merged on the
    // way.
    ASSERT_EQ(sealed.size(), 200'001u);
    EXPECT_NE(sealed["ssn"], "secret");
    EXPECT_EQ(sealed["k199999"], 199'999);
}

TEST_F(FieldValues, ReadersTurnTokensNoKeyOpensIntoRedacted) {
    const QString good = fieldToken(Baker().duziData("value", testKey('1')));
    // Key 1 opens this token, but the bytes inside are not UTF-8. The reader must answer with the
    // placeholder and not let them into the text.
    const QString notUtf8 = fieldToken(Baker().duziData("\xff\xfe", testKey('1')));
    const QString text = "plain " + good + " odd !~**TR**~abc~**TR**~! bad !~**TR**~zz~**TR**~! " + notUtf8;
    // The wrong key comes first in the list, so the reader has to go on to the next key before it
    // gives up on a token. "abc" and "zz" stand between proper delimiters without being sealed
    // data and are redacted as well.
    EXPECT_EQ(reader_.layeredDecrypt(text, {testKey('2'), testKey('1')}),
              "plain value odd [REDACTED] bad [REDACTED] [REDACTED]");
    EXPECT_EQ(reader_.layeredDecrypt("no tokens here \xc3\xa9", {testKey('1')}), "no tokens here \xc3\xa9");
    // The text ends in the first five characters of a start delimiter. A start that is never
    // finished is ordinary text and must not be swallowed.
    EXPECT_EQ(reader_.layeredDecrypt("ends with !~**T", {testKey('1')}), "ends with !~**T");
}

TEST_F(FieldValues, TheStreamedReaderGivesTheInMemoryResultForEveryBlockSize) {
    QTemporaryDir dir;
    // The comma and the quotes make the CSV setting wrap this value while the plain-text setting
    // leaves it alone, so the two settings below give different results. The é takes two bytes in
    // UTF-8 and can be cut by a block.
    const QString value = fieldToken(Baker().duziData("sécret, \"q\"", testKey('1')));
    // Values kept as written, in their quotes, without them, and beside stray quotes.
    const QString written = fieldToken(Baker().duziData("\xFF\"w,\"\"é\"", testKey('1')));
    // Mixes whole tokens with a stray end delimiter, a start lacking its last characters and a
    // start that is not closed. The unclosed one runs on to the next end delimiter, so " unclosed
    // " and the token after it become one [REDACTED].
    const QString text = QString::fromUtf8("é1 ") + value + " ~**TR**~! !~**TR** x \"" + written + "\" " + written +
                         "\"!~**TR**~ unclosed " + value + " é " + value + "!~**TR**~!~**TR**~!~**TR";
    QFile input(dir.filePath("in.csv"));
    ASSERT_TRUE(input.open(QIODevice::WriteOnly));
    input.write(text.toUtf8());
    input.close();

    for (const TokenSetting setting : {TokenSetting::PlainText, TokenSetting::CsvCell}) {
        const QByteArray expected = reader_.layeredDecrypt(text, {testKey('1')}, setting);
        // The in-memory result is the yardstick below. This makes sure it really holds opened
        // values, as two readers that redact everything would agree too.
        ASSERT_TRUE(expected.contains("sécret")) << expected.toStdString();
        // The first token loses the quotes around it, because the value brings its own. The second
        // has a quote only behind it, which stays as a stray: hence the two quotes before
        // [REDACTED].
        ASSERT_TRUE(expected.contains(" x \"w,\"\"é\" \"w,\"\"é\"\"[REDACTED] é "))
            << expected.toStdString();
        // Runs from one byte per block to one byte more than the file, so each place where a block
        // can end is tried, among them the middle of é and of a delimiter.
        for (qint64 block = 1; block <= text.toUtf8().size() + 1; ++block) {
            ASSERT_TRUE(reader_.layeredDecryptStream(input.fileName(), {testKey('1')}, dir.filePath("out"), setting, block));
            QFile out(dir.filePath("out"));
            ASSERT_TRUE(out.open(QIODevice::ReadOnly));
            ASSERT_EQ(out.readAll(), expected) << "block size " << block;
        }
    }
}

// A value no key opens is told by where it stands: its column under a
// header with quoted names, or the member name it is the value of (however
// that name is written), after quoted cells with commas and line breaks.
// A value whose field's key opened another is damaged; one of a field whose
// key is not held, or whose key opened none of its values, is only
// withheld. The streamed reader tells the same for every block size.
TEST_F(FieldValues, ValuesNoHeldKeyOpensAreToldByTheirPlace) {
    // Returns a copy in which one character of the n-th token, counted from 1, is different. The
    // text must hold at least n tokens, since a failed search gives -1 and the next one would
    // begin again at the front.
    const auto changed = [](QByteArray inner, int n) {
        qsizetype at = -1;
        for (int i = 0; i < n; ++i) {
            at = inner.indexOf(kFieldTokenStart, at + 1);
        }
        const qsizetype digit = at + kFieldTokenDelimiterLength + 120;
        // An "a" becomes "b" and anything else becomes "a", so the character always changes and
        // remains a hex digit. The token keeps its shape and fails only when a key is tried on it.
        inner[digit] = inner[digit] == 'a' ? 'b' : 'a';
        return inner;
    };
    const QString damaged = " is damaged: the key you hold for it does not open it, so it was changed or cut short "
                            "after it was sealed";
    // The expectations below rely on the order of the names: "e,mail" goes with testKey('1') and
    // "note" with testKey('2').
    const KeySet keys = keySetFor({"e,mail", "note"});
    // Tokens are counted in reading order, so in the CSV numbers 1 and 3 belong to "note" and 2
    // and 4 to "e,mail". The header is row 1, which puts token 4 in row 3.
    const QByteArray csv = innerText("\"note\",\"e,mail\"\n\"a,\nb\",x@y\nc,\"z@w\"\n", "csv", keys, {"e,mail", "note"});
    // The JSON has the same pattern: tokens 1 and 3 are for "note", 2 and 4 for "e,mail". The
    // first name spells its "o" as an escape.
    const QByteArray json = innerText(R"({"n\u006fte": "a", "e,mail": {"x": [1]}, "more": [{"note": "b"}, {"e,mail": 2}]})",
                                      "json", keys, {"e,mail", "note"});
    struct Case {
        const char* what;
        QByteArray inner;
        TokenSetting setting;
        QStringList keys;
        QStringList damage;
    };
    // With token 4 changed, token 2 still opens with key 1, which proves that the key is right and
    // the fourth value is not. With 2 and 4 both changed nothing shows that key 1 belongs to the
    // column, so no damage is reported.
    const std::vector<Case> cases = {
        {"CSV, a column's second value changed", changed(csv, 4), TokenSetting::CsvCell, {testKey('1'), testKey('2')},
         {"field value 4 (row 3, column \"e,mail\")" + damaged}},
        {"CSV, a column's every value changed", changed(changed(csv, 2), 4), TokenSetting::CsvCell,
         {testKey('1'), testKey('2')}, {}},
        {"CSV, a value changed, its key not held", changed(csv, 4), TokenSetting::CsvCell, {testKey('2')}, {}},
        {"JSON, a name's second value changed", changed(json, 4), TokenSetting::JsonString,
         {testKey('1'), testKey('2')}, {"field value 4 (line 1, member \"e,mail\")" + damaged}},
        // A name written with an escape is the same name.
        {"JSON, a value under a name written with an escape", changed(json, 1), TokenSetting::JsonString,
         {testKey('1'), testKey('2')}, {"field value 1 (line 1, member \"note\")" + damaged}},
        {"JSON, a value changed, its key not held", changed(json, 4), TokenSetting::JsonString, {testKey('2')}, {}},
    };
    QTemporaryDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray restored = reader_.layeredDecryptUtf8(c.inner, c.keys, c.setting);
        // The cases share one reader, and some that expect an empty list follow others that do
        // not. The list must therefore describe the latest read alone.
        EXPECT_EQ(reader_.damage(), c.damage) << restored.toStdString();
        QFile input(dir.filePath("in"));
        ASSERT_TRUE(input.open(QIODevice::WriteOnly | QIODevice::Truncate));
        input.write(c.inner);
        input.close();
        for (qint64 block : {1, 2, 7, 64, 4096}) {
            ASSERT_TRUE(reader_.layeredDecryptStream(input.fileName(), c.keys, dir.filePath("out"), c.setting, block));
            EXPECT_EQ(reader_.damage(), c.damage) << "block size " << block;
        }
    }
}

// A value opens only under the field it was sealed for: one moved to another
// column or member, or one that opens but is not text, is damage; a token of
// no sealed shape is judged by its field's key like any other value.
TEST_F(FieldValues, AValueOpensOnlyWhereItWasSealedAndAsText) {
    // "note" is sealed under key 2, "email" under key 1.
    const auto value = [](const QByteArray& written, char key) {
        // Builds a quoted token by hand, with the mark for a value kept as written, so that a
        // value can be put under a field whose key did not seal it.
        return '"' + fieldToken(Baker().duziData(QByteArray(1, kWrittenValueMark) + written, testKey(key))).toLatin1() + '"';
    };
    const QByteArray noShape = "!~**TR**~zz~**TR**~!";
    // 0xc3 begins a two-byte character, but "(" is not a continuation byte, so the opened bytes
    // are not UTF-8.
    const QByteArray notText = "\xc3(";
    const QString damaged = " is damaged: the key you hold for it does not open it, so it was changed or cut short "
                            "after it was sealed";
    const QString moved = " is damaged: it opens only with the key of another field, so it was moved there after it "
                          "was sealed";
    const QString unreadable = " is damaged: it opens, but what it holds is not the text that was sealed";
    const QByteArray header = "note,email\n";
    // Puts one value that opens into each column, which ties "note" to key 2 and "email" to key 1
    // before the row under test is read.
    const QByteArray firstRow = value("a", '2') + "," + value("x@y", '1') + "\n";
    struct Case {
        const char* what;
        QByteArray inner;
        TokenSetting setting;
        QStringList keys;
        QStringList damage;
    };
    // A field is tied to the key that opens its first value, and that key to the field. In the
    // case "before any of its own", key 1 opens the first value under "note", so the values in row
    // 3 are the ones reported as moved: one opens with key 2, the other with a key already tied to
    // "note".
    const std::vector<Case> cases = {
        {"CSV as sealed", header + firstRow + value("b", '2') + "," + value("z@w", '1') + "\n", TokenSetting::CsvCell,
         {testKey('1'), testKey('2')}, {}},
        {"CSV, two values of a row swapped", header + firstRow + value("z@w", '1') + "," + value("b", '2') + "\n",
         TokenSetting::CsvCell, {testKey('1'), testKey('2')},
         {"field value 3 (row 3, column \"note\")" + moved, "field value 4 (row 3, column \"email\")" + moved}},
        {"CSV, a value moved into a column before any of its own", header + value("x@y", '1') + ",\n" + value("b", '2') +
             "," + value("z@w", '1') + "\n",
         TokenSetting::CsvCell, {testKey('1'), testKey('2')},
         {"field value 2 (row 3, column \"note\")" + moved, "field value 3 (row 3, column \"email\")" + moved}},
        {"CSV, a value that opens and is not text", header + firstRow + value(notText, '2') + ",\n", TokenSetting::CsvCell,
         {testKey('1'), testKey('2')}, {"field value 3 (row 3, column \"note\")" + unreadable}},
        {"CSV, no sealed shape where the column's key opens its values", header + firstRow + noShape + ",\n",
         TokenSetting::CsvCell, {testKey('1'), testKey('2')}, {"field value 3 (row 3, column \"note\")" + damaged}},
        {"CSV, no sealed shape where the column's key is not held", header + firstRow + noShape + ",\n",
         TokenSetting::CsvCell, {testKey('1')}, {}},
        {"JSON, a value moved to another member",
         "{\"note\": " + value("\"a\"", '2') + ", \"email\": " + value("\"x\"", '1') + ", \"more\": {\"note\": " +
             value("\"y\"", '1') + "}}",
         TokenSetting::JsonString, {testKey('1'), testKey('2')}, {"field value 3 (line 1, member \"note\")" + moved}},
        {"JSON, a value that opens and is not text", "{\"note\": " + value(notText, '2') + "}", TokenSetting::JsonString,
         {testKey('2')}, {"field value 1 (line 1, member \"note\")" + unreadable}},
        {"text, a section that opens and is not text",
         "before " + fieldToken(Baker().duziData(notText, testKey('1'))).toLatin1() + " after", TokenSetting::PlainText,
         {testKey('1')}, {"section 1 (line 1)" + unreadable}},
    };
    QTemporaryDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray restored = reader_.layeredDecryptUtf8(c.inner, c.keys, c.setting);
        EXPECT_EQ(reader_.damage(), c.damage) << restored.toStdString();
        QFile input(dir.filePath("in"));
        ASSERT_TRUE(input.open(QIODevice::WriteOnly | QIODevice::Truncate));
        input.write(c.inner);
        input.close();
        for (qint64 block : {1, 7, 4096}) {
            ASSERT_TRUE(reader_.layeredDecryptStream(input.fileName(), c.keys, dir.filePath("out"), c.setting, block));
            EXPECT_EQ(reader_.damage(), c.damage) << "block size " << block;
        }
    }
}

TEST_F(FieldValues, TheStreamedReaderWritesNothingForInputItCannotRead) {
    QTemporaryDir dir;
    // The setting and the block size are left to their defaults here. A missing input gives false,
    // not an exception, and no output file is created.
    EXPECT_FALSE(reader_.layeredDecryptStream(dir.filePath("missing.txt"), {testKey('1')}, dir.filePath("out")));
    EXPECT_FALSE(QFile::exists(dir.filePath("out")));

    // The unreadable inputs break UTF-8 in different ways: a three-byte character with two bytes,
    // a slash spelled in two bytes, U+D800, U+110000, and a continuation byte with nothing before
    // it.
    const std::vector<std::pair<QByteArray, bool>> inputs = {
        {"fine \xf0\x9f\x98\x80 \xc3\xa9", true},
        {"cut off at the end \xe2\x82", false},
        {"overlong \xc0\xaf", false},
        {"surrogate \xed\xa0\x80", false},
        {"beyond U+10FFFF \xf4\x90\x80\x80", false},
        {"stray continuation \x80", false},
    };
    for (const auto& [bytes, readable] : inputs) {
        QFile input(dir.filePath("in.txt"));
        ASSERT_TRUE(input.open(QIODevice::WriteOnly | QIODevice::Truncate));
        input.write(bytes);
        input.close();
        // The output of the round before would otherwise still be there and be taken for this
        // round's.
        QFile::remove(dir.filePath("out"));
        // With blocks of 3 bytes the four-byte character in the first input, at bytes 5 to 8, is
        // split after its first byte. The reader has to carry that byte over and not reject it as
        // cut off.
        EXPECT_EQ(reader_.layeredDecryptStream(input.fileName(), {testKey('1')}, dir.filePath("out"), TokenSetting::PlainText, 3),
                  readable)
            << bytes.toStdString();
        // Some of these inputs go wrong only after several good blocks, so this also shows that no
        // partly written file stays behind.
        EXPECT_EQ(QFile::exists(dir.filePath("out")), readable);
    }
}

}  // namespace
}  // namespace field_values_tests
}  // namespace tressel
