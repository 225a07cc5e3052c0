/*
 * Checks the zip reader and the zip writer, partly against each other and partly against outside
 * references. Archives to read come from DocxBuilder, which can also make damaged or unusual ones;
 * archives to write start as ZipWriteEntry lists and are read back with readZipEntries. An entry's
 * content may be given whole, in pieces, through a callback, already deflated, or lying in the
 * output buffer, and the tests hold those routes to the same content. One test hands an archive to
 * Python, so python3 must be on the path.
 */
#include "office/package_zip.h"
#include "office/zip_deflate_in_pieces.h"
#include "support/docx_builder.h"
#include "support/qt_text.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstring>
#include <optional>

#include <gtest/gtest.h>

using tressel::readZipEntries;
using tressel::ZipEntry;
using tressel::ZipReadError;
using tressel::ZipReadLimits;
using tressel::test::DocxBuilder;

namespace {

// Turns a refusal into its detail text. An archive that is accepted gives a marker that none of
// the expected messages match, so a missing refusal fails the comparison; an exception of another
// type passes through and fails the test.
QString readError(const QByteArray& archive, const ZipReadLimits& limits = {}) {
    try {
        readZipEntries(archive, limits);
    } catch (const ZipReadError& e) {
        return e.detail();
    }
    return QStringLiteral("<no error>");
}

}  // namespace

TEST(WordPackageZip, ReadsEveryEntryInCentralDirectoryOrderWithItsKind) {
    const QByteArray big(100000, 'x');
    for (bool stored : {false, true}) {
        const QByteArray archive = DocxBuilder()
                                       .stored(stored)
                                       .add("b.xml", "<b/>")
                                       .add("word/", {}, DocxBuilder::Kind::Folder)
                                       .add("a\\c.xml", big)
                                       .add("link", "target", DocxBuilder::Kind::Symlink)
                                       .add("pipe", {}, DocxBuilder::Kind::Fifo)
                                       .add("dos/", {}, DocxBuilder::Kind::DosFile)
                                       .add("dos.xml", "d", DocxBuilder::Kind::DosFile)
                                       .add("b.xml", "<again/>")
                                       .build();
        const auto entries = readZipEntries(archive);
        // Folders, links, pipes and the second b.xml are all returned. The reader neither filters
        // nor merges, so callers must deal with kinds and duplicates themselves.
        ASSERT_EQ(entries.size(), 8u);
        EXPECT_EQ(tressel::test::str(entries[0].name), "b.xml");
        EXPECT_EQ(entries[0].bytes, "<b/>");
        EXPECT_EQ(entries[1].kind, ZipEntry::Kind::Other);
        // A backslash becomes a slash in name, while storedName keeps the name as the archive has
        // it.
        EXPECT_EQ(tressel::test::str(entries[2].name), "a/c.xml");
        EXPECT_EQ(tressel::test::str(entries[2].storedName), "a\\c.xml");
        EXPECT_EQ(entries[2].bytes, big);
        EXPECT_EQ(entries[3].kind, ZipEntry::Kind::Symlink);
        EXPECT_EQ(entries[4].kind, ZipEntry::Kind::Other);
        // This entry and dos.xml are built with the same kind, so the slash at the end of the name
        // is what makes this one a folder.
        EXPECT_EQ(entries[5].kind, ZipEntry::Kind::Other);
        EXPECT_EQ(entries[6].kind, ZipEntry::Kind::File);
        EXPECT_EQ(entries[7].bytes, "<again/>");
    }
}

