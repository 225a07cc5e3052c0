/*
 * Builds a one-page PDF that carries a sealed file as an attachment, and finds such a file again
 * among the attachments of a PDF. Building runs top to bottom: buildCover moves a cursor down the
 * page while CoverPainter gathers drawing operators and link rectangles, and when the drawing is
 * done these become the page's content stream and annotations. Reading goes the other way: the
 * bytes are parsed, the embedded-file tree is walked, and the first attachment that starts with
 * the sealed magic is returned or hashed. The coroutine methods hand this same synchronous work to
 * pdfwork and await its outcome. No state outlives a call, since each one makes its own QPDF
 * object.
 */
#include "pdf/wrapper_pdf.h"

#include "foundation/log_service.h"
#include "pdf/pdf_file_helpers.h"
#include "pdf/pdf_worker.h"

#include <QCryptographicHash>
#include <QImage>
#include <QUrl>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFEFStreamObjectHelper.hh>
#include <qpdf/QPDFEmbeddedFileDocumentHelper.hh>
#include <qpdf/QPDFFileSpecObjectHelper.hh>
#include <qpdf/QPDFNameTreeObjectHelper.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#ifndef TRESSEL_COVER_OPENER_URL
// A build may define these four itself. The value has to be a quoted string literal, because
// fromBuild hands it to QStringLiteral, which does not take a variable.
#define TRESSEL_COVER_OPENER_URL "https://open.tressel.app"
#endif
#ifndef TRESSEL_COVER_DOWNLOAD_URL
#define TRESSEL_COVER_DOWNLOAD_URL "https://tressel.app/download"
#endif
#ifndef TRESSEL_COVER_WEBSITE_URL
#define TRESSEL_COVER_WEBSITE_URL "https://tressel.app"
#endif
#ifndef TRESSEL_COVER_CONTACT_EMAIL
#define TRESSEL_COVER_CONTACT_EMAIL "support@tressel.app"
#endif

