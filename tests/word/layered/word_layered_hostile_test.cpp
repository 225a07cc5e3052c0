// Crafted documents the layered duzi must seal correctly in bounded memory:
// a document that is one enormous run, cut by a short selection or selected
// whole. The seal runs in a child process under a 1 GiB heap cap, whose
// resident memory may grow by a small multiple of the document's text and no
// more (the admission alone holds that text about twice: its bytes and its
// parsed tree; the mapping holds it again as UTF-16); the parent then opens
// what the child sealed and finds the document it gave. Documents past the
// caps that keep such a seal within its memory are refused on reading.
#include "pdf/text_redaction.h"
#include "sealing/baker.h"
#include "sealing/decrypter.h"
#include "sealing/zip_extraction.h"
#include "support/docx_builder.h"
#include "support/key_sets.h"
#include "support/qt_text.h"
#include "word/docx_duzi_exception.h"
#include "word/layered/word_decrypter.h"
#include "word/layered/word_layered_baker.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tressel;
using tressel::test::DocxBuilder;
using tressel::test::keySetFor;
using tressel::test::testKey;

namespace {

constexpr qsizetype kRun = 16'000'000;
constexpr qsizetype kMiB = 1024 * 1024;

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
        {
            QFile clear(QStringLiteral("/proc/self/clear_refs"));  // the peak starts again from here
            if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1) {
                ::_exit(2);
            }
        }
        // Every large block straight from the system and back to it when
        // freed, so that the resident set follows what is held.
        ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
        const qint64 start = statusBytes("VmRSS");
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
         "word/document.xml inflates to more than the 16 MiB a main document may hold"},
        {"an entry past its cap", DocxBuilder::minimal().add("customXml/filler.xml", filler + filler),
         "zip entry customXml/filler.xml inflates to more than the 64 MiB a part may hold"},
        {"a package past its cap",
         DocxBuilder::minimal().add("customXml/a.xml", filler).add("customXml/b.xml", filler),
         "the XML parts of the archive inflate to more than the 64 MiB a .docx may hold"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            WordLayeredBaker::analyze(c.docx.build());
            ADD_FAILURE() << "admitted";
        } catch (const DocxDuziException& e) {
            EXPECT_EQ(test::str(e.message()), "Not a valid .docx document");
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
        "the formatting `w:%1` in paragraph %2 of the main document takes more than the 65536 bytes of XML Tressel "
        "accepts for one run's or paragraph's formatting");
    const QString copied = QStringLiteral(
        "the selections cut the document's runs into so many pieces that their copies of their runs' formatting "
        "would take more than the 33554432 bytes Tressel copies for one document");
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
        {"a run cut into many pieces", "<w:p><w:r>" + fonts(60'000) + "<w:t>" + text + "</w:t></w:r></w:p>",
         cuts(0, 190), copied},
        {"a run of many breaks selected whole",
         "<w:p><w:r>" + fonts(60'000) + QStringLiteral("<w:t>a</w:t><w:br/>").repeated(600) + "</w:r></w:p>",
         {{0, 1000}}, copied},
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