TEST(WordPackageZip, RefusesDamagedArchivesAsMalformed) {
    // The text ends inside an open bracket because the cause follows it; the tests compare the
    // common opening alone.
    const QString prefix = "malformed zip — the file is not a readable .docx archive; re-save it from Word and try again (";
    for (bool stored : {false, true}) {
        const QByteArray badCrc = DocxBuilder().stored(stored).add("a.xml", "<a>text</a>").corruptCrc("a.xml").build();
        EXPECT_TRUE(readError(badCrc).startsWith(prefix)) << readError(badCrc).toStdString();
    }
    EXPECT_TRUE(readError("not a zip at all").startsWith(prefix));
    QByteArray truncated = DocxBuilder::minimal().build();
    // A zip keeps its central directory and end record at the tail, so this cut damages what a
    // reader needs first.
    truncated.chop(30);
    EXPECT_TRUE(readError(truncated).startsWith(prefix));
}

TEST(WordPackageZip, CapsEntriesAndInflatedSizes) {
    const QByteArray archive = DocxBuilder().add("a", QByteArray(5000, 'a')).add("b", QByteArray(5000, 'b')).build();
    // The limits are the number of entries, the bytes of one part and the bytes of the whole
    // archive. Values of 1 << 20 are far above these 5000-byte entries and keep the other limits
    // out of the way.
    EXPECT_EQ(tressel::test::str(readError(archive, {1, 1 << 20, 1 << 20})), "the archive has 2 entries, more than the 1 a .docx may hold");
    // One entry of 5000 bytes is over 4096, which is shown as 4 KiB.
    EXPECT_EQ(tressel::test::str(readError(archive, {10, 4096, 1 << 20})), "zip entry a inflates to more than the 4 KiB a part may hold");
    // Each entry meets the part limit exactly, so it is the sum that fails: 5000 + 5000 is over
    // 8192.
    EXPECT_EQ(tressel::test::str(readError(archive, {10, 5000, 8192})), "the archive inflates to more than the 8 KiB a .docx may hold");
    // The limits are inclusive: two entries, 5000 bytes each and 10000 in all meet them exactly
    // and pass.
    EXPECT_EQ(readZipEntries(archive, {2, 5000, 10000}).size(), 2u);
    // A name that looks like a placeholder is written as it stands.
    const QByteArray odd = DocxBuilder().add("a%1", QByteArray(5000, 'a')).build();
    // 4999 / 1024 is about 4.88, shown as 4.9. The %1 in the name must not be taken for a
    // placeholder when the message is put together.
    EXPECT_EQ(tressel::test::str(readError(odd, {10, 4999, 1 << 20})),
              "zip entry a%1 inflates to more than the 4.9 KiB a part may hold");
}

namespace {

using tressel::writeZipEntries;
using tressel::ZipWriteEntry;

// The little-endian 16-bit field at `offset` of the archive.
int field16(const QByteArray& archive, int offset) {
    // char may be signed, and a byte of 0x80 or more would then spread its sign bit over the other
    // byte, hence the casts. The caller must keep offset + 1 inside the archive.
    return static_cast<unsigned char>(archive[offset]) | (static_cast<unsigned char>(archive[offset + 1]) << 8);
}

}  // namespace

TEST(WordPackageZip, WritesEntriesInOrderThatTheReaderReadsBack) {
    const QByteArray big(200000, 'z');
    const std::vector<ZipWriteEntry> written = {
        {"original.docx", big, false},
        {"encrypted_sections/section_2.enc", "two", true},
        {QString::fromUtf8("encrypted_sections/séction_1.enc"), QByteArray("\0\1\2", 3), false},
        {"empty", {}, false},
        {"a\\b.xml", "<b/>", false},
    };
    const QByteArray archive = writeZipEntries(written);
    // An empty array is how the writer reports failure, so it has to be ruled out before the size
    // check, which it would pass.
    ASSERT_FALSE(archive.isEmpty());
    EXPECT_LT(archive.size(), 10000) << "the large entry was not deflated";
    const auto entries = readZipEntries(archive);
    ASSERT_EQ(entries.size(), written.size()) << "no folder entries are added";
    for (size_t i = 0; i < written.size(); ++i) {
        // storedName is compared because name would turn a\b.xml into a/b.xml.
        EXPECT_EQ(entries[i].storedName, written[i].name);
        EXPECT_EQ(entries[i].bytes, written[i].bytes);
        EXPECT_EQ(entries[i].kind, ZipEntry::Kind::File);
    }
}

