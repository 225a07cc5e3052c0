// Crafted documents the layered duzi must seal correctly in bounded memory:
// a document that is one enormous run, cut by a short selection or selected
// whole. The seal runs in a child process under a 1 GiB heap cap, whose
// resident memory may grow by a small multiple of the document's text and no
// more (the admission alone holds that text about twice: its bytes and its
// parsed tree; the mapping holds it again as UTF-16); the parent then opens
// what the child sealed and finds the document it gave. Documents past the
// caps that keep such a seal within its memory are refused on reading.
#include "foundation/work_meter.h"
#include "office/package_zip.h"
#include "sealing/baker.h"
#include "sealing/decrypter.h"
#include "sealing/text_redaction.h"
#include "sealing/zip_extraction.h"
#include "support/docx_builder.h"
#include "support/key_sets.h"
#include "support/qt_text.h"
#include "word/docx_duzi_exception.h"
#include "word/layered/word_decrypter.h"
#include "word/layered/word_layered_baker.h"
#include "word/layered/word_layered_package.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tressel;
using tressel::test::DocxBuilder;
using tressel::test::photoLikeBytes;
using tressel::test::keySetFor;
using tressel::test::testKey;

namespace {

constexpr qsizetype kRun = 16'000'000;
constexpr qsizetype kMiB = 1024 * 1024;
// Steps a seal or an open may take per character and passage of its document.
constexpr std::uint64_t kStepsPerUnit = 60;

// A size line of /proc/self/status ("VmRSS", "VmHWM") in bytes.
qint64 statusBytes(const QByteArray& field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':')) {
            return line.mid(field.size() + 1).trimmed().split(' ').first().toLongLong() * 1024;
        }
    }
    return -1;
}

// In a forked child: starts the peak of the resident set again from here,
// with every large block straight from the system and back to it when freed
// (so the resident set follows what is held); gives the resident set now.
// The child exits at once when the peak cannot be reset.
qint64 restartPeak() {
    {
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1) {
            ::_exit(2);
        }
    }
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    return statusBytes("VmRSS");
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    const bool written = file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
    file.close();
    return written;
}

// Seals `docx` over `redaction` in a child, which writes the sealed bytes to
// `output` and how far its resident memory grew past what it started with
// to `output` + ".growth". "" or what went wrong.
std::string sealInChild(const QByteArray& docx, const TextRedaction& redaction, const QString& output) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(120);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's shadow memory would not fit under the cap
        const rlimit memory{rlim_t(1) << 30, rlim_t(1) << 30};
        ::setrlimit(RLIMIT_DATA, &memory);
#endif
        const qint64 start = restartPeak();
        try {
            const QByteArray sealed =
                WordLayeredBaker([](const QByteArray& data, const QString& key) { return Baker().duziData(data, key); })
                    .duziLayeredDocxNow("long.docx", docx, keySetFor({"L"}), {redaction});
            const qint64 growth = statusBytes("VmHWM") - start;
            ::_exit(writeFile(output, sealed) && writeFile(output + ".growth", QByteArray::number(growth)) ? 0 : 2);
        } catch (const std::bad_alloc&) {
            ::_exit(4);
        } catch (...) {
            ::_exit(3);
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) {
        return "ended on signal " + std::to_string(WTERMSIG(status));
    }
    switch (WEXITSTATUS(status)) {
    case 0: return {};
    case 3: return "refused";
    case 4: return "ran out of memory";
    default: return "exited with " + std::to_string(WEXITSTATUS(status));
    }
}

// The flat text of the document the package opens to with the layer's key.
QString opened(const QString& sealedPath, QTemporaryDir& dir) {
    QFile file(sealedPath);
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("<nothing sealed>");
    }
    const std::optional<QByteArray> inner = Decrypter().decrypt(file.readAll(), {testKey('f')});
    if (!inner) {
        return QStringLiteral("<the package does not open>");
    }
    QFile zip(dir.filePath("package.zip"));
    if (!zip.open(QIODevice::WriteOnly) || zip.write(*inner) != inner->size()) {
        return QStringLiteral("<the package cannot be written>");
    }
    zip.close();
    extractZip(dir.filePath("package"), zip.fileName());
    const QString restored = dir.filePath("restored.docx");
    WordDecrypter().unbakeLayeredDocxNow({testKey('1')}, restored, dir.filePath("package"));
    QFile out(restored);
    if (!out.open(QIODevice::ReadOnly)) {
        return QStringLiteral("<nothing restored>");
    }
    return WordLayeredBaker::analyze(out.readAll()).mapping->flatText();
}

}  // namespace

TEST(WordLayeredHostile, OneHugeRunIsCutWithoutCopiesOfIt) {
    const QString run(kRun, QLatin1Char('a'));
    const QByteArray docx = DocxBuilder::minimal("<w:p><w:r><w:t>" + run + "</w:t></w:r></w:p>").build();
    const QString original = WordLayeredBaker::analyze(docx).mapping->flatText();
    const struct {
        const char* what;
        qsizetype from;
        qsizetype to;
    } cases[] = {
        {"five characters in the middle", kRun / 2, kRun / 2 + 5},
        {"the first character", 0, 1},
        {"the last character", kRun - 1, kRun},
        {"the whole run", 0, kRun},
    };
    // Eight times the text for a short selection: the admission's two copies
    // and the mapping's UTF-16 (four), the copy the pass rewrites and the
    // piece of the run it keeps (two), room for the rest (two). Each copy of
    // the run the pass once made on top of these took two or three times the
    // text more. A whole run selected also goes into its section and comes
    // back as four times its bytes of bars: the heap cap alone holds it.
    const qint64 budget = 8 * kRun;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString sealed = dir.filePath("sealed");
        const TextRedaction redaction(1, int(c.from), int(c.to), run.mid(c.from, c.to - c.from), "L");
        ASSERT_EQ(sealInChild(docx, redaction, sealed), "");
        QFile growth(sealed + ".growth");
        ASSERT_TRUE(growth.open(QIODevice::ReadOnly));
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's own bookkeeping grows with every allocation
        if (c.to - c.from < kRun) {
            EXPECT_LE(growth.readAll().toLongLong(), budget);
        }
#endif
        EXPECT_TRUE(opened(sealed, dir) == original);
    }
}

