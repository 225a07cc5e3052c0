/*
 * Builds small PDFs from numbered object bodies, makes image and LZW data to put in them, and
 * turns a finished PDF back into searchable text. rawPdf lays out the bytes and the
 * cross-reference table, and assemblePdf passes that text through qpdf, so its result is qpdf's
 * rewriting of the objects. pdfStream wraps data as a body for the object map.
 */
#include "tressel_pdf_test_objects.h"

#include <QBuffer>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

namespace tressel::test {

QByteArray assemblePdf(const std::map<int, std::string>& objects, const std::string& trailerExtra) {
    // From a file with a table of its own: qpdf 12 mends a file without one
    // by scanning it, and that scan drops an object numbered above a third
    // of the file's size (a small fixture's object 300).
    const QByteArray text = rawPdf(objects, true, trailerExtra);
    // qpdf reads from the memory of `text` without copying it, so `text` must live until the
    // writer is done.
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processMemoryFile("fixture", text.constData(), static_cast<size_t>(text.size()));
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    return QByteArray(reinterpret_cast<const char*>(buffer->getBuffer()), static_cast<qsizetype>(buffer->getSize()));
}

QByteArray rawPdf(const std::map<int, std::string>& objects, bool withRoot, const std::string& trailerExtra) {
    std::string text = "%PDF-1.7\n";
    // /Size is one more than the highest number: objects 1, 2 and 5 give 6, and 3 and 4 become
    // free entries.
    const int size = objects.empty() ? 1 : objects.rbegin()->first + 1;
    std::vector<size_t> offsets(static_cast<size_t>(size), 0);
    for (const auto& [number, body] : objects) {
        // The header line puts every object past offset 0, so a 0 left in the table marks an
        // unused number.
        offsets[static_cast<size_t>(number)] = text.size();
        text += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
    }
    const size_t xref = text.size();
    text += "xref\n0 " + std::to_string(size) + "\n0000000000 65535 f \n";
    for (int number = 1; number < size; ++number) {
        // A table entry is exactly 20 bytes, with the space before the line feed, and the last
        // byte here is for the terminating null.
        char line[21];
        std::snprintf(line, sizeof line, "%010zu %05d %c \n", offsets[static_cast<size_t>(number)],
                      offsets[static_cast<size_t>(number)] ? 0 : 65535, offsets[static_cast<size_t>(number)] ? 'n' : 'f');
        text += line;
    }
    text += "trailer\n<< " + std::string(withRoot ? "/Root 1 0 R " : "") + "/Size " + std::to_string(size) +
            (trailerExtra.empty() ? "" : " " + trailerExtra) + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return QByteArray::fromStdString(text);
}

std::string pdfStream(const std::string& dictionary, const std::string& content) {
    // /Length counts the content alone, not the line feed before endstream.
    return "<< " + dictionary + " /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
           "\nendstream";
}

std::string everyPdfObject(const QString& path) {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(QFile::encodeName(path).constData());
    std::string text = pdf.getTrailer().unparseResolved() + "\n";
    for (auto& object : pdf.getAllObjects()) {
        if (object.isStream()) {
            text += object.getDict().unparse();
            // This level decodes lossy filters too, so a JPEG stream appears as its pixels and not
            // as its file bytes.
            auto data = object.getStreamData(qpdf_dl_all);
            text.append(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
        } else {
            text += object.unparseResolved();
        }
        text += "\n";
    }
    return text;
}

std::string scanJpeg(int size, bool grey, unsigned seed, int quality) {
    QImage photo(size, size, grey ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
    QRandomGenerator noise(seed);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const int grain = int(noise.bounded(96));
            // The gradient stays below 200 and the grain reaches 95, so the sum can pass 255 and
            // is capped. The same seed gives the same grain.
            const int level = std::min(255, (x + y) * 200 / (2 * size) + grain);
            photo.setPixelColor(x, y, grey ? QColor(level, level, level)
                                           : QColor(std::min(255, x * 200 / size + grain),
                                                    std::min(255, y * 200 / size + grain), std::min(255, 128 + grain)));
        }
    }
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    EXPECT_TRUE(writer.write(photo));
    return jpeg.toStdString();
}

std::string lzwZeros(std::size_t total) {
    std::string out;
    std::uint64_t held = 0;
    int bits = 0;
    const auto put = [&](unsigned code, int width) {
        // Codes go out with the highest bit first. Fewer than 8 bits stay held between calls, so a
        // code of 12 bits always fits.
        held = (held << width) | code;
        bits += width;
        while (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((held >> bits) & 0xff);
        }
        held &= (std::uint64_t{1} << bits) - 1;
    };
    // The width of the next code, by the decoder's next free entry.
    const auto width = [](unsigned free) {
        // Codes widen one entry early, as EarlyChange 1 asks: with 510 as the next free entry a
        // code has 9 bits, with 511 it has 10.
        return free + 1 < 512 ? 9 : free + 1 < 1024 ? 10 : free + 1 < 2048 ? 11 : 12;
    };
    std::size_t left = total;
    unsigned free = 258;
    while (left > 0) {
        put(256, width(free));  // clear the table
        free = 258;
        // Each round writes runs of 1, 2, 3 and more zeros, up to 3443 (about 5.9 million bytes),
        // and stops at entry 3700, before the 4096 entries of 12-bit codes run out.
        for (std::size_t length = 1; left > 0 && free < 3700; ++length) {
            const std::size_t take = std::min(length, left);
            // A run of n zeros is entry 258 + n - 2, which the decoder creates just as it reads
            // that code. A total of 6 gives the codes 0, 258 and 259; a shorter last run names an
            // entry made earlier.
            put(take == 1 ? 0 : static_cast<unsigned>(258 + take - 2), width(free));
            // The decoder adds an entry after each code but the first.
            if (length > 1) ++free;
            left -= take;
        }
    }
    put(257, width(free));  // the end
    // Zero bits fill up the last byte.
    if (bits > 0) put(0, 8 - bits);
    return out;
}

}  // namespace tressel::test