// An archive written into a place of the caller's is the archive
// writeZipEntries writes; a stored entry whose bytes lie where the archive
// holds them stays there (an archive that is the first member of another is
// written where that one holds it); too little room writes nothing.
TEST(WordPackageZip, WritesAnArchiveIntoAPlaceOfTheCallers) {
    const QByteArray inner = writeZipEntries({{"word/document.xml", QByteArray(50000, 'w'), false, 1}});
    ASSERT_FALSE(inner.isEmpty());
    const QString name = QStringLiteral("original.docx");
    // A local header is 30 fixed bytes followed by the name, with no extra field here, so the data
    // starts at 30 + 13 = 43. The name is ASCII, so its length in characters is also its length in
    // bytes.
    const qsizetype dataAt = 30 + name.size();  // past the first local header
    std::vector<ZipWriteEntry> entries = {{name, {}, true}, {"manifest.json", QByteArray(3000, 'm'), false, 1}};
    // The 8000 spare bytes are for the second entry, its header and the directory; the check of
    // the room below confirms that they are enough.
    QByteArray place(dataAt + inner.size() + 8000, '\0');
    std::memcpy(place.data() + dataAt, inner.constData(), size_t(inner.size()));
    // fromRawData does not copy, so the entry's bytes are the ones lying in place. That buffer
    // must not be resized or go away while the entry is in use.
    entries[0].bytes = QByteArray::fromRawData(place.constData() + dataAt, inner.size());
    const std::optional<qsizetype> room = tressel::zipEntriesRoom(entries);
    ASSERT_TRUE(room.has_value());
    ASSERT_LE(*room, place.size());
    // One byte too few is refused with -1. The refused call has to leave the buffer alone, since
    // the next one still relies on the inner archive lying there.
    EXPECT_EQ(tressel::writeZipEntriesInto(entries, place.data(), *room - 1), -1);
    const qsizetype size = tressel::writeZipEntriesInto(entries, place.data(), *room);
    ASSERT_GT(size, 0);
    const auto read = readZipEntries(place.left(size));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].storedName, name);
    EXPECT_TRUE(read[0].bytes == inner);
    // The first entry is itself a zip, so reading it again shows that the bytes left in place are
    // whole.
    EXPECT_TRUE(readZipEntries(read[0].bytes).front().bytes == QByteArray(50000, 'w'));
    EXPECT_TRUE(read[1].bytes == QByteArray(3000, 'm'));
    // The same list with the bytes held outside the output goes through the ordinary writer as
    // well.
    entries[0].bytes = inner;
    EXPECT_EQ(readZipEntries(writeZipEntries(entries)).size(), 2u);
}