// The caps that keep every seal within its memory, whatever the shape of the
// text: the main document (a whole selection of it, of one run or of a
// million, costs tens of times its bytes), each entry and the package
// inflated in all. Each is refused on reading, with a line that names it.
TEST(WordLayeredHostile, RefusesDocumentsPastTheCapsThatBoundASeal) {
    const QByteArray filler(33 * kMiB, '\0');
    const struct {
        const char* what;
        DocxBuilder docx;
        const char* detail;
    } cases[] = {
        {"a main document past its cap",
         DocxBuilder::minimal("<w:p><w:r><w:t>" + QString(16 * kMiB, QLatin1Char('a')) + "</w:t></w:r></w:p>"),
         "the main document (word/document.xml) inflates to more than 16 MiB; Tressel reads at most 16 MiB of it "
         "(split the document into smaller ones, or seal the whole file)"},
        {"an entry past its cap", DocxBuilder::minimal().add("customXml/filler.xml", filler + filler),
         "the part customXml/filler.xml inflates to 66 MiB; Tressel reads at most 64 MiB of one part (remove what "
         "the document does not need, or seal the whole file)"},
        {"a package past its cap",
         DocxBuilder::minimal().add("customXml/a.xml", filler).add("customXml/b.xml", filler),
         "the XML parts of the document inflate to 66 MiB; Tressel reads at most 64 MiB of them (split the "
         "document into smaller ones, or seal the whole file)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            WordLayeredBaker::analyze(c.docx.build());
            ADD_FAILURE() << "admitted";
        } catch (const DocxDuziException& e) {
            EXPECT_EQ(test::str(e.message()), "This document is larger than Tressel reads");
            EXPECT_EQ(test::strs(e.details()), std::vector<std::string>{c.detail});
        }
    }
}

