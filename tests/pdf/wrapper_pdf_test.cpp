/*
 * Tests that a sealed file put into a cover PDF comes back byte for byte, and that other input
 * gives nothing or fails as agreed. Two readers are held to this: WrapperPdf, which looks for
 * attachments in a parsed PDF, and CliPdfUtils, which finds streams by their dictionaries even in
 * text that is no complete PDF. Both look for data that begins with TRVK, so most inputs come from
 * one helper that makes random bytes behind that marker. Command-line PDF tools and qpdf's own
 * classes check the covers independently of the readers, so those tools must be installed where
 * the tests run.
 */
#include "pdf/cli_pdf_utils.h"
#include "pdf/wrapper_pdf.h"

#include "pdf_test_documents.h"
#include "support/async.h"

#include <QCryptographicHash>
#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <zlib.h>

using namespace tressel;
using tressel::test::makePdf;
using tressel::test::runTool;

namespace wrapper_pdf_tests {
namespace {

// Random bytes behind the five-byte start TRVK 01, different in every run, so a test has to keep
// the value it made and compare with that. Words of four bytes overshoot and are cut back: for 40
// the loop stops at 41. A size below 5 would cut into the start itself.
QByteArray sealedLike(int size) {
    QByteArray bytes("TRVK\x01", 5);
    while (bytes.size() < size) {
        const quint32 word = QRandomGenerator::global()->generate();
        bytes.append(reinterpret_cast<const char*>(&word), 4);
    }
    return bytes.left(size);
}

QString sha256(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The file closes when the function returns, which flushes the bytes before a tool opens the path.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
}

// Gives data with the zlib header and checksum, the form /FlateDecode expects. The buffer starts
// at the worst-case size; compress2 sets `size` to the bytes really written, and the resize drops
// the rest, which would otherwise count towards /Length.
QByteArray deflate(const QByteArray& plain) {
    uLongf size = compressBound(uLong(plain.size()));
    QByteArray out(qsizetype(size), '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                        reinterpret_cast<const Bytef*>(plain.constData()), uLong(plain.size()), 9),
              Z_OK);
    out.resize(qsizetype(size));
    return out;
}

}  // namespace

TEST(WrapperPdf, CoverCarriesTheSealedFileAndPassesTheTools) {
    QTemporaryDir dir;
    const QByteArray sealed = sealedLike(20000);
    const QByteArray cover = test::await(WrapperPdf::wrap(sealed, QStringLiteral("report.vovi")));
    const QString path = writeFile(dir, QStringLiteral("report.vovi.pdf"), cover);

    const auto info = runTool(QStringLiteral("pdfinfo"), {path});
    EXPECT_EQ(info.exitCode, 0) << info.err.toStdString();
    EXPECT_TRUE(info.out.contains(QRegularExpression(QStringLiteral("Pages:\\s+1\\n"))));
    const auto check = runTool(QStringLiteral("qpdf"), {QStringLiteral("--check"), path});
    EXPECT_EQ(check.exitCode, 0) << check.out.toStdString() << check.err.toStdString();
    const auto list = runTool(QStringLiteral("pdfdetach"), {QStringLiteral("-list"), path});
    EXPECT_EQ(list.exitCode, 0);
    // pdfdetach writes "files" even for a single one.
    EXPECT_TRUE(list.out.startsWith(QStringLiteral("1 embedded files"))) << list.out.toStdString();
    EXPECT_TRUE(list.out.contains(QStringLiteral("report.vovi")));

    const auto text = runTool(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), path, QStringLiteral("-")});
    for (const char* line : {"This is a secure file", "To open it:", "Sign up and protect your own files today!",
                             "or email us at", "support@tressel.app", "open.tressel.app"}) {
        EXPECT_TRUE(text.out.contains(QString::fromUtf8(line))) << line;
    }
    const auto fonts = runTool(QStringLiteral("pdffonts"), {path});
    EXPECT_TRUE(fonts.out.contains(QStringLiteral("Helvetica-Bold")));
    EXPECT_TRUE(fonts.out.contains(QStringLiteral("Type 1")));

    // Description, type and the four links, read back through the PDF structure.
    QPDF pdf;
    pdf.processMemoryFile("cover", cover.constData(), size_t(cover.size()));
    auto spec = QPDFEmbeddedFileDocumentHelper(pdf).getEmbeddedFile("report.vovi");
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->getDescription(), "Tressel encrypted file");
    EXPECT_EQ(QPDFEFStreamObjectHelper(spec->getEmbeddedFileStream()).getSubtype(), "application/octet-stream");
    std::vector<std::string> targets;
    for (auto& annotation : QPDFPageDocumentHelper(pdf).getAllPages().at(0).getAnnotations("/Link")) {
        targets.push_back(annotation.getObjectHandle().getKey("/A").getKey("/URI").getStringValue());
    }
    // The comparison includes the order of the annotations on the page, so moving a link in the
    // cover means changing this list too.
    EXPECT_EQ(targets, (std::vector<std::string>{"https://open.tressel.app", "https://tressel.app/download",
                                                 "https://tressel.app", "mailto:support@tressel.app"}));

    // Both readers find the same file, and its checksum identifies the cover.
    const auto parsed = WrapperPdf::extractEmbeddedVoviAttachmentFromBytes(cover);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->bytes, sealed);
    EXPECT_EQ(parsed->fileName, QStringLiteral("report.vovi"));
    const auto scanned = CliPdfUtils::extractEmbeddedVovi(cover);
    ASSERT_TRUE(scanned);
    EXPECT_EQ(*scanned, sealed);
    // The checksum is that of the sealed bytes, not of the PDF around them, so it can be compared
    // with the checksum of a sealed file on its own.
    EXPECT_EQ(WrapperPdf::embeddedVoviChecksumFromBytes(cover), sha256(sealed));
    EXPECT_EQ(test::await(WrapperPdf::embeddedVoviChecksumInBackground(cover)), sha256(sealed));
}