TEST(WordPackageZip, WritesAnEntryGivenInPiecesAsTheWholeOfThem) {
    // Pieces of every size, empty ones among them, past deflate's window.
    std::vector<std::string> parts = {"<a>", "", std::string(70000, 'x'), "", "\0\1\2", std::string(300, 'y')};
    std::string random;
    for (int i = 0; i < 50000; ++i) {
        // A fixed formula giving bytes from 0 to 250, so that each run tests the same data.
        random.push_back(char((i * 7919 + i / 13) % 251));
    }
    parts.push_back(random);
    parts.push_back("</a>");
    // The views point into parts, so they are made after the last push_back; a later one could
    // move the strings and leave the views dangling.
    std::vector<std::string_view> pieces(parts.begin(), parts.end());
    QByteArray whole;
    for (const std::string& part : parts) {
        whole.append(part.data(), qsizetype(part.size()));
    }
    for (const bool stored : {false, true}) {
        SCOPED_TRACE(stored);
        ZipWriteEntry entry{"part.xml", {}, stored};
        entry.pieces = pieces;
        const QByteArray archive = writeZipEntries({entry, {"next.xml", "<b/>", stored}});
        ASSERT_FALSE(archive.isEmpty());
        // A stored archive is the content plus headers and so exceeds it; the 70000 equal bytes
        // make the deflated one smaller even with the noisy part included.
        EXPECT_EQ(archive.size() > whole.size(), stored);
        const auto entries = readZipEntries(archive);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].bytes, whole);
        // The entry after the pieces is found and read correctly just when the first one's sizes
        // and offsets were recorded right.
        EXPECT_EQ(entries[1].bytes, QByteArray("<b/>"));

        // The same bytes made as the archive is written: compressed to the
        // very bytes the pieces are; any other count than the one promised
        // writes nothing.
        for (const int change : {0, -1, 1}) {
            SCOPED_TRACE(change);
            ZipWriteEntry produced{"part.xml", {}, stored};
            // The callback holds pieces by reference and passes the same sequence each time it is
            // called.
            produced.produce = [&](const ZipWriteEntry::Sink& sink) {
                for (const std::string_view piece : pieces) {
                    sink(piece);
                }
            };
            // The promised size is exact, or off by one byte either way; both wrong promises make
            // the writer return an empty array.
            produced.producedSize = quint64(whole.size() + change);
            const QByteArray made = writeZipEntries({produced, {"next.xml", "<b/>", stored}});
            if (change != 0) {
                EXPECT_TRUE(made.isEmpty());
                continue;
            }
            ASSERT_FALSE(made.isEmpty());
            const tressel::ZipArchiveReader fromPieces(archive, {});
            const tressel::ZipArchiveReader fromMade(made, {});
            ASSERT_TRUE(fromPieces.storedForm(0) && fromMade.storedForm(0));
            // storedForm gives the data as the archive holds it, so this compares the compressed
            // streams themselves, not just what they inflate to.
            EXPECT_EQ(fromMade.storedForm(0)->data, fromPieces.storedForm(0)->data);
            EXPECT_EQ(fromMade.storedForm(0)->crc, fromPieces.storedForm(0)->crc);
            EXPECT_EQ(readZipEntries(made)[0].bytes, whole);
        }
    }
}

TEST(WordPackageZip, AnEntryDeflatedAsItComesIsTheStreamOfTheWhole) {
    // Markup with repeats past deflate's window, then bytes that barely
    // compress: cut at every piece size (single bytes, pieces across the
    // window, empty ones), each level gives exactly what the writer deflates
    // of the whole, and an archive carrying the form reads back the whole.
    std::string whole;
    for (int i = 0; i < 4000; ++i) {
        whole += "<row r=\"" + std::to_string(i) + "\"><c r=\"A" + std::to_string(i) + "\"><v>1</v></c></row>";
    }
    for (int i = 0; i < 60000; ++i) {
        whole.push_back(char((i * 7919 + i / 13) % 251));
    }
    const QByteArray wholeBytes(whole.data(), qsizetype(whole.size()));
    for (const int level : {1, 0, 9}) {
        // The writer's own output for the whole content is the reference; its first entry is taken
        // out without inflating it.
        const QByteArray reference = tressel::writeZipEntries({{"part.xml", wholeBytes, false, level}});
        tressel::ZipArchiveReader reader(reference, ZipReadLimits{});
        const std::optional<tressel::ZipStoredForm> expected = reader.storedForm(0);
        ASSERT_TRUE(expected);
        for (const size_t cut : {size_t(1), size_t(7), size_t(40000), size_t(70000), whole.size()}) {
            SCOPED_TRACE(testing::Message() << "level " << level << ", pieces of " << cut);
            // The second argument is 0 for the single-byte cut and the full length for the others,
            // and the result must be the same either way.
            tressel::ZipEntryDeflater deflater(level, cut == 1 ? 0 : std::int64_t(whole.size()));
            for (size_t at = 0; at < whole.size(); at += cut) {
                // substr stops at the end of the text, so the last piece may be shorter than cut.
                deflater.add(std::string_view(whole).substr(at, cut));
                deflater.add({});
            }
            // The size counts the bytes taken in, not the compressed ones, and can be read before
            // finish.
            EXPECT_EQ(deflater.size(), std::int64_t(whole.size()));
            const std::optional<tressel::ZipStoredForm> form = deflater.finish();
            ASSERT_TRUE(form);
            EXPECT_EQ(form->data, expected->data);
            EXPECT_EQ(form->crc, expected->crc);
            EXPECT_EQ(form->size, expected->size);
            EXPECT_EQ(form->method, expected->method);
            tressel::ZipWriteEntry entry{"part.xml", {}, false, level};
            // The entry's own bytes are empty; the content comes from the form alone.
            entry.asStored = form;
            const auto entries = readZipEntries(tressel::writeZipEntries({entry}));
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].bytes, wholeBytes);
        }
    }
}