namespace tressel {

CoverLinks CoverLinks::fromBuild() {
    // The fields are filled by position, so this order has to follow the struct's declaration. All
    // four are QString, so a swap would still compile and send a link to the wrong place.
    return CoverLinks{QStringLiteral(TRESSEL_COVER_OPENER_URL), QStringLiteral(TRESSEL_COVER_DOWNLOAD_URL),
                      QStringLiteral(TRESSEL_COVER_WEBSITE_URL), QStringLiteral(TRESSEL_COVER_CONTACT_EMAIL)};
}

namespace {

// A4 portrait with 2 cm margins on every side, in points.
constexpr double kPageWidth = 595.2756;
constexpr double kPageHeight = 841.8898;
constexpr double kMargin = 56.6929;
// 595.2756 less two margins of 56.6929 leaves 481.8898 pt. The text box then loses 56 pt on either
// side, which gives a kBoxWidth of 369.8898 pt. kBoxX counts from the margin, not from the page
// edge, so text starts 112.6929 pt from the left of the page.
constexpr double kDrawableWidth = kPageWidth - 2 * kMargin;
constexpr double kBoxX = 56.0;
constexpr double kBoxWidth = kDrawableWidth - 112.0;

// Helvetica font box: ascender and descender per unit of font size.
constexpr double kAscent = 0.931;
// Together with kAscent this sets the line height at 1.156 times the font size: 13.872 pt for 12
// pt text, 25.432 pt for 22 pt.
constexpr double kDescent = 0.225;

// Picks both the width table in textWidth and the font resource in run: Regular is F1 and Bold is
// F2, the keys buildCover registers.
enum class Face { Regular, Bold };

// Components run from 0 to 255. CoverPainter::run divides them by 255 for the PDF's 0 to 1 scale,
// so 44 becomes 0.173.
struct Rgb {
    int r, g, b;
};
constexpr Rgb kTextColour{44, 62, 80};
constexpr Rgb kAccentColour{181, 113, 30};

// Advance widths (1/1000 em) of the printable ASCII characters 32..126 in the
// standard Helvetica faces, as WinAnsiEncoding lays them out.
constexpr std::array<short, 95> kHelvetica = {
    278, 278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278, 556, 556, 556,
    556, 556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556, 1015, 667, 667, 722, 722, 667,
    611, 778, 722, 278, 500, 667, 556, 833, 722, 778, 667, 778, 722, 667, 611, 722, 667, 944, 667,
    667, 611, 278, 278, 278, 469, 556, 333, 556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500,
    222, 833, 556, 556, 556, 556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584};
// Indexed like the regular table, by byte value less 32: 'A' is 65, entry 33, which is 722 here
// and 667 in the regular face.
constexpr std::array<short, 95> kHelveticaBold = {
    278, 333, 474, 556, 556, 889, 722, 238, 333, 333, 389, 584, 278, 333, 278, 278, 556, 556, 556,
    556, 556, 556, 556, 556, 556, 556, 333, 333, 584, 584, 584, 611, 975, 722, 722, 722, 722, 667,
    611, 778, 722, 278, 556, 722, 611, 833, 722, 778, 667, 778, 722, 667, 611, 722, 667, 944, 667,
    667, 611, 333, 278, 333, 584, 556, 333, 556, 611, 556, 611, 556, 333, 611, 611, 278, 278, 556,
    278, 889, 611, 611, 611, 611, 389, 556, 333, 611, 556, 778, 556, 556, 500, 389, 280, 389, 584};

// The text as WinAnsiEncoding bytes; characters it cannot hold become '?'.
std::string winAnsi(const QString& text) {
    std::string out;
    out.reserve(text.size());
    // The loop goes by UTF-16 unit, so a character stored as a surrogate pair comes out as two
    // question marks.
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // In these two ranges the Unicode value and the WinAnsi byte are the same. Control
        // characters, tabs and line breaks fall outside them and end up as '?'.
        if ((u >= 0x20 && u < 0x7F) || (u >= 0xA0 && u <= 0xFF)) {
            out.push_back(static_cast<char>(u));
            continue;
        }
        // Typographic quotes, the bullet and the dashes have WinAnsi bytes between 0x80 and 0x9F
        // that differ from their Unicode values, so they are mapped one by one.
        switch (u) {
        case 0x2018: out.push_back('\x91'); break;
        case 0x2019: out.push_back('\x92'); break;
        case 0x201C: out.push_back('\x93'); break;
        case 0x201D: out.push_back('\x94'); break;
        case 0x2022: out.push_back('\x95'); break;
        case 0x2013: out.push_back('\x96'); break;
        case 0x2014: out.push_back('\x97'); break;
        default: out.push_back('?'); break;
        }
    }
    return out;
}

// Measures the encoded bytes, not the QString, so a replaced character counts with the width of
// the '?' that is drawn. Example: "To" in the regular face at 12 pt is (611 + 556) * 12 / 1000 =
// 14.004 pt. There is no kerning, and run asks for none.
double textWidth(const QString& text, Face face, double size) {
    const auto& widths = face == Face::Bold ? kHelveticaBold : kHelvetica;
    double units = 0;
    for (const unsigned char b : winAnsi(text)) {
        // Bytes above 126, such as accented letters and curly quotes, have no table entry and
        // count as 556, so their width is an estimate.
        units += (b >= 32 && b <= 126) ? widths[b - 32] : 556;
    }
    return units * size / 1000.0;
}

// Wraps the bytes as a PDF string in parentheses. An unescaped parenthesis or backslash could end
// the string early or change its meaning, so a(b) is written as (a\(b\)). Other bytes pass
// unchanged; line breaks need no care here because winAnsi has already replaced them.
std::string pdfLiteral(const std::string& bytes) {
    std::string out = "(";
    for (const char c : bytes) {
        if (c == '(' || c == ')' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back(')');
    return out;
}

// Fixed notation matters because PDF numbers have no exponent form, and QString::number writes a
// point as the decimal mark whatever the locale.
std::string num(double v) { return QString::number(v, 'f', 3).toStdString(); }

// Writes the page's content stream and collects its link annotations.
// Positions are measured from the top-left corner of the drawable area.
class CoverPainter {
public:
    // Wraps the text to boxWidth and draws lines from the top until the next one would leave the
    // box; the remaining lines are dropped without notice. At 12 pt a box 24 pt high holds one
    // line, since two need 27.744 pt, and a box 200 pt high holds fourteen.
    void text(const QString& text, Face face, double size, Rgb colour, double x, double top,
              double boxWidth, double boxHeight) {
        const double lineHeight = (kAscent + kDescent) * size;
        double lineTop = top;
        for (const QString& line : wrapLines(text, face, size, boxWidth)) {
            // The 0.01 pt absorbs rounding, so a box exactly a whole number of lines high keeps
            // its last line.
            if (lineTop + lineHeight > top + boxHeight + 0.01) {
                break;
            }
            // run expects the baseline, not the top of the line: at 12 pt the baseline lies 11.172
            // pt below lineTop.
            run(line, face, size, colour, x, lineTop + kAscent * size);
            lineTop += lineHeight;
        }
    }

    // One line of text with a link annotation over it.
    void link(const QString& shown, const QString& target, double x, double top) {
        // The text is neither wrapped nor cut to the box, so the shown string has to fit on one
        // line. The size is fixed here because the rectangle below is worked out from it.
        constexpr double size = 12;
        const double baseline = top + kAscent * size;
        run(shown, Face::Bold, size, kAccentColour, x, baseline);
        // run adds the margin to x by itself, but the annotation rectangle is in page coordinates,
        // so the margin is added here as well.
        const double left = kMargin + x;
        const double right = left + textWidth(shown, Face::Bold, size);
        // PDF pages measure upwards from the bottom edge, so a distance from the top is subtracted
        // from the page height and margin. The bottom edge sits a descender below the baseline,
        // which makes the clickable area one line high, 13.872 pt.
        const double bottom = kPageHeight - kMargin - baseline - kDescent * size;
        const double upper = kPageHeight - kMargin - top;
        links_.push_back(Link{target, left, bottom, right, upper});
    }

    // Places an image by stretching its unit square to width by height with the matrix. The PDF
    // origin is the lower-left corner, hence the extra subtraction of height. The q and Q pair
    // restores the matrix; without it, whatever is drawn afterwards would be scaled too. The name
    // has to be a key of the page's /XObject resources.
    void image(const std::string& name, double x, double top, double width, double height) {
        content_ += "q " + num(width) + " 0 0 " + num(height) + " " + num(kMargin + x) + " " +
                    num(kPageHeight - kMargin - top - height) + " cm /" + name + " Do Q\n";
    }

    // The corners are in page coordinates, lower-left first and then upper-right, the order in
    // which buildCover passes them to the annotation's rectangle.
    struct Link {
        QString target;
        double x1, y1, x2, y2;
    };

    const std::string& content() const { return content_; }
    const std::vector<Link>& links() const { return links_; }

private:
    // Draws one line as a complete text object that sets its own font and colour, so no call
    // depends on what was drawn before it. BT resets the text position, which lets Td take page
    // coordinates directly.
    void run(const QString& line, Face face, double size, Rgb colour, double x, double baseline) {
        content_ += "BT /" + std::string(face == Face::Bold ? "F2" : "F1") + " " + num(size) + " Tf " +
                    num(colour.r / 255.0) + " " + num(colour.g / 255.0) + " " + num(colour.b / 255.0) +
                    " rg " + num(kMargin + x) + " " + num(kPageHeight - kMargin - baseline) + " Td " +
                    pdfLiteral(winAnsi(line)) + " Tj ET\n";
    }

    // Fills lines greedily, word by word. Runs of spaces collapse to one, and empty text gives no
    // lines. A word wider than the box is not split: it gets a line of its own and sticks out.
    static QStringList wrapLines(const QString& text, Face face, double size, double width) {
        QStringList lines;
        QString current;
        for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            const QString candidate = current.isEmpty() ? word : current + QLatin1Char(' ') + word;
            // Without the emptiness test, a first word that is too wide would put an empty line
            // before itself.
            if (!current.isEmpty() && textWidth(candidate, face, size) > width) {
                lines << current;
                current = word;
            } else {
                current = candidate;
            }
        }
        if (!current.isEmpty()) {
            lines << current;
        }
        return lines;
    }

    std::string content_;
    std::vector<Link> links_;
};

QString shownAddress(const QString& address) {
    const QUrl url(address);
    if (url.scheme().isEmpty()) {
        return address;
    }
    QString shown = address.mid(url.scheme().size() + 1);
    while (shown.startsWith(QLatin1Char('/'))) {
        shown.remove(0, 1);
    }
    return shown;
}

// Draws a label with an optional bold word in it, puts the link under it and moves y on to the
// next block. The label is drawn in up to three separate pieces that do not wrap as one text, so
// it has to be short enough for a single line.
void linkBlock(CoverPainter& painter, double& y, const QString& label, const QString& emphasis,
               const QString& shown, const QString& target, double advance) {
    constexpr double size = 12;
    // An empty emphasis would be found at position 0, so it is turned into -1 here. An emphasis
    // that the label does not contain takes the same path and leaves the label plain.
    const qsizetype at = emphasis.isEmpty() ? -1 : label.indexOf(emphasis);
    if (at < 0) {
        painter.text(label, Face::Regular, size, kTextColour, kBoxX, y, kBoxWidth, 24);
    } else {
        const QString before = label.left(at).trimmed();
        const QString after = label.mid(at + emphasis.size()).trimmed();
        const double beforeWidth = before.isEmpty() ? 0 : textWidth(before, Face::Regular, size);
        // Trimming removed the spaces around the bold word, and 4 pt stands in for each; a real
        // space at 12 pt would be 3.336 pt. A label that opens with the bold word gets no gap
        // before it.
        const double wordX = kBoxX + beforeWidth + (before.isEmpty() ? 0 : 4);
        const double afterX = wordX + textWidth(emphasis, Face::Bold, size) + 4;
        if (!before.isEmpty()) {
            painter.text(before, Face::Regular, size, kTextColour, kBoxX, y, kBoxWidth, 24);
        }
        painter.text(emphasis, Face::Bold, size, kTextColour, wordX, y, kBoxWidth, 24);
        if (!after.isEmpty()) {
            painter.text(after, Face::Regular, size, kTextColour, afterX, y, kBoxWidth, 24);
        }
    }
    // A 12 pt line is 13.872 pt high, so a step of 17 leaves about 3 pt between the label and its
    // link.
    y += 17;
    painter.link(shown, target, kBoxX, y);
    y += advance;
}

// The explicit length keeps zero bytes, which a sealed file may contain; building the string from
// the pointer alone would stop at the first one.
std::string toStd(const QByteArray& bytes) { return std::string(bytes.constData(), size_t(bytes.size())); }

// An image XObject (with a soft mask where the image has transparency).
QPDFObjectHandle imageXObject(QPDF& pdf, const QImage& source) {
    // This format fixes the byte order at red, green, blue, alpha on any processor and holds
    // colours that are not premultiplied, so the first three bytes can be copied as they are.
    const QImage image = source.convertToFormat(QImage::Format_RGBA8888);
    const int w = image.width();
    const int h = image.height();
    std::string rgb;
    std::string alpha;
    // The product is formed in size_t because it can pass the range of int: 30,000 by 30,000
    // pixels need 2.7 billion colour bytes.
    rgb.reserve(size_t(w) * size_t(h) * 3);
    alpha.reserve(size_t(w) * size_t(h));
    bool translucent = false;
    for (int row = 0; row < h; ++row) {
        // Each row is fetched by its own scan line, since an image's rows need not follow one
        // another without padding.
        const uchar* px = image.constScanLine(row);
        for (int col = 0; col < w; ++col, px += 4) {
            rgb.append(reinterpret_cast<const char*>(px), 3);
            alpha.push_back(static_cast<char>(px[3]));
            translucent = translucent || px[3] != 0xFF;
        }
    }
    // Both streams share these dimensions, so their lengths have to match them: three bytes a
    // pixel for DeviceRGB and one for DeviceGray. A 2 by 1 image has 6 colour bytes and 2 mask
    // bytes.
    auto dict = [&](const char* colourSpace) {
        return QPDFObjectHandle::parse("<< /Type /XObject /Subtype /Image /Width " + std::to_string(w) +
                                       " /Height " + std::to_string(h) + " /ColorSpace /" + colourSpace +
                                       " /BitsPerComponent 8 >>");
    };
    QPDFObjectHandle xobject = QPDFObjectHandle::newStream(&pdf, rgb);
    xobject.replaceDict(dict("DeviceRGB"));
    // An opaque image gets no mask. The key is set after replaceDict, which swaps the whole
    // dictionary and would discard it.
    if (translucent) {
        QPDFObjectHandle mask = QPDFObjectHandle::newStream(&pdf, alpha);
        mask.replaceDict(dict("DeviceGray"));
        xobject.getDict().replaceKey("/SMask", mask);
    }
    return xobject;
}

// Walks the embedded-file name tree and returns the first attachment that starts with the sealed
// magic; other attachments are passed over. Only decoding is guarded here: an error raised while
// walking the tree leaves this function and is dealt with by
// extractEmbeddedVoviAttachmentFromBytes.
std::optional<WrapperVoviAttachment> findSealedAttachment(QPDF& pdf) {
    QPDFObjectHandle names = pdf.getRoot().getKey("/Names");
    if (!names.isDictionary()) {
        return std::nullopt;
    }
    QPDFObjectHandle tree = names.getKey("/EmbeddedFiles");
    if (!tree.isDictionary()) {
        return std::nullopt;
    }
    QPDFNameTreeObjectHelper files(tree, pdf);
    for (auto& [key, spec] : files) {
        if (!spec.isDictionary()) {
            continue;
        }
        QPDFFileSpecObjectHelper fileSpec(spec);
        QPDFObjectHandle stream = fileSpec.getEmbeddedFileStream();
        if (!stream.isStream()) {
            continue;
        }
        QByteArray data;
        // The guard covers a single attachment, so one that is damaged or too large does not hide
        // a sealed file further along the tree.
        try {
            data = boundedStreamData(stream, WrapperPdf::kMaxDecodedAttachmentBytes);
        } catch (const std::exception& error) {
            log().w(QStringLiteral("WrapperPdf: skipping an attachment that cannot be decoded: ") +
                    QString::fromUtf8(error.what()));
            continue;
        }
        if (data.size() < 4 || !data.startsWith("TRVK")) {
            continue;
        }
        return WrapperVoviAttachment{std::move(data), QString::fromStdString(fileSpec.getFilename())};
    }
    return std::nullopt;
}

}  // namespace

// Lays the page out first and assembles the PDF objects afterwards, because the content stream and
// the link annotations are complete only when the last block has been drawn. The sealed bytes go
// in unchanged as the attachment.
QByteArray WrapperPdf::buildCover(const QByteArray& sealed, const QString& attachmentName,
                                  const QString& logoPath, const CoverLinks& links) {
    QPDF pdf;
    pdf.emptyPDF();

    QPDFObjectHandle fonts = QPDFObjectHandle::newDictionary();
    // Helvetica is one of the standard PDF fonts, so no font file is embedded. The encoding has to
    // stay WinAnsi, as winAnsi produces those byte values.
    fonts.replaceKey("/F1", pdf.makeIndirectObject(QPDFObjectHandle::parse(
                                "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")));
    fonts.replaceKey("/F2", pdf.makeIndirectObject(QPDFObjectHandle::parse(
                                "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>")));
    QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
    resources.replaceKey("/Font", fonts);

    CoverPainter painter;
    // The cursor counts down from the top margin, and each block adds its own advance to it.
    double y = 48;

    const QImage logo(logoPath);
    // An image that cannot be read is null, and the width test keeps the division below from
    // dividing by zero.
    if (!logo.isNull() && logo.width() > 0) {
        const double width = 58;
        // Keeps the logo's proportions at a width of 58 pt. A 100 by 120 pixel logo is 69.6 pt
        // high and moves y from 48 to 135.6.
        const double height = width * logo.height() / logo.width();
        QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
        xobjects.replaceKey("/Logo", imageXObject(pdf, logo));
        resources.replaceKey("/XObject", xobjects);
        painter.image("Logo", kBoxX, y, width, height);
        y += height + 18;
    } else {
        painter.text(QStringLiteral("Tressel"), Face::Bold, 22, kAccentColour, kBoxX, y, kBoxWidth, 40);
        y += 44;
    }

    // The advance is a fixed distance, not the measured height of the text, so a longer text may
    // need a larger one. The 12 pt sentence about protection wraps to two lines, 27.744 pt, and
    // its advance of 46 leaves about 18 pt below it.
    auto paragraph = [&](const char* text, Face face, double size, double advance) {
        painter.text(QString::fromUtf8(text), face, size, kTextColour, kBoxX, y, kBoxWidth, 200);
        y += advance;
    };
    paragraph("This is a secure file", Face::Bold, 22, 36);
    paragraph("This file is protected by Tressel. The document's creator determines who can see its contents",
              Face::Regular, 12, 46);
    paragraph("To open it:", Face::Bold, 13, 26);
    linkBlock(painter, y, QStringLiteral("The easiest way is in your browser:"), QStringLiteral("easiest"),
              shownAddress(links.browserOpener), links.browserOpener, 26);
    paragraph("Navigate there and select or drag this file from the web page.", Face::Regular, 12, 34);
    linkBlock(painter, y, QStringLiteral("The best way is downloading our app:"), QStringLiteral("best"),
              shownAddress(links.downloadPage), links.downloadPage, 26);
    paragraph("Log into the app and select or drag this file into it.", Face::Regular, 12, 30);
    linkBlock(painter, y, QStringLiteral("To learn more about Tressel, visit us at"), QString(),
              shownAddress(links.webSite), links.webSite, 24);
    // The address is shown bare, while the target gets the mailto: prefix that a URI action needs
    // to open a mail program.
    linkBlock(painter, y, QStringLiteral("or email us at"), QString(), links.contactEmail,
              QStringLiteral("mailto:") + links.contactEmail, 24);
    paragraph("Sign up and protect your own files today!", Face::Regular, 12, 0);

    QPDFObjectHandle annotations = QPDFObjectHandle::newArray();
    for (const auto& link : painter.links()) {
        QPDFObjectHandle action = QPDFObjectHandle::parse("<< /Type /Action /S /URI >>");
        // The target is set as a string object, not pasted into the parsed text, so qpdf escapes
        // parentheses or backslashes in it.
        action.replaceKey("/URI", QPDFObjectHandle::newString(link.target.toStdString()));
        // A zero border width suppresses the frame that viewers otherwise draw around a link.
        QPDFObjectHandle annotation = QPDFObjectHandle::parse("<< /Type /Annot /Subtype /Link /Border [0 0 0] >>");
        annotation.replaceKey("/Rect", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(
                                           link.x1, link.y1, link.x2, link.y2)));
        annotation.replaceKey("/A", action);
        annotations.appendItem(pdf.makeIndirectObject(annotation));
    }