TEST(WrapperPdf, DrawsTheLogoOrTheProductNameInItsPlace) {
    QTemporaryDir dir;
    QImage logo(40, 60, QImage::Format_ARGB32);
    // An alpha of 128 makes the logo half transparent, which a PDF image can only carry in a
    // separate soft mask; the smask row looked for below depends on it.
    logo.fill(QColor(181, 113, 30, 128));
    const QString logoPath = dir.filePath(QStringLiteral("logo.png"));
    ASSERT_TRUE(logo.save(logoPath));

    const QByteArray withLogo = WrapperPdf::buildCover(sealedLike(100), QStringLiteral("a.vovi"), logoPath);
    const QString withPath = writeFile(dir, QStringLiteral("with.pdf"), withLogo);
    const auto images = runTool(QStringLiteral("pdfimages"), {QStringLiteral("-list"), withPath});
    EXPECT_TRUE(images.out.contains(QRegularExpression(QStringLiteral("image\\s+40\\s+60\\s+rgb"))))
        << images.out.toStdString();
    EXPECT_TRUE(images.out.contains(QStringLiteral("smask")));
    EXPECT_FALSE(runTool(QStringLiteral("pdftotext"), {withPath, QStringLiteral("-")})
                     .out.startsWith(QStringLiteral("Tressel")));
    EXPECT_EQ(runTool(QStringLiteral("qpdf"), {QStringLiteral("--check"), withPath}).exitCode, 0);

    // A path with no file behind it brings out the product name as text. The cover with the logo
    // must not start with that text, so the two checks together show that one replaces the other.
    const QByteArray without =
        WrapperPdf::buildCover(sealedLike(100), QStringLiteral("a.vovi"), dir.filePath(QStringLiteral("missing.png")));
    const QString withoutPath = writeFile(dir, QStringLiteral("without.pdf"), without);
    const auto text = runTool(QStringLiteral("pdftotext"), {withoutPath, QStringLiteral("-")});
    EXPECT_TRUE(text.out.startsWith(QStringLiteral("Tressel"))) << text.out.toStdString();
    // pdfimages prints two heading lines even when it finds no image, so two line ends mean an
    // empty list.
    EXPECT_EQ(runTool(QStringLiteral("pdfimages"), {QStringLiteral("-list"), withoutPath}).out.count(QLatin1Char('\n')), 2);

    // A name outside ASCII comes back as it was given.
    const QString name = QStringLiteral("r\u00e9sum\u00e9 \u6587\u4ef6.vovi");
    const auto found = WrapperPdf::extractEmbeddedVoviAttachmentFromBytes(
        WrapperPdf::buildCover(sealedLike(100), name, QString()));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->fileName, name);
}

