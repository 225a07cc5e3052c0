/*
 * Turns a cover file, PDF or plain text, into an in-memory PDF with facts about it, then either
 * reports those facts or copies its pages into a new document that carries a sealed file as an
 * attachment. Both commands read the cover through readIngredients, so composing repeats the
 * checks that validation makes. The type option picks the branch, and either branch ends in an
 * Ingredients value whose bytes composing opens again. Refusals travel as HelperError, while
 * WorkLimitExceeded passes through unchanged for main to answer under its own code.
 */
#include "commands/cover_pages.h"

#include "command_line/helper_error.h"
#include "content/content_scan.h"
#include "input/input_file.h"
#include "run/run_limits.h"

#include <QBuffer>
#include <QFileInfo>
#include <QFont>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfDocument>
#include <QPdfSelection>
#include <QPdfWriter>
#include <QStringDecoder>
#include <QTextDocument>

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFEFStreamObjectHelper.hh>
#include <qpdf/QPDFEmbeddedFileDocumentHelper.hh>
#include <qpdf/QPDFFileSpecObjectHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

namespace tressel::pdfhelper {
namespace {

constexpr qint64 kMaxCoverBytes = 20LL * 1024 * 1024;
// A cover must not begin with these four bytes, and the file to embed must.
const QByteArray kSealedMagic("TRVK");

// For a PDF cover the bytes are those of the input file; for a text cover they are the typeset
// result.
struct Ingredients {
    QByteArray pdf;  // the cover's pages as a PDF
    int pageCount = 0;
    bool searchableText = false;
    Json warnings = Json::array();
};

// Keeps the first bytes of a decoded stream and stops the decoding there.
class PrefixPipeline : public Pipeline {
public:
    // Not derived from std::exception, so a handler for ordinary decoding errors does not swallow
    // this early stop.
    struct Enough {};
    PrefixPipeline() : Pipeline("prefix", nullptr) {}
    void write(unsigned char const* data, size_t len) override {
        // Chunks may be of any size: after one of 3 bytes, a chunk of 10 gives only 1 more, the
        // prefix reaches 4 and decoding stops.
        const size_t take = std::min<size_t>(len, static_cast<size_t>(kSealedMagic.size() - prefix.size()));
        prefix.append(reinterpret_cast<const char*>(data), static_cast<qsizetype>(take));
        if (prefix.size() >= kSealedMagic.size()) throw Enough{};
    }
    void finish() override {}
    QByteArray prefix;
};

// Judges the decoded data, so a sealed file that was compressed when attached is still recognised.
// A decoding error is no refusal here: the answer rests on the bytes that arrived before it, and
// fewer than four never match.
bool streamBeginsWithMagic(QPDFObjectHandle stream) {
    PrefixPipeline pipeline;
    try {
        stream.pipeStreamData(&pipeline, 0, qpdf_dl_generalized, true, false);
    } catch (const PrefixPipeline::Enough&) {
    } catch (const std::exception&) {
    }
    return pipeline.prefix.startsWith(kSealedMagic);
}

[[noreturn]] void refuseContainsSealed() {
    throw HelperError("INGREDIENTS_CONTAINS_VOVI", "The cover file already is or holds a sealed file");
}

QByteArray readCoverFile(const QString& path) {
    QByteArray bytes = readWholeFile(path, "cover file", kMaxCoverBytes, "INGREDIENTS_TOO_LARGE");
    // Comes before the type is looked at, so it holds for text covers too.
    if (bytes.startsWith(kSealedMagic)) refuseContainsSealed();
    return bytes;
}

// Read from memory: a copy on disk would stay behind when the run is killed.
// Each page's reading is charged to the run's work meter before it starts,
// by what the content check counted.
bool pdfHasText(const QByteArray& pdf, const std::vector<PageContent>& contents) {
    // The document reads through the buffer, which points at these bytes; declared in this order,
    // they are destroyed last.
    QByteArray bytes = pdf;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::ReadOnly)) return false;
    QPdfDocument document;
    document.load(&buffer);
    if (document.status() != QPdfDocument::Status::Ready) return false;
    for (int page = 0; page < document.pageCount(); ++page) {
        // Qt may count more pages than the content check did; such a page takes a default
        // PageContent instead of an index past the end.
        const PageContent content =
            page < static_cast<int>(contents.size()) ? contents[static_cast<size_t>(page)] : PageContent{};
        chargeWork(static_cast<std::uint64_t>(content.operators) * kWorkPerRenderedOperator +
                   static_cast<std::uint64_t>(content.bytes) * kWorkPerRenderedByte);
        const PageRenderLimit limit(page);
        const PageInWork inWork(page);
        // One page with more than white space settles the answer, and later pages are neither read
        // nor charged.
        if (!document.getAllText(page).text().trimmed().isEmpty()) return true;
    }
    return false;
}