TEST(WordPackageZip, WritesTheCompressionChosenPerEntryAndUtf8Names) {
    const QByteArray text(5000, 'q');
    struct Case {
        QString name;
        bool stored;
        int method;
        bool utf8Flag;
    };
    // In the zip format, method 0 is stored and 8 is deflate. Just the last name has letters
    // beyond ASCII, so it alone needs the flag that marks names as UTF-8.
    const Case cases[] = {
        {"plain.xml", true, 0, false},
        {"plain.xml", false, 8, false},
        {QString::fromUtf8("ünï/cødé.xml"), true, 0, true},
    };
    for (const Case& c : cases) {
        const QByteArray archive = writeZipEntries({{c.name, text, c.stored}});
        // The fixed part of a local header is 30 bytes, so this keeps the field reads below inside
        // the array.
        ASSERT_GE(archive.size(), 30);
        ASSERT_EQ(archive.left(4), QByteArray("PK\3\4"));
        // In a local header the flags are at offset 6 and the method at offset 8; flag bit 11,
        // 0x800, means a UTF-8 name.
        EXPECT_EQ(field16(archive, 8), c.method) << c.name.toStdString();
        EXPECT_EQ((field16(archive, 6) & 0x800) != 0, c.utf8Flag) << c.name.toStdString();
        // The run of 5000 equal letters can be found unchanged in the archive just when it was not
        // compressed.
        EXPECT_EQ(archive.contains(text), c.stored) << c.name.toStdString();
        EXPECT_EQ(readZipEntries(archive).at(0).bytes, text);
    }
}