// An attachment is chosen by how its bytes begin, not by its name. The notes come first but lack
// the marker, and of the two sealed ones the earlier is taken. The names sort in the order they
// are given, so the test does not tell list order from name order.
TEST(WrapperPdf, AttachmentReaderTakesTheFirstSealedAttachment) {
    const QByteArray second = sealedLike(300);
    const QByteArray pdf = makePdf(1, {{"a-notes.txt", QByteArray("plain notes")}, {"b-doc.vovi", second},
                                       {"c-other.vovi", sealedLike(50)}});
    const auto found = WrapperPdf::extractEmbeddedVoviAttachmentFromBytes(pdf);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->bytes, second);
    EXPECT_EQ(found->fileName, QStringLiteral("b-doc.vovi"));

    // Three bytes of the marker are too few, while the four bytes alone are enough: nothing has to
    // follow them, and a name without the .vovi ending does not matter.
    const auto magicOnly = WrapperPdf::extractEmbeddedVoviAttachmentFromBytes(
        makePdf(1, {{"x", QByteArray("TRV")}, {"y", QByteArray("TRVK")}}));
    ASSERT_TRUE(magicOnly);
    EXPECT_EQ(magicOnly->bytes, QByteArray("TRVK"));

    EXPECT_FALSE(WrapperPdf::extractEmbeddedVoviAttachmentFromBytes(makePdf(2)));
    EXPECT_FALSE(WrapperPdf::extractEmbeddedVoviAttachmentFromBytes(makePdf(1, {{"n.txt", QByteArray("TRVx..")}})));
}

// By default a PDF that cannot be parsed reads like one without a sealed attachment: the result is
// empty. Passing true lets the error through, and the background extraction reports it as a
// failure, so its callers can tell a broken file from one that holds nothing. The background
// checksum stays empty like the direct one.
TEST(WrapperPdf, UnparsablePdfGivesNothingExceptInTheBackgroundExtraction) {
    const QByteArray junk("this is not a PDF at all, only words");
    EXPECT_FALSE(WrapperPdf::extractEmbeddedVoviAttachmentFromBytes(junk));
    EXPECT_FALSE(WrapperPdf::embeddedVoviChecksumFromBytes(junk));
    EXPECT_FALSE(test::await(WrapperPdf::embeddedVoviChecksumInBackground(junk)));
    EXPECT_ANY_THROW(WrapperPdf::extractEmbeddedVoviAttachmentFromBytes(junk, true));
    EXPECT_TRUE(test::awaitFailure(WrapperPdf::extractEmbeddedVoviAttachmentInBackground(junk)));

    const QByteArray sealed = sealedLike(64);
    const auto found = test::await(
        WrapperPdf::extractEmbeddedVoviAttachmentInBackground(makePdf(1, {{"s.vovi", sealed}})));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->bytes, sealed);
}