Ingredients pdfIngredients(const QByteArray& bytes) {
    // The header may follow other bytes but must lie wholly within the first 1024: a start at
    // offset 1019 is the last that passes.
    if (!bytes.left(1024).contains("%PDF-")) {
        throw HelperError("INGREDIENTS_UNSUPPORTED_TYPE", "The cover file is not a PDF");
    }
    std::unique_ptr<QPDF> pdf;
    try {
        pdf = openPdfFromMemory(bytes, "cover file");
    } catch (const HelperError& error) {
        if (error.code() == "PDF_ENCRYPTED") {
            throw HelperError("INGREDIENTS_ENCRYPTED", "The cover PDF is password protected");
        }
        throw;
    }
    // An encrypted PDF can open without a password being asked for, so a successful opening does
    // not settle this.
    if (pdf->isEncrypted()) throw HelperError("INGREDIENTS_ENCRYPTED", "The cover PDF is password protected");
    Ingredients ingredients;
    std::vector<PageContent> contents;
    try {
        // Goes through the whole object table rather than the pages, so attachments are examined
        // as well.
        for (auto& object : pdf->getAllObjects()) {
            chargeWork(kWorkPerObject);
            if (object.isStream() && streamBeginsWithMagic(object)) refuseContainsSealed();
        }
        ingredients.pageCount = static_cast<int>(pdf->getAllPages().size());
        contents = checkAllPageContent(*pdf);
    } catch (const HelperError&) {
        // HelperError is itself a std::exception: without this handler, the refusal of a sealed
        // file would come out as INVALID_PDF.
        throw;
    } catch (const WorkLimitExceeded&) {
        throw;
    } catch (const std::exception& error) {
        throw HelperError("INVALID_PDF", std::string("Could not read the cover PDF: ") + error.what());
    }
    if (ingredients.pageCount == 0) throw HelperError("INGREDIENTS_EMPTY", "The cover PDF has no pages");
    // Taken after the objects, pages and contents were read, so that warnings raised along the way
    // are included.
    for (const auto& warning : takeWarnings(*pdf)) ingredients.warnings.push_back(warning);
    ingredients.pdf = bytes;
    extendTimeBudget(kCoverTextCheckTime);
    ingredients.searchableText = pdfHasText(bytes, contents);
    return ingredients;
}

Ingredients textIngredients(const QByteArray& bytes, const QString& title) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The conversion happens when the result becomes a QString, so hasError() means something only
    // after this line. Being stateless, the decoder counts a character cut off at the end as an
    // error.
    const QString text = decoder.decode(bytes);
    if (decoder.hasError() || text.contains(QChar(0))) {
        throw HelperError("INGREDIENTS_UNSUPPORTED_TYPE", "The cover file is not UTF-8 plain text");
    }
    Ingredients ingredients;
    ingredients.searchableText = !text.trimmed().isEmpty();
    // An empty text file is accepted with a warning, not refused.
    if (!ingredients.searchableText) ingredients.warnings.push_back("The text file is empty");

    QBuffer buffer(&ingredients.pdf);
    buffer.open(QIODevice::WriteOnly);
    {
        // The inner block destroys the writer, which points at the buffer, before the buffer is
        // closed and its bytes are read.
        QPdfWriter writer(&buffer);
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                         QMarginsF(20, 20, 20, 20), QPageLayout::Millimeter));
        writer.setTitle(title);
        writer.setCreator(QStringLiteral("Tressel"));
        QTextDocument document;
        QFont font(QStringLiteral("Helvetica"));
        font.setPointSizeF(11);
        document.setDefaultFont(font);
        // Set as plain text, so any markup in the file appears literally.
        document.setPlainText(text);
        document.print(&writer);
    }
    buffer.close();
    auto pdf = openPdfFromMemory(ingredients.pdf, "typeset cover");
    ingredients.pageCount = static_cast<int>(pdf->getAllPages().size());
    if (ingredients.pageCount == 0) throw HelperError("RENDER_FAILED", "Could not set the text file in type");
    return ingredients;
}