TEST(WordPackageZip, WritesArchivesAnotherReaderAccepts) {
    // Python's zipfile checks every entry's CRC-32 and sizes against both
    // headers; it prints each name with the SHA-256 of its content.
    QByteArray random(300000, Qt::Uninitialized);
    for (qsizetype i = 0; i < random.size(); ++i) {
        // Takes bits 13 to 20 of the product, which gives repeatable bytes that look random
        // without a generator.
        random[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    // Stored and deflated entries, levels 1 and 9 beside the default, and an empty entry in both
    // forms.
    const std::vector<ZipWriteEntry> written = {
        {"[Content_Types].xml", QByteArray(70000, '<'), false, 1},
        {"media/image1.jpeg", random, true},
        {QString::fromUtf8("ünï/cødé.xml"), "<x/>", false, 9},
        {"empty", {}, true},
        {"empty.xml", {}, false},
    };
    // The directory is removed when this object goes out of scope, so it has to live until Python
    // has finished.
    QTemporaryDir dir;
    QFile file(dir.filePath("a.zip"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(writeZipEntries(written));
    // Closing flushes the buffered bytes, so that Python sees the whole archive.
    file.close();
    QProcess python;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Without this, how Python prints the non-ASCII name would depend on the locale of the
    // machine.
    environment.insert("PYTHONIOENCODING", "utf-8");
    python.setProcessEnvironment(environment);
    python.start("python3", {"-c",
                             "import hashlib, sys, zipfile\n"
                             "z = zipfile.ZipFile(sys.argv[1])\n"
                             "assert z.testzip() is None\n"
                             "for i in z.infolist():\n"
                             "    print(i.filename, hashlib.sha256(z.read(i)).hexdigest())\n",
                             file.fileName()});
    // This also fails when python3 cannot be started, so a machine without it fails the test
    // instead of skipping it.
    ASSERT_TRUE(python.waitForFinished(60000));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    QStringList expected;
    for (const ZipWriteEntry& entry : written) {
        // The line matches what Python's print writes: the name, one space and the hash in
        // lower-case hex.
        expected.append(entry.name + QLatin1Char(' ') +
                        QString::fromLatin1(QCryptographicHash::hash(entry.bytes, QCryptographicHash::Sha256).toHex()));
    }
    // trimmed drops the last line break. The lines are compared in order, which also checks the
    // order of the central directory.
    EXPECT_EQ(QString::fromUtf8(python.readAllStandardOutput()).trimmed(), expected.join(QLatin1Char('\n')));
}

TEST(WordPackageZip, WritesNoBytesForNoEntriesAndRefusesMisusedNames) {
    // No entries give the same empty array as a failed write, so a caller who may pass an empty
    // list has to tell the two apart beforehand.
    EXPECT_TRUE(writeZipEntries({}).isEmpty());
    // A slash at the end would make the entry a folder, which the writer does not take.
    for (const char* name : {"", "folder/"}) {
        EXPECT_THROW(writeZipEntries({{name, "x", false}}), std::invalid_argument) << name;
    }
    // A repeated name is refused even when the two are not neighbours and differ in compression.
    // The reader, in contrast, returns duplicates.
    EXPECT_THROW(writeZipEntries({{"a", "1", false}, {"b", "2", false}, {"a", "3", true}}), std::invalid_argument);
}

TEST(PackageZip, AnEntryDeflatedInPiecesReadsBackAsItsBytes) {
    // Markup that repeats across the pieces' edges (matches reach back into
    // the piece before) and bytes that do not deflate, cut in one to seven
    // pieces, down to pieces of a byte or none.
    QByteArray markup;
    for (int i = 0; markup.size() < 300'000; ++i) {
        markup += "<w:r><w:t>Run " + QByteArray::number(i % 97) + "</w:t></w:r>";
    }
    QByteArray noise(200'000, '\0');
    quint32 state = 12345;
    for (char& c : noise) {
        // The unsigned arithmetic wraps at 32 bits by definition, and the fixed seed repeats the
        // same noise. The top byte is used because the low bits of such a generator repeat after
        // short periods.
        state = state * 1103515245u + 12345u;
        c = char(state >> 24);
    }
    // The short inputs matter as much as the long ones: four bytes cut in seven leave some pieces
    // empty, and the empty input leaves all of them so.
    for (const QByteArray& bytes : {QByteArray(), QByteArray("x"), QByteArray("<a/>"), markup, noise, markup + noise}) {
        for (const int pieces : {1, 2, 4, 7}) {
            // The arguments after the bytes are the compression level and the number of pieces.
            const auto form = tressel::deflateInPieces(bytes, 1, pieces);
            ASSERT_TRUE(form.has_value()) << bytes.size() << " " << pieces;
            EXPECT_EQ(form->size, bytes.size());
            tressel::ZipWriteEntry entry{QStringLiteral("word/document.xml"), QByteArray(), false};
            entry.asStored = *form;
            const QByteArray archive = tressel::writeZipEntries({entry});
            ASSERT_FALSE(archive.isEmpty());
            // The reader checks the CRC-32 and the size against the bytes.
            const auto entries = readZipEntries(archive);
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].bytes, bytes) << bytes.size() << " " << pieces;
        }
    }
}