    QPDFObjectHandle page = QPDFObjectHandle::parse("<< /Type /Page >>");
    page.replaceKey("/MediaBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(0, 0, kPageWidth, kPageHeight)));
    page.replaceKey("/Resources", resources);
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, painter.content()));
    page.replaceKey("/Annots", annotations);
    QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);

    QPDFEFStreamObjectHelper file = QPDFEFStreamObjectHelper::createEFStream(pdf, toStd(sealed));
    file.setSubtype("application/octet-stream");
    // The same name is the key in the name tree and the file name in the specification; the latter
    // is what findSealedAttachment reports when the cover is read back.
    const std::string name = attachmentName.toStdString();
    QPDFFileSpecObjectHelper spec = QPDFFileSpecObjectHelper::createFileSpec(pdf, name, file);
    spec.setDescription(kAttachmentDescription);
    QPDFEmbeddedFileDocumentHelper(pdf).replaceEmbeddedFile(name, spec);

    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.write();
    std::shared_ptr<Buffer> out = writer.getBufferSharedPointer();
    // Copies the result, because the writer's buffer is released with the shared pointer when the
    // function returns.
    return QByteArray(reinterpret_cast<const char*>(out->getBuffer()), qsizetype(out->getSize()));
}

QCoro::Task<QByteArray> WrapperPdf::wrap(QByteArray sealed, QString attachmentName) {
    // The lambda holds its own copies of both arguments. The logo and the links take buildCover's
    // defaults, which are evaluated inside the lambda.
    auto future = pdfwork::start([sealed, attachmentName]() { return buildCover(sealed, attachmentName); });
    auto outcome = co_await future;
    co_return pdfwork::take(std::move(outcome));
}