// Every piece a selection cuts from a run, and every bar, carries a copy of
// the run's formatting: one formatting element is capped, and so is what the
// pass copies of them in all (many pieces of a run whose formatting is just
// under the cap). Each is refused before any copy is made, with a line that
// names the cap.
TEST(WordLayeredHostile, RefusesFormattingWhoseCopiesWouldNotBeBounded) {
    const auto fonts = [](qsizetype length) {
        return "<w:rPr><w:rFonts w:ascii=\"" + QString(length, QLatin1Char('F')) + "\"/></w:rPr>";
    };
    const QString text(2000, QLatin1Char('a'));
    // `count` selections of two characters, ten apart, from `from` on.
    const auto cuts = [](qsizetype from, int count) {
        std::vector<std::pair<qsizetype, qsizetype>> spans;
        for (int i = 0; i < count; ++i) {
            spans.emplace_back(from + 10 * i + 1, from + 10 * i + 3);
        }
        return spans;
    };
    const QString perElement = QStringLiteral(
        "the formatting `w:%1` in paragraph %2 of the main document takes more than the 64 KiB of XML Tressel "
        "accepts for one run's or paragraph's formatting");
    // Reckoned before the pass, with the amount, the cap and what would help.
    const QString copied = QStringLiteral(
        "the selections would copy about %1 of run formatting, more than the 32 MiB Tressel copies for this "
        "document (twice its main document, and 32 MiB at least): each piece a selection takes from a run carries a "
        "copy of the run's formatting into its bar and into its section — seal fewer passages at a time, or passages "
        "that cut fewer runs");
    const struct {
        const char* what;
        QString body;
        std::vector<std::pair<qsizetype, qsizetype>> spans;
        QString detail;
    } cases[] = {
        {"a run's formatting past its cap",
         "<w:p><w:r><w:t>x</w:t></w:r></w:p><w:p><w:r>" + fonts(70'000) + "<w:t>" + text + "</w:t></w:r></w:p>",
         cuts(2, 1), perElement.arg("rPr").arg(2)},
        {"a paragraph's formatting past its cap",
         "<w:p><w:pPr>" + fonts(70'000) + "</w:pPr><w:r><w:t>" + text + "</w:t></w:r></w:p>", cuts(0, 1),
         perElement.arg("pPr").arg(1)},
        // Each cut piece: its bar, its section copy and the rest of the run.
        {"a run cut into many pieces", "<w:p><w:r>" + fonts(60'000) + "<w:t>" + text + "</w:t></w:r></w:p>",
         cuts(0, 190), copied.arg("32.7 MiB")},
        // Each break: its own run and the bar after it.
        {"a run of many breaks selected whole",
         "<w:p><w:r>" + fonts(60'000) + QStringLiteral("<w:t>a</w:t><w:br/>").repeated(600) + "</w:r></w:p>",
         {{0, 1000}}, copied.arg("57.4 MiB")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray docx = DocxBuilder::minimal(c.body).build();
        const QString flat = WordLayeredBaker::analyze(docx).mapping->flatText();
        QList<TextRedaction> redactions;
        for (const auto& [from, to] : c.spans) {
            redactions.append(TextRedaction(1, int(from), int(to), flat.mid(from, to - from), "L"));
        }
        try {
            WordLayeredBaker([](const QByteArray& data, const QString& key) { return Baker().duziData(data, key); })
                .duziLayeredDocxNow("formatting.docx", docx, keySetFor({"L"}), redactions);
            ADD_FAILURE() << "sealed";
        } catch (const DocxDuziException& e) {
            EXPECT_EQ(test::strs(e.details()), std::vector<std::string>{test::str(c.detail)});
        }
    }
}

namespace {

WordLayeredBaker sealingBaker() {
    return WordLayeredBaker([](const QByteArray& data, const QString& key) { return Baker().duziData(data, key); });
}

// `count` passages of `length` characters, `every` apart from `from` on, in
// the flat text of `docx`, filed in sections 1..`sections` of the layers
// "L1", "L2", ....
QList<TextRedaction> passagesOver(const QByteArray& docx, qsizetype from, qsizetype every, qsizetype length, int count,
                                  int sections = 1) {
    const QString flat = WordLayeredBaker::analyze(docx).mapping->flatText();
    QList<TextRedaction> redactions;
    for (int i = 0; i < count; ++i) {
        const qsizetype start = from + i * every;
        const int section = i % sections + 1;
        redactions.append(TextRedaction(section, int(start), int(start + length), flat.mid(start, length),
                                        QStringLiteral("L%1").arg(section)));
    }
    return redactions;
}

// A key set with the layers "L1".."L<sections>", every one under the key '1'.
KeySet keysFor(int sections) {
    KeySet keys = keySetFor({});
    for (int s = 1; s <= sections; ++s) {
        keys.child.push_back({QStringLiteral("L%1").arg(s), QStringLiteral("path/L%1").arg(s), testKey('1')});
    }
    return keys;
}

// The package a seal wrote, unpacked into `dir`/package.
struct Unpacked {
    QString folder;
    qint64 sectionBytes = 0;  // the sealed fragments together
    qint64 largestSection = 0;
    qint64 copyEntries = 0;  // entries of the redacted copy
};

Unpacked unpack(const QByteArray& sealed, const QTemporaryDir& dir) {
    Unpacked unpacked{dir.filePath("package")};
    const std::optional<QByteArray> inner = Decrypter().decrypt(sealed, {testKey('f')});
    if (!inner) {
        ADD_FAILURE() << "the package does not open";
        return unpacked;
    }
    QFile zip(dir.filePath("package.zip"));
    EXPECT_TRUE(zip.open(QIODevice::WriteOnly) && zip.write(*inner) == inner->size());
    zip.close();
    extractZip(unpacked.folder, zip.fileName());
    for (const ZipEntry& entry : readZipEntries(*inner)) {
        if (entry.name.startsWith(layered::sectionsFolder)) {
            unpacked.sectionBytes += entry.bytes.size();
            unpacked.largestSection = std::max<qint64>(unpacked.largestSection, entry.bytes.size());
        } else if (entry.name == layered::originalMember) {
            unpacked.copyEntries = qint64(readZipEntries(entry.bytes).size());
        }
    }
    return unpacked;
}

// The flat text of what the unpacked package opens to with the layers' key.
QString openedText(const Unpacked& unpacked, const QTemporaryDir& dir) {
    const QString restored = dir.filePath("restored.docx");
    WordDecrypter().unbakeLayeredDocxNow({testKey('1')}, restored, unpacked.folder);
    QFile out(restored);
    if (!out.open(QIODevice::ReadOnly)) {
        return QStringLiteral("<nothing restored>");
    }
    return WordLayeredBaker::analyze(out.readAll()).mapping->flatText();
}

}  // namespace

// Every limit of the opener is one the sealer checks before it writes: at the
// limit the package seals and opens to the document it was made from, one
// past it the seal is refused with a line that names what would not open,
// and nothing is written. The limits are lowered to what a small seal takes.
TEST(WordLayeredHostile, WhatTheSealWritesItsOpenerOpens) {
    const QByteArray docx =
        DocxBuilder::minimal(QStringLiteral("<w:p><w:r><w:t>%1</w:t></w:r></w:p>").arg(QString(300, QLatin1Char('a'))))
            .build();
    const QString original = WordLayeredBaker::analyze(docx).mapping->flatText();
    const struct {
        const char* what;
        int sections;
        // Lowers a limit to what the seal takes (`past` 0) or one less (`past` 1).
        std::function<void(LayeredPackageLimits&, const Unpacked&, qint64 past)> lower;
        QString line;  // the start of the refusal's line one past the limit
    } cases[] = {
        {"sections of one package", 3,
         [](LayeredPackageLimits& l, const Unpacked&, qint64 past) { l.maxSections = 3 - past; },
         "the selections are filed in 3 sections, more than the 2 sections one sealed document can carry"},
        {"section data together", 3,
         [](LayeredPackageLimits& l, const Unpacked& u, qint64 past) { l.maxSectionBytes = u.sectionBytes - past; },
         "the sealed sections would take more than the "},
        {"one section's data", 1,
         [](LayeredPackageLimits& l, const Unpacked& u, qint64 past) { l.maxFragmentBytes = u.largestSection - past; },
         "the sealed sections would take more than the "},
        {"values of one section", 1,
         // The root, its version, name and range list; the range, its
         // bookmark, runs, link list and labels.
         [](LayeredPackageLimits& l, const Unpacked&, qint64 past) { l.maxJsonValues = std::size_t(9 - past); },
         "Section 1 would hold more than the 8 values of section data a recipient's Tressel reads"},
        {"parts of the redacted copy", 1,
         [](LayeredPackageLimits& l, const Unpacked& u, qint64 past) { l.copy.zip.maxEntries = u.copyEntries - past; },
         "the redacted document would be a package of "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QList<TextRedaction> redactions = passagesOver(docx, 10, 20, 5, c.sections, c.sections);
        QTemporaryDir measured;
        const Unpacked full =
            unpack(sealingBaker().duziLayeredDocxNow("limits.docx", docx, keysFor(c.sections), redactions),
                   measured);
        for (const qint64 past : {0, 1}) {
            SCOPED_TRACE(past ? "one past the limit" : "at the limit");
            LayeredPackageLimits limits;
            c.lower(limits, full, past);
            const LayeredPackageLimitsForTesting lowered(limits);
            QByteArray sealed;
            try {
                sealed = sealingBaker().duziLayeredDocxNow("limits.docx", docx, keysFor(c.sections),
                                                           redactions);
            } catch (const DocxDuziException& e) {
                EXPECT_EQ(past, 1) << test::str(e.toString());
                ASSERT_EQ(e.details().size(), 1);
                EXPECT_TRUE(e.details().front().startsWith(c.line)) << test::str(e.details().front());
                continue;
            }
            EXPECT_EQ(past, 0) << "sealed past the limit";
            QTemporaryDir dir;
            EXPECT_TRUE(openedText(unpack(sealed, dir), dir) == original);
        }
    }
}

namespace {

// A document of `runs` formatted runs of 20 characters, ten to a paragraph,
// each run's formatting about 150 bytes of XML.
QByteArray formattedRunsDocument(int runs) {
    QString body;
    for (int r = 0; r < runs; ++r) {
        if (r % 10 == 0) {
            body += QStringLiteral("<w:p>");
        }
        body += QStringLiteral("<w:r><w:rPr><w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" w:cs=\"Calibri\"/>"
                               "<w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/><w:lang w:val=\"en-GB\"/></w:rPr>"
                               "<w:t xml:space=\"preserve\">run %1 of the draft </w:t></w:r>")
                    .arg(r % 1000, 3, 10, QLatin1Char('0'));
        if (r % 10 == 9 || r + 1 == runs) {
            body += QStringLiteral("</w:p>");
        }
    }
    return DocxBuilder::minimal(body).build();
}

// 300 characters of text and a paragraph showing `photo` as
// word/media/image1.jpeg.
DocxBuilder photoDocument(const QByteArray& photo) {
    DocxBuilder builder = DocxBuilder::minimal(
        QStringLiteral("<w:p><w:r><w:t>%1</w:t></w:r></w:p>").arg(QString(300, QLatin1Char('a'))) +
        QStringLiteral(
            "<w:p><w:r><w:drawing><wp:inline "
            "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
            "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
            "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\">"
            "<wp:extent cx=\"5486400\" cy=\"4114800\"/><wp:docPr id=\"1\" name=\"Photo 1\"/><a:graphic>"
            "<a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic>"
            "<pic:blipFill><a:blip r:embed=\"rIdPhoto\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic>"
            "</wp:inline></w:drawing></w:r></w:p>"));
    builder
        .documentRelationship(test::relationship(
            QStringLiteral("rIdPhoto"),
            QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/image"),
            QStringLiteral("media/image1.jpeg")))
        .set("[Content_Types].xml",
             test::contentTypesXml(QStringLiteral("<Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/>")))
        .set("word/media/image1.jpeg", photo);
    return builder;
}

}  // namespace

// The copies of run formatting a seal may make follow the document, not a
// fixed amount: with the least lowered far below what a whole selection
// copies, the whole text of a document of formatted runs as one selection
// seals and opens to its document; selections that cut every run copy more
// than twice the document holds and are refused before the pass, the line
// giving the amount and the cap as people read them.
TEST(WordLayeredHostile, CopiesOfFormattingFollowTheDocument) {
    const QByteArray docx = formattedRunsDocument(300);
    const QString original = WordLayeredBaker::analyze(docx).mapping->flatText();
    LayeredPackageLimits limits;
    limits.minCopiedFormattingBytes = 4 * 1024;
    const LayeredPackageLimitsForTesting lowered(limits);
    {
        SCOPED_TRACE("the whole text as one selection");
        const QList<TextRedaction> whole{TextRedaction(1, 0, int(original.size()), original, "L1")};
        QTemporaryDir dir;
        const QByteArray sealed = sealingBaker().duziLayeredDocxNow("runs.docx", docx, keysFor(1), whole);
        EXPECT_TRUE(openedText(unpack(sealed, dir), dir) == original);
    }
    {
        SCOPED_TRACE("every run cut");
        // Two characters from the middle of each run: its bar, its section
        // copy and the rests on either side of it each copy its formatting.
        QList<TextRedaction> cuts;
        for (qsizetype at = original.indexOf(QStringLiteral("of the")); at >= 0;
             at = original.indexOf(QStringLiteral("of the"), at + 1)) {
            cuts.append(TextRedaction(1, int(at), int(at + 2), original.mid(at, 2), "L1"));
        }
        ASSERT_EQ(cuts.size(), 300);
        try {
            sealingBaker().duziLayeredDocxNow("runs.docx", docx, keysFor(1), cuts);
            ADD_FAILURE() << "sealed";
        } catch (const DocxDuziException& e) {
            ASSERT_EQ(e.details().size(), 1);
            const QString& line = e.details().front();
            // "about": reckoned before the pass, which would say "more than".
            EXPECT_TRUE(line.startsWith("the selections would copy about ") &&
                        line.contains(" KiB of run formatting, more than the ") &&
                        line.contains(" KiB Tressel copies for this document (twice its main document, and 4 KiB at "
                                      "least)") &&
                        line.endsWith("seal fewer passages at a time, or passages that cut fewer runs"))
                << test::str(line);
        }
    }
}

// A picture goes into the sealed package as the document stores it: its
// compressed bytes, method and CRC-32 moved from member to member, neither
// inflated nor deflated again.
TEST(WordLayeredHostile, APictureIsCarriedAsTheDocumentStoresIt) {
    QByteArray picture;
    for (int i = 0; i < 40'000; ++i) {
        picture += QByteArray::number(i * 7919 % 1000) + ' ';  // deflates, as a drawing's bytes do
    }
    const QByteArray docx = photoDocument(picture).build();
    // The form a member takes in `archive`.
    const auto storedIn = [](const QByteArray& archive, const QString& name) {
        const auto entries = readZipEntries(archive);
        const auto found =
            std::find_if(entries.begin(), entries.end(), [&name](const ZipEntry& e) { return e.name == name; });
        EXPECT_NE(found, entries.end()) << test::str(name);
        return found == entries.end() ? std::nullopt
                                      : ZipArchiveReader(archive, {}).storedForm(std::size_t(found - entries.begin()));
    };
    const std::optional<ZipStoredForm> before = storedIn(docx, "word/media/image1.jpeg");
    ASSERT_TRUE(before.has_value());
    ASSERT_EQ(before->method, 8);
    const QByteArray sealed =
        sealingBaker().duziLayeredDocxNow("picture.docx", docx, keysFor(1), passagesOver(docx, 10, 20, 5, 1));
    const std::optional<QByteArray> package = Decrypter().decrypt(sealed, {testKey('f')});
    ASSERT_TRUE(package.has_value());
    QByteArray copy;
    for (const ZipEntry& entry : readZipEntries(*package)) {
        if (entry.name == layered::originalMember) {
            copy = entry.bytes;
        }
    }
    const std::optional<ZipStoredForm> after = storedIn(copy, "word/media/image1.jpeg");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->method, before->method);
    EXPECT_EQ(after->crc, before->crc);
    EXPECT_EQ(after->size, before->size);
    EXPECT_TRUE(after->data == before->data);
}

// Steps of the seal that run side by side still refuse in the seal's order:
// with two limits passed, the refusal is the earlier step's, every time (the
// sections' data before the manifest and the redacted copy, the open's
// reckoning after the read-back before the sealed sections).
TEST(WordLayeredHostile, PastTwoLimitsTheEarlierStepRefuses) {
    const QByteArray docx =
        DocxBuilder::minimal(QStringLiteral("<w:p><w:r><w:t>%1</w:t></w:r></w:p>").arg(QString(300, QLatin1Char('a'))))
            .build();
    const QList<TextRedaction> redactions = passagesOver(docx, 10, 20, 5, 1, 1);
    QTemporaryDir measured;
    const Unpacked full =
        unpack(sealingBaker().duziLayeredDocxNow("limits.docx", docx, keysFor(1), redactions), measured);
    const struct {
        const char* what;
        std::function<void(LayeredPackageLimits&)> lower;
        QString line;
    } cases[] = {
        {"the sections' values and the manifest's size",
         [&](LayeredPackageLimits& l) {
             l.maxJsonValues = 8;
             l.maxManifestBytes = 1;
         },
         "Section 1 would hold more than the 8 values of section data a recipient's Tressel reads"},
        {"the open's work and a sealed section's size",
         [&](LayeredPackageLimits& l) {
             l.openSteps = 1;
             l.maxFragmentBytes = full.largestSection - 1;
         },
         "opening the sealed document would take about "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LayeredPackageLimits limits;
        c.lower(limits);
        const LayeredPackageLimitsForTesting lowered(limits);
        for (int round = 0; round < 3; ++round) {
            try {
                sealingBaker().duziLayeredDocxNow("limits.docx", docx, keysFor(1), redactions);
                ADD_FAILURE() << "sealed past two limits";
            } catch (const DocxDuziException& e) {
                ASSERT_EQ(e.details().size(), 1);
                EXPECT_TRUE(e.details().front().startsWith(c.line)) << test::str(e.details().front());
            }
        }
    }
}

// Pictures go into the redacted copy as the document stores them, and from
// it into what opens, and count under the binary caps, not the XML ones: a
// photo report whose pictures pass the copy's XML caps seals and opens with
// every picture intact and stored as it was, and one past the binary cap is
// refused before anything is written.
TEST(WordLayeredHostile, PicturesCountUnderTheirOwnCapsAndComeBackIntact) {
    const QByteArray photo = photoLikeBytes(300 * 1024, 11);
    const QByteArray docx = photoDocument(photo).storeEntry("word/media/image1.jpeg").build();
    const QList<TextRedaction> redactions = passagesOver(docx, 10, 20, 5, 1);
    LayeredPackageLimits limits;
    limits.copy.zip.maxTotalBytes = 64 * 1024;  // the XML parts only
    limits.copy.zip.maxEntryBytes = 64 * 1024;
    {
        const LayeredPackageLimitsForTesting lowered(limits);
        QTemporaryDir dir;
        const Unpacked unpacked = unpack(sealingBaker().duziLayeredDocxNow("photos.docx", docx, keysFor(1), redactions), dir);
        const QString restored = dir.filePath("restored.docx");
        WordDecrypter().unbakeLayeredDocxNow({testKey('1')}, restored, unpacked.folder);
        QFile out(restored);
        ASSERT_TRUE(out.open(QIODevice::ReadOnly));
        const QByteArray opened = out.readAll();
        const auto entries = readZipEntries(opened);
        const auto picture = std::find_if(entries.begin(), entries.end(),
                                          [](const ZipEntry& e) { return e.name == "word/media/image1.jpeg"; });
        ASSERT_NE(picture, entries.end());
        EXPECT_TRUE(picture->bytes == photo);
        // Stored as the document stored it, in the copy and in what opens.
        const ZipArchiveReader reader(opened, {});
        const auto form = reader.storedForm(std::size_t(picture - entries.begin()));
        ASSERT_TRUE(form.has_value());
        EXPECT_EQ(form->method, 0);
    }
    limits.copy.maxBinaryBytes = 200 * 1024;
    const LayeredPackageLimitsForTesting lowered(limits);
    try {
        sealingBaker().duziLayeredDocxNow("photos.docx", docx, keysFor(1), redactions);
        ADD_FAILURE() << "sealed past the binary cap";
    } catch (const DocxDuziException& e) {
        ASSERT_EQ(e.details().size(), 1);
        EXPECT_TRUE(e.details().front().contains("of pictures and other binary parts, more than the 200 KiB"))
            << test::str(e.details().front());
    }
}

// The seal and the open charge their steps to one meter each: a budget too
// small for the document ends them with the meter's own text, and the open
// writes nothing.
TEST(WordLayeredHostile, EndsOnItsWorkMeter) {
    const QByteArray docx =
        DocxBuilder::minimal(QStringLiteral("<w:p><w:r><w:t>%1</w:t></w:r></w:p>").arg(QString(2000, QLatin1Char('a'))))
            .build();
    const QList<TextRedaction> redactions = passagesOver(docx, 0, 10, 5, 100);
    QTemporaryDir dir;
    const QByteArray sealed = sealingBaker().duziLayeredDocxNow("meter.docx", docx, keysFor(1), redactions);
    const Unpacked unpacked = unpack(sealed, dir);
    const WorkMeter::BudgetForTesting tight(500);
    try {
        sealingBaker().duziLayeredDocxNow("meter.docx", docx, keysFor(1), redactions);
        ADD_FAILURE() << "sealed";
    } catch (const DocxDuziException& e) {
        EXPECT_EQ(test::str(e.message()), WorkLimitExceeded::text("layered Word seal"));
    }
    const QString output = dir.filePath("restored.docx");
    try {
        WordDecrypter().unbakeLayeredDocxNow({testKey('1')}, output, unpacked.folder);
        ADD_FAILURE() << "opened";
    } catch (const DocxDuziException& e) {
        EXPECT_EQ(test::str(e.message()), WorkLimitExceeded::text("layered Word open")) << test::str(e.details().join("|"));
    }
    EXPECT_FALSE(QFile::exists(output));
    EXPECT_FALSE(QFile::exists(output + ".partial"));
}

// The steps `work` takes: the least budget under which it ends without a
// refusal, found by halving.
template <typename Work>
std::uint64_t stepsTakenBy(Work&& work) {
    std::uint64_t fails = 1;  // a budget of one step ends every operation
    std::uint64_t passes = 1;
    for (bool done = false; !done;) {
        passes *= 2;
        const WorkMeter::BudgetForTesting budget(passes);
        try {
            work();
            done = true;
        } catch (const DocxDuziException&) {
            fails = passes;
        }
    }
    while (passes - fails > 1) {
        const std::uint64_t middle = fails + (passes - fails) / 2;
        const WorkMeter::BudgetForTesting budget(middle);
        try {
            work();
            passes = middle;
        } catch (const DocxDuziException&) {
            fails = middle;
        }
    }
    return passes;
}

// Wherever the meter runs out, in the seal's own analysis, the pass, the
// section data, or the read-back of the redacted copy through the whole
// admission, the user is told the meter's own text, never another failure's
// (the read-back's "could not be repackaged", the admission's meter).
TEST(WordLayeredHostile, ASpentMeterIsToldInItsOwnWordsWhereverItRunsOut) {
    const QByteArray docx =
        DocxBuilder::minimal(
            QStringLiteral("<w:p><w:r><w:t>%1</w:t></w:r></w:p>").arg(QString(300, QLatin1Char('a'))).repeated(4) +
            QStringLiteral("<w:tbl><w:tr><w:tc><w:p><w:r><w:t>%1</w:t></w:r></w:p></w:tc></w:tr></w:tbl>")
                .arg(QString(200, QLatin1Char('b'))) +
            QStringLiteral("<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText> PAGE "
                           "</w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:p>"))
            .build();
    const QList<TextRedaction> redactions = passagesOver(docx, 0, 40, 6, 20, 2);
    const auto seal = [&] { return sealingBaker().duziLayeredDocxNow("meter.docx", docx, keysFor(2), redactions); };
    QTemporaryDir dir;
    const Unpacked unpacked = unpack(seal(), dir);

    // The read-back is the seal's last metered step: the admission of the
    // redacted copy, whose steps are measured on its own.
    const std::uint64_t sealSteps = stepsTakenBy(seal);
    std::uint64_t readBackSteps = 0;
    {
        QFile copy(unpacked.folder + "/original.docx");
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
        WorkMeter meter(WorkMeter::Steps(1) << 40, "read-back");
        const WorkMeter::Use use(meter);
        WordLayeredBaker::analyze(copy.readAll(), layeredPackageLimits().copy);
        readBackSteps = meter.used();
    }
    ASSERT_GT(readBackSteps, 10u);
    ASSERT_GT(sealSteps, readBackSteps);

    const auto sealRefusal = [&](std::uint64_t budget) -> std::string {
        const WorkMeter::BudgetForTesting lowered(budget);
        try {
            seal();
            return "sealed";
        } catch (const DocxDuziException& e) {
            return test::str(e.message()) + (e.details().isEmpty() ? "" : " | " + test::str(e.details().join("|")));
        } catch (const std::exception& e) {
            return std::string("escaped: ") + e.what();
        }
    };
    std::vector<std::uint64_t> budgets{sealSteps - 1, sealSteps - readBackSteps / 2,
                                       sealSteps - readBackSteps + 1};  // within the read-back
    for (std::uint64_t budget = 1; budget < sealSteps; budget += sealSteps / 40 + 1) {
        budgets.push_back(budget);  // every phase before it
    }
    for (const std::uint64_t budget : budgets) {
        SCOPED_TRACE(budget);
        EXPECT_EQ(sealRefusal(budget), WorkLimitExceeded::text("layered Word seal"));
    }

    const QString output = dir.filePath("restored.docx");
    const auto open = [&] { WordDecrypter().unbakeLayeredDocxNow({testKey('1')}, output, unpacked.folder); };
    const std::uint64_t openSteps = stepsTakenBy(open);
    for (std::uint64_t budget = 1; budget < openSteps; budget += openSteps / 40 + 1) {
        SCOPED_TRACE(budget);
        QFile::remove(output);
        const WorkMeter::BudgetForTesting lowered(budget);
        try {
            open();
            ADD_FAILURE() << "opened";
        } catch (const DocxDuziException& e) {
            EXPECT_EQ(test::str(e.message()), WorkLimitExceeded::text("layered Word open"))
                << test::str(e.details().join("|"));
        }
        EXPECT_FALSE(QFile::exists(output));
        EXPECT_FALSE(QFile::exists(output + ".partial"));
    }
}

// The least budget under which `work(budget)` ends without a refusal, found
// by halving.
template <typename Work>
std::uint64_t leastBudgetOf(Work&& work) {
    std::uint64_t fails = 0;
    std::uint64_t passes = 1;
    for (bool done = false; !done;) {
        try {
            work(passes);
            done = true;
        } catch (const DocxDuziException&) {
            fails = passes;
            passes *= 2;
        }
    }
    while (passes - fails > 1) {
        const std::uint64_t middle = fails + (passes - fails) / 2;
        try {
            work(middle);
            passes = middle;
        } catch (const DocxDuziException&) {
            fails = middle;
        }
    }
    return passes;
}

// Whatever a seal writes, its opener opens within its work budget. A document
// sealed at the least budget its seal needs opens under that budget. And the
// seal reckons, before it writes, what the opener will spend on its package
// (the read-back of its copy as measured, the opener's charges on the
// sections and spans): at the least open budget the seal accepts, the package
// opens within it; one step less and the seal is refused with a line that
// says why. Documents of links, labelled controls, pictures and many sections.
TEST(WordLayeredHostile, EverySealOpensWithinTheOpensBudget) {
    const QString control = QStringLiteral(
        "<w:p><w:r><w:t xml:space=\"preserve\">before </w:t></w:r>"
        "<w:hyperlink r:id=\"rId7\"><w:r><w:t>the link text</w:t></w:r></w:hyperlink>"
        "<w:sdt><w:sdtPr><w:alias w:val=\"A\"/><w:tag w:val=\"t\"/></w:sdtPr><w:sdtContent>"
        "<w:r><w:t xml:space=\"preserve\"> in the control</w:t></w:r></w:sdtContent></w:sdt>"
        "<w:r><w:t xml:space=\"preserve\"> after</w:t></w:r></w:p>");
    const QString text = QStringLiteral("<w:p><w:r><w:t>%1</w:t></w:r></w:p>").arg(QString(300, QLatin1Char('a')));
    const struct {
        const char* what;
        QByteArray docx;
        qsizetype from, every, length;
        int passages, sections;
    } cases[] = {
        {"short passages in two sections", DocxBuilder::minimal(text.repeated(4)).build(), 0, 40, 6, 20, 2},
        {"links and labelled controls selected whole",
         DocxBuilder::minimal(control.repeated(20))
             .documentRelationship(test::relationship("rId7", "hyperlink", "https://a.example/t", true))
             .build(),
         0, 42, 41, 20, 3},
        {"a picture beside the text",
         photoDocument(photoLikeBytes(256 * 1024, 5)).storeEntry("word/media/image1.jpeg").build(), 10, 20, 5, 10,
         1},
        {"a passage in each of many sections", DocxBuilder::minimal(text).build(), 0, 3, 2, 100, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString original = WordLayeredBaker::analyze(c.docx).mapping->flatText();
        const QList<TextRedaction> redactions =
            passagesOver(c.docx, c.from, c.every, c.length, c.passages, c.sections);
        const auto seal = [&] {
            return sealingBaker().duziLayeredDocxNow("opens.docx", c.docx, keysFor(c.sections), redactions);
        };
        {
            const std::uint64_t sealSteps = stepsTakenBy(seal);
            const WorkMeter::BudgetForTesting lowered(sealSteps);
            QTemporaryDir dir;
            EXPECT_TRUE(openedText(unpack(seal(), dir), dir) == original) << "sealed at " << sealSteps;
        }
        const auto limitsOpeningIn = [](std::uint64_t steps) {
            LayeredPackageLimits limits;
            limits.openSteps = steps;
            return limits;
        };
        const std::uint64_t reckoned = leastBudgetOf([&](std::uint64_t steps) {
            const LayeredPackageLimitsForTesting lowered(limitsOpeningIn(steps));
            seal();
        });
        {
            const LayeredPackageLimitsForTesting lowered(limitsOpeningIn(reckoned));
            QTemporaryDir dir;
            EXPECT_TRUE(openedText(unpack(seal(), dir), dir) == original) << "reckoned at " << reckoned;
        }
        const LayeredPackageLimitsForTesting lowered(limitsOpeningIn(reckoned - 1));
        try {
            seal();
            ADD_FAILURE() << "sealed past the open's budget";
        } catch (const DocxDuziException& e) {
            EXPECT_EQ(test::str(e.message()), "This document could not be repackaged");
            ASSERT_EQ(e.details().size(), 1);
            const std::string line = test::str(e.details().front());
            EXPECT_EQ(line.rfind("opening the sealed document would take about ", 0), 0u) << line;
            EXPECT_NE(line.find(" of work, more than the "), std::string::npos) << line;
            EXPECT_NE(line.find("a recipient's Tressel allows for one open — seal fewer passages at a time"),
                      std::string::npos)
                << line;
        }
    }
}

// Passages on one run, over many runs, in one paragraph or many: the seal and
// the open of each shape take steps in proportion to the document and its
// passages (a budget of a fixed number of steps per character and passage),
// where a pass that went over the run or the paragraph once per passage
// would take hundreds of times more.
TEST(WordLayeredHostile, SealsAndOpensInStepsLinearInTheDocument) {
    const auto runs = [](int count, int length) {
        QString body = QStringLiteral("<w:p>");
        for (int i = 0; i < count; ++i) {
            body += "<w:r><w:rPr><w:b/></w:rPr><w:t>" + QString(length, QLatin1Char('a')) + "</w:t></w:r>";
        }
        return body + "</w:p>";
    };
    const auto paragraphs = [](int count, int length) {
        return QStringLiteral("<w:p><w:r><w:t>%1</w:t></w:r></w:p>").arg(QString(length, QLatin1Char('a'))).repeated(count);
    };
    const struct {
        const char* what;
        QString body;
        qsizetype every;
        qsizetype length;
        int passages;
        int sections;
    } cases[] = {
        {"one run cut by many passages", runs(1, 60'000), 10, 4, 6'000, 1},
        {"many runs in one paragraph, a passage over each pair", runs(8'000, 6), 12, 8, 4'000, 3},
        {"many paragraphs", paragraphs(6'000, 8), 18, 4, 3'000, 2},
        {"a passage in each of many sections", runs(1, 20'000), 10, 4, 2'000, 2'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray docx = DocxBuilder::minimal(c.body).build();
        const QString original = WordLayeredBaker::analyze(docx).mapping->flatText();
        const QList<TextRedaction> redactions = passagesOver(docx, 1, c.every, c.length, c.passages, c.sections);
        const WorkMeter::BudgetForTesting linear(kStepsPerUnit * std::uint64_t(original.size() + c.passages));
        QTemporaryDir dir;
        QByteArray sealed;
        ASSERT_NO_THROW(sealed = sealingBaker().duziLayeredDocxNow("linear.docx", docx, keysFor(c.sections),
                                                                   redactions));
        EXPECT_TRUE(openedText(unpack(sealed, dir), dir) == original);
    }
}

// Selections whose seal would not fit the memory a seal plans on are refused
// before the pass, with sizes as people read them; short passages of the
// same document seal. The plan is lowered to what a small document takes.
TEST(WordLayeredHostile, RefusesSelectionsWhoseSealWouldNotFit) {
    const QString run(100'000, QLatin1Char('a'));
    const QByteArray docx = DocxBuilder::minimal("<w:p><w:r><w:t>" + run + "</w:t></w:r></w:p>").build();
    LayeredPackageLimits limits;
    limits.maxSealBytes = 2 * kMiB;
    const LayeredPackageLimitsForTesting lowered(limits);
    EXPECT_NO_THROW(sealingBaker().duziLayeredDocxNow("cost.docx", docx, keysFor(1),
                                                      passagesOver(docx, 100, 1000, 10, 50)));
    try {
        sealingBaker().duziLayeredDocxNow("cost.docx", docx, keysFor(1), passagesOver(docx, 0, 1, run.size(), 1));
        ADD_FAILURE() << "sealed";
    } catch (const DocxDuziException& e) {
        ASSERT_EQ(e.details().size(), 1);
        const std::string line = test::str(e.details().front());
        EXPECT_EQ(line.rfind("sealing these selections would take about ", 0), 0u) << line;
        EXPECT_NE(line.find("more than the 2 MiB Tressel plans on for one seal"), std::string::npos) << line;
        EXPECT_NE(line.find("the selections cover 100,000 characters in 1 piece of a run"), std::string::npos) << line;
    }
}

namespace {

// A report of 300 characters of text and `photos` pictures of `bytes` each
// (word/media/image<N>.jpeg, each in a paragraph of its own), stored unless
// `deflating` (then bytes that deflate, as a drawing's do).
DocxBuilder photoReport(int photos, qsizetype bytes, bool deflating = false) {
    QString body = QStringLiteral("<w:p><w:r><w:t>%1</w:t></w:r></w:p>").arg(QString(300, QLatin1Char('a')));
    for (int n = 1; n <= photos; ++n) {
        body += QStringLiteral(
                    "<w:p><w:r><w:drawing><wp:inline "
                    "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
                    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
                    "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\">"
                    "<wp:extent cx=\"5486400\" cy=\"4114800\"/><wp:docPr id=\"%1\" name=\"Photo %1\"/><a:graphic>"
                    "<a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic>"
                    "<pic:blipFill><a:blip r:embed=\"rIdPhoto%1\"/></pic:blipFill></pic:pic></a:graphicData>"
                    "</a:graphic></wp:inline></w:drawing></w:r></w:p>")
                    .arg(n);
    }
    DocxBuilder builder = DocxBuilder::minimal(body);
    builder.set("[Content_Types].xml",
                test::contentTypesXml(QStringLiteral("<Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/>")));
    for (int n = 1; n <= photos; ++n) {
        const QString name = QStringLiteral("word/media/image%1.jpeg").arg(n);
        QByteArray photo = photoLikeBytes(bytes, quint32(n));
        if (deflating) {
            for (qsizetype i = 0; i < photo.size(); ++i) {
                photo[i] = char('a' + (i * 7919 + n) % 13);
            }
        }
        builder
            .documentRelationship(test::relationship(
                QStringLiteral("rIdPhoto%1").arg(n),
                QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/image"),
                QStringLiteral("media/image%1.jpeg").arg(n)))
            .set(name, photo)
            .storeEntry(name, !deflating);
    }
    return builder;
}

QByteArray contentsOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// The files in `folder`, hidden ones too.
QStringList filesIn(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

}  // namespace

// The seal the application runs writes the package to its file, the copy
// and the package put together in files beside it and read back from there;
// what it writes opens exactly as the package sealed in memory does: the
// same members in the same order, the same manifest, the same sections, the
// copy's entries the same, its pictures stored byte for byte as the document
// stores them. Only the output is left in its folder.
TEST(WordLayeredHostile, ASealWrittenToItsFileOpensAsOneSealedInMemory) {
    for (const bool deflating : {false, true}) {
        SCOPED_TRACE(deflating ? "pictures that deflate" : "pictures stored");
        const QByteArray docx = photoReport(3, 96 * 1024, deflating).build();
        const QList<TextRedaction> redactions = passagesOver(docx, 10, 20, 5, 4, 2);
        QTemporaryDir dir;
        const QString out = dir.filePath(QStringLiteral("report.docx.vovi"));
        sealingBaker().duziLayeredDocxToFileNow("report.docx", docx, keysFor(2), redactions, out);
        EXPECT_EQ(filesIn(dir.path()), QStringList{"report.docx.vovi"});
        const QByteArray inMemory = sealingBaker().duziLayeredDocxNow("report.docx", docx, keysFor(2), redactions);

        const std::optional<QByteArray> filePackage = Decrypter().decrypt(contentsOf(out), {testKey('f')});
        const std::optional<QByteArray> memoryPackage = Decrypter().decrypt(inMemory, {testKey('f')});
        ASSERT_TRUE(filePackage && memoryPackage);
        const auto fileMembers = readZipEntries(*filePackage);
        const auto memoryMembers = readZipEntries(*memoryPackage);
        ASSERT_EQ(fileMembers.size(), memoryMembers.size());
        for (std::size_t i = 0; i < fileMembers.size(); ++i) {
            const ZipEntry& member = fileMembers[i];
            EXPECT_EQ(member.name, memoryMembers[i].name);
            if (member.name == layered::originalMember) {
                // The copy: the same entries, the pictures as the document stores them.
                const auto entries = readZipEntries(member.bytes);
                const auto memoryEntries = readZipEntries(memoryMembers[i].bytes);
                ASSERT_EQ(entries.size(), memoryEntries.size());
                const ZipArchiveReader copy(member.bytes, {});
                const ZipArchiveReader document(docx, {});
                for (std::size_t e = 0; e < entries.size(); ++e) {
                    SCOPED_TRACE(test::str(entries[e].name));
                    EXPECT_EQ(entries[e].name, memoryEntries[e].name);
                    EXPECT_TRUE(entries[e].bytes == memoryEntries[e].bytes);
                    if (!entries[e].name.startsWith(QStringLiteral("word/media/"))) {
                        continue;
                    }
                    const auto inDocument = std::find_if(
                        document.entries().begin(), document.entries().end(),
                        [&](const ZipEntryInfo& info) { return info.storedName == entries[e].name; });
                    ASSERT_NE(inDocument, document.entries().end());
                    const auto was = document.storedForm(std::size_t(inDocument - document.entries().begin()));
                    const auto is = copy.storedForm(e);
                    ASSERT_TRUE(was && is);
                    EXPECT_EQ(is->method, deflating ? 8 : 0);
                    EXPECT_EQ(is->method, was->method);
                    EXPECT_EQ(is->crc, was->crc);
                    EXPECT_TRUE(is->data == was->data);
                }
            } else if (member.name.startsWith(layered::sectionsFolder)) {
                // Sealed under fresh vectors: the same once opened.
                const std::optional<QByteArray> section = Decrypter().decrypt(member.bytes, {testKey('1')});
                ASSERT_TRUE(section.has_value());
                EXPECT_TRUE(section == Decrypter().decrypt(memoryMembers[i].bytes, {testKey('1')}));
            } else {
                EXPECT_TRUE(member.bytes == memoryMembers[i].bytes);  // the manifest
            }
        }
        QTemporaryDir fromFile;
        QTemporaryDir fromMemory;
        const QString opened = openedText(unpack(contentsOf(out), fromFile), fromFile);
        EXPECT_TRUE(opened == openedText(unpack(inMemory, fromMemory), fromMemory));
        EXPECT_TRUE(opened.startsWith(QStringLiteral("aaaaaaaaaa")));
    }
}

// A seal to a file that is refused, wherever it stops (the document's
// reading, before the copy is written, after it is written and read back,
// after the package is written), leaves nothing behind in the output's
// folder, and a file that stood at the output stays as it was; one that
// completes replaces it.
TEST(WordLayeredHostile, ASealToAFileThatIsRefusedLeavesNothingBehind) {
    const QList<TextRedaction> redactions = passagesOver(photoReport(2, 64 * 1024).build(), 10, 20, 5, 2);
    KeySet badOuterKey = keysFor(1);
    badOuterKey.greatGrandchild.duziKey = QStringLiteral("not a key");
    const struct {
        const char* what;
        QByteArray docx;
        KeySet keys;
        std::function<void(LayeredPackageLimits&)> lower;
        const char* line;  // how the refusal's detail line begins, or nullptr: any failure
    } cases[] = {
        {"a picture whose CRC-32 is wrong", photoReport(2, 64 * 1024).corruptCrc("word/media/image2.jpeg").build(),
         keysFor(1), [](LayeredPackageLimits&) {}, "malformed zip"},
        {"pictures past what a recipient reads", photoReport(2, 64 * 1024).build(), keysFor(1),
         [](LayeredPackageLimits& l) { l.copy.maxBinaryBytes = 100 * 1024; }, "the redacted document would be"},
        {"an open past its budget, reckoned after the read-back", photoReport(2, 64 * 1024).build(), keysFor(1),
         [](LayeredPackageLimits& l) { l.openSteps = 1; }, "opening the sealed document would take about "},
        {"a package key that seals nothing", photoReport(2, 64 * 1024).build(), badOuterKey,
         [](LayeredPackageLimits&) {}, nullptr},
    };
    // The application's outputs end in ".vovi" (sealed straight onto the
    // output); any other name is sealed beside it and moved onto it.
    for (const QString& name : {QStringLiteral("report.docx.vovi"), QStringLiteral("report.sealed")}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(test::str(name) + ": " + c.what);
            QTemporaryDir dir;
            const QString out = dir.filePath(name);
            {
                QFile earlier(out);
                ASSERT_TRUE(earlier.open(QIODevice::WriteOnly) && earlier.write("earlier") == 7);
            }
            LayeredPackageLimits limits;
            c.lower(limits);
            const LayeredPackageLimitsForTesting lowered(limits);
            try {
                sealingBaker().duziLayeredDocxToFileNow("report.docx", c.docx, c.keys, redactions, out);
                ADD_FAILURE() << "sealed";
            } catch (const DocxDuziException& e) {
                ASSERT_TRUE(c.line) << test::str(e.toString());
                ASSERT_FALSE(e.details().isEmpty());
                EXPECT_TRUE(e.details().back().startsWith(QString::fromUtf8(c.line))) << test::str(e.toString());
            } catch (const std::exception& e) {
                EXPECT_FALSE(c.line) << e.what();
            }
            EXPECT_EQ(filesIn(dir.path()), QStringList{name});
            EXPECT_EQ(contentsOf(out), QByteArray("earlier"));
        }
        // A seal that completes replaces the file that stood there, and
        // leaves nothing else.
        QTemporaryDir dir;
        const QString out = dir.filePath(name);
        {
            QFile earlier(out);
            ASSERT_TRUE(earlier.open(QIODevice::WriteOnly) && earlier.write("earlier") == 7);
        }
        const QByteArray docx = photoReport(2, 64 * 1024).build();
        sealingBaker().duziLayeredDocxToFileNow("report.docx", docx, keysFor(1), redactions, out);
        EXPECT_EQ(filesIn(dir.path()), QStringList{name});
        QTemporaryDir opened;
        EXPECT_TRUE(openedText(unpack(contentsOf(out), opened), opened).startsWith(QStringLiteral("aaaaaaaaaa")));
    }
}

// A photo report seals to its file within its own size and a working set
// that does not follow its pictures: in a child, the resident set grows past
// what it held with the document by less than a quarter of the document and
// 24 MiB (a seal that put the package together in memory grows by the
// whole document); the parent opens what the child sealed.
TEST(WordLayeredHostile, APhotoReportSealsToItsFileWithinItsSizeAndABoundedSet) {
    const QByteArray docx = photoReport(32, 2 * kMiB).build();
    const QList<TextRedaction> redactions = passagesOver(docx, 10, 20, 5, 2);
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("report.docx.vovi"));
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(120);
        const qint64 start = restartPeak();
        try {
            sealingBaker().duziLayeredDocxToFileNow("report.docx", docx, keysFor(1), redactions, out);
            const qint64 growth = statusBytes("VmHWM") - start;
            ::_exit(writeFile(out + ".growth", QByteArray::number(growth)) ? 0 : 2);
        } catch (...) {
            ::_exit(3);
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const qint64 growth = contentsOf(out + ".growth").toLongLong();
    EXPECT_GT(growth, 0);
    EXPECT_LT(growth, docx.size() / 4 + 24 * kMiB) << growth / kMiB << " MiB for a document of "
                                                   << docx.size() / kMiB << " MiB";
    QTemporaryDir opened;
    EXPECT_TRUE(openedText(unpack(contentsOf(out), opened), opened).startsWith(QStringLiteral("aaaaaaaaaa")));
}