// The inputs are bare fragments without header, object numbers or cross-reference table, so this
// reader must work from the stream dictionaries and keywords alone.
TEST(CliPdfUtils, ScansStreamsByTheirDictionaries) {
    const QByteArray sealed = sealedLike(40);
    struct Case {
        const char* name;
        QByteArray pdf;
        std::optional<QByteArray> expected;
    };
    const QByteArray compressed = deflate(sealed);
    // A direct /Length decides even when it is short: 6 gives the first six of the 40 bytes.
    // Without one, or with a reference such as 120 0 R, the data runs to endstream less one line
    // end, so "\n\r\r\n" loses "\r\n" and keeps "\n\r". A length past the end of the input gives
    // nothing and does not fall back to endstream. The corrupt flate case has the marker in its
    // stored bytes, which must not count, as only inflated data is looked at there.
    const std::vector<Case> cases = {
        {"direct length", "<< /Length 40 >>\nstream\n" + sealed + "\nendstream", sealed},
        {"length cuts the data", "<< /Length 6 >>\nstream\n" + sealed + "\nendstream", sealed.left(6)},
        {"indirect length measured to endstream",
         "<< /Length 120 0 R /Filter /FlateDecode >>\nstream\r\n" + compressed + "\r\nendstream", sealed},
        {"CR LF before endstream is not data", "<< /Type /EmbeddedFile >>\nstream\n" + sealed + "\r\nendstream",
         sealed},
        {"data ending in line ends keeps them", "<< /Type /EmbeddedFile >>\nstream\n" + sealed + "\n\r\r\nendstream",
         sealed + "\n\r"},
        {"nested dictionary spanned whole",
         "<< /DecodeParms << /Predictor 1 >> /Length 8 >>\nstream\nTRVKabcd\nendstream", QByteArray("TRVKabcd")},
        {"magic in three bytes only, later stream found",
         "<< /Length 4 >>\nstream\nTRVX\nendstream\n<< /Length 40 >>\nstream\n" + sealed + "\nendstream", sealed},
        {"corrupt flate skipped",
         "<< /Filter /FlateDecode /Length 12 >>\nstream\nTRVK garbage\nendstream", std::nullopt},
        {"length beyond the input", "<< /Length 4000 >>\nstream\n" + sealed + "\nendstream", std::nullopt},
        {"no dictionary", "stream\n" + sealed + "\nendstream", std::nullopt},
        {"stream keyword without line feed", "<< /Length 40 >>\nstream " + sealed + "\nendstream", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = CliPdfUtils::extractEmbeddedVovi(c.pdf);
        EXPECT_EQ(found.has_value(), c.expected.has_value()) << c.name;
        if (found && c.expected) {
            EXPECT_EQ(*found, *c.expected) << c.name;
        }
        // The yes-or-no check has to agree with the extraction in every case, so a fragment whose
        // data cannot be taken out is no wrapper either.
        EXPECT_EQ(CliPdfUtils::isWrapperPdf(c.pdf), c.expected.has_value()) << c.name;
    }
}

TEST(CliPdfUtils, InflatesAtMostSixtyFourMebibytesPerStream) {
    // Zeros deflate to a small fraction of their size, which keeps the input short. The marker in
    // front makes the stream a valid find, so only its inflated size can get it refused.
    auto flateStream = [](qsizetype plainSize) {
        QByteArray plain(plainSize, '\0');
        std::memcpy(plain.data(), "TRVK", 4);
        const QByteArray data = deflate(plain);
        return "<< /Filter /FlateDecode /Length " + QByteArray::number(data.size()) + " >>\nstream\n" + data +
               "\nendstream\n";
    };
    // The limit itself is still allowed; one byte more gives an empty result, not an exception.
    const auto exact = CliPdfUtils::extractEmbeddedVovi(flateStream(BoundedByteCollector::kLimit));
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), BoundedByteCollector::kLimit);
    EXPECT_FALSE(CliPdfUtils::extractEmbeddedVovi(flateStream(BoundedByteCollector::kLimit + 1)));

    // With a limit of 10, 5 bytes fit and 6 more would make 11, the total the message names. The
    // refused piece is not added even in part, so the first 5 bytes are still there to take.
    BoundedByteCollector collector(10);
    collector.add("12345", 5);
    try {
        collector.add("123456", 6);
        FAIL() << "the limit was not enforced";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Inflated PDF stream exceeds limit: 11 bytes");
    }
    EXPECT_EQ(collector.takeBytes(), QByteArray("12345"));
}

TEST(WrapperPdf, AttachmentReaderPassesOverAttachmentsThatDecodeTooLarge) {
    // Stored compressed, the first decodes past the limit; the one after it is still found.
    QByteArray huge(WrapperPdf::kMaxDecodedAttachmentBytes + 1, '\0');
    // With the marker and the first place in the list, this attachment would be the one returned
    // if its decoded size were not checked.
    std::memcpy(huge.data(), "TRVK", 4);
    const QByteArray small = sealedLike(80);
    const QByteArray pdf = makePdf(1, {{"a-huge.vovi", huge}, {"b-small.vovi", small}});
    huge.clear();
    // Under one mebibyte as a file, the PDF shows that the attachment was stored compressed, so
    // its size comes to light only in decoding.
    ASSERT_LT(pdf.size(), 1 << 20);
    const auto found = WrapperPdf::extractEmbeddedVoviAttachmentFromBytes(pdf);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->fileName, QStringLiteral("b-small.vovi"));
    EXPECT_EQ(found->bytes, small);
}

}  // namespace wrapper_pdf_tests