std::optional<WrapperVoviAttachment> WrapperPdf::extractEmbeddedVoviAttachmentFromBytes(const QByteArray& bytes,
                                                                                      bool throwOnParseError) {
    try {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        // qpdf reads from this memory without copying it, so the bytes have to outlive the QPDF
        // object, as they do within this call. The first argument is a label for messages, not a
        // path.
        pdf.processMemoryFile("cover.pdf", bytes.constData(), size_t(bytes.size()));
        // The search stays inside the try block, so damage that shows up only while the
        // attachments are walked is handled like a parse failure.
        return findSealedAttachment(pdf);
    } catch (const std::exception& error) {
        if (throwOnParseError) {
            throw;
        }
        log().w(QStringLiteral("WrapperPdf: could not read PDF attachments: ") + QString::fromUtf8(error.what()));
        return std::nullopt;
    }
}

std::optional<QString> WrapperPdf::embeddedVoviChecksumFromBytes(const QByteArray& bytes) {
    // Parse failures are not passed on here, so an unreadable PDF and one without a sealed file
    // both give nothing. The hash covers the attachment's decoded bytes, not the PDF around it.
    const auto attachment = extractEmbeddedVoviAttachmentFromBytes(bytes);
    if (!attachment) {
        return std::nullopt;
    }
    return QString::fromLatin1(QCryptographicHash::hash(attachment->bytes, QCryptographicHash::Sha256).toHex());
}

QCoro::Task<std::optional<QString>> WrapperPdf::embeddedVoviChecksumInBackground(QByteArray bytes) {
    auto future = pdfwork::start([bytes]() { return embeddedVoviChecksumFromBytes(bytes); });
    auto outcome = co_await future;
    co_return pdfwork::take(std::move(outcome));
}

QCoro::Task<std::optional<WrapperVoviAttachment>> WrapperPdf::extractEmbeddedVoviAttachmentInBackground(
    QByteArray bytes) {
    // Passing true lets the caller tell a PDF that cannot be read, which throws, from one that has
    // no sealed attachment, which gives nothing.
    auto future = pdfwork::start([bytes]() { return extractEmbeddedVoviAttachmentFromBytes(bytes, true); });
    auto outcome = co_await future;
    co_return pdfwork::take(std::move(outcome));
}

}  // namespace tressel