Ingredients readIngredients(const QString& path, const QString& type, const QString& title) {
    const QByteArray bytes = readCoverFile(path);
    return type == QLatin1String("txt") ? textIngredients(bytes, title) : pdfIngredients(bytes);
}

}  // namespace

Json validateIngredients(const CommandLine& line) {
    const Ingredients ingredients = readIngredients(line.text("input"), line.text("type"), QString());
    return Json{{"success", true},
                {"page_count", ingredients.pageCount},
                {"searchable_text", ingredients.searchableText},
                {"warnings", ingredients.warnings}};
}

Json composeWrapper(const CommandLine& line) {
    const QString output = line.text("output");
    const QString name = line.text("name");
    const QString displayName = line.text("display-name");
    if (name.trimmed().isEmpty()) throw HelperError("INVALID_ARGUMENTS", "argument --name: must not be empty");
    const QByteArray sealed = readWholeFile(line.text("vovi"), "sealed file");
    if (!sealed.startsWith(kSealedMagic)) {
        throw HelperError("INVALID_VOVI", "The file to embed is not a sealed file");
    }
    const Ingredients ingredients =
        readIngredients(line.text("ingredients"), line.text("ingredients-type"), displayName);

    // Must outlive writePdf: qpdf may fetch the stream data of copied pages from their source only
    // when the cover is written.
    auto source = openPdfFromMemory(ingredients.pdf, "cover file");
    QPDF cover;
    cover.emptyPDF();
    cover.setSuppressWarnings(true);
    try {
        // Only the pages travel (with their own annotations): the cover
        // file's document-level scripts, form and attachments stay behind.
        QPDFPageDocumentHelper pages(cover);
        for (auto& page : QPDFPageDocumentHelper(*source).getAllPages()) pages.addPage(page, false);
        chargeWork(static_cast<std::uint64_t>(cover.getObjectCount()) * kWorkPerObject);
        auto info = cover.makeIndirectObject(QPDFObjectHandle::newDictionary());
        info.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(displayName.toStdString()));
        info.replaceKey("/Producer", QPDFObjectHandle::newUnicodeString("Tressel"));
        cover.getTrailer().replaceKey("/Info", info);

        // The attachment is built inside out: the stream holds the bytes, the file specification
        // names the stream, and the document's embedded files list the specification under the
        // same name.
        auto stream = QPDFEFStreamObjectHelper::createEFStream(cover, sealed.toStdString());
        stream.setSubtype("application/octet-stream");
        auto spec = QPDFFileSpecObjectHelper::createFileSpec(cover, name.toStdString(), stream);
        spec.setDescription("Tressel encrypted file");
        QPDFEmbeddedFileDocumentHelper(cover).replaceEmbeddedFile(name.toStdString(), spec);
    } catch (const WorkLimitExceeded&) {
        throw;
    } catch (const std::exception& error) {
        throw HelperError("WRAPPER_FAILED", std::string("Could not compose the cover: ") + error.what());
    }
    // Kept outside the try block, so a failure to write keeps its own code instead of becoming
    // WRAPPER_FAILED.
    writePdf(cover, output, false);
    const int pageCount = static_cast<int>(cover.getAllPages().size());
    return Json{{"success", true},
                {"page_count", pageCount},
                {"ingredients_pages", ingredients.pageCount},
                {"searchable_text", ingredients.searchableText},
                {"warnings", ingredients.warnings}};
}

}  // namespace tressel::pdfhelper
