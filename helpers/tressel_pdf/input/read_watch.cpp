#include "input/read_watch.h"

#include "command_line/helper_error.h"
#include "run/run_limits.h"

#include "foundation/refusal_lines.h"

#include <QtGlobal>

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/QPDF.hh>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdint>

#ifndef TRESSEL_QPDF_SERIES
#error "The build names the qpdf series the watch was made for (TRESSEL_QPDF_SERIES)"
#endif

namespace tressel::pdfhelper {

qpdf_offset_t pdfHeaderOffset(const char* data, size_t size) {
    // qpdf's own search over the same bytes, with its test of what follows.
    class Header : public InputSource::Finder {
    public:
        explicit Header(InputSource& source) : source_(source) {}
        bool check() override {
            at = source_.tell();
            const std::string line = source_.readLine(1024);
            const char* p = line.c_str() + 5;  // past "%PDF-"; the text ends with a NUL
            if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
            while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
            return p[0] == '.' && std::isdigit(static_cast<unsigned char>(p[1]));
        }
        qpdf_offset_t at = 0;

    private:
        InputSource& source_;
    };
    Buffer buffer(reinterpret_cast<unsigned char*>(const_cast<char*>(data)), size);
    BufferInputSource source("header", &buffer);
    Header header(source);
    return source.findFirst("%PDF-", 0, 1024, header) ? header.at : 0;
}

TokenWatchingSource::TokenWatchingSource(std::shared_ptr<InputSource> inner, size_t bound)
    : inner_(std::move(inner)), bound_(bound), blind_(qEnvironmentVariableIsSet("TRESSEL_PDF_TEST_BLIND_WATCH")) {}

void TokenWatchingSource::charge(std::uint64_t steps) {
    if (WorkMeter* meter = WorkMeter::current(); meter != nullptr && !meter->tryCharge(steps)) {
        try {
            meter->refuse();
        } catch (const WorkLimitExceeded& spent) {
            refused_ = ReadRefused{spent.what()};
        }
        throw *refused_;
    }
}

// qpdf asks for the next line at every line of a damaged file it scans for
// objects and trailers, and reads a token or two there: a step of the run's
// work each.
qpdf_offset_t TokenWatchingSource::findAndSkipNextEOL() {
    if (refused_) throw *refused_;
    charge(kWorkPerLine);
    const qpdf_offset_t result = inner_->findAndSkipNextEOL();
    moved();
    return result;
}

void TokenWatchingSource::seek(qpdf_offset_t offset, int whence) {
    inner_->seek(offset, whence);
    // Perhaps the refill of a token that goes on (decided at the next read),
    // else the end of a token or a move elsewhere.
    if (whence == SEEK_SET && offset == filledEnd_) {
        refillNext_ = true;
        return;
    }
    moved();
}

void TokenWatchingSource::rewind() {
    inner_->rewind();
    moved();
}

void TokenWatchingSource::unreadCh(char ch) {
    inner_->unreadCh(ch);
    moved();
}

size_t TokenWatchingSource::read(char* buffer, size_t length) {
    if (refused_) throw *refused_;
    const qpdf_offset_t at = inner_->tell();
    const bool refill = refillNext_ && at == filledEnd_;
    const size_t got = inner_->read(buffer, length);
    setLastOffset(inner_->getLastOffset());
    const auto self = reinterpret_cast<std::uintptr_t>(this);
    const auto into = reinterpret_cast<std::uintptr_t>(buffer);
    if (blind_ || into < self || into >= self + sizeof(*this)) {
        moved();
        return got;
    }
    if (refill) {
        // qpdf read the last buffer to its end in one token: from where it
        // began (the start of that buffer, or inside it) to here.
        if (!syntax_) syntax_.emplace(bound_, TokenBound::Reading::Syntax);
        const qpdf_offset_t from = std::clamp(begin_, filledAt_, filledEnd_);
        // What one token ran over is the tokenizer's work, whatever it
        // reads as (a comment runs on over every comment line after it: the
        // scan of a damaged file reads it again from each line's start).
        charge(static_cast<std::uint64_t>(filledEnd_ - from) * kWorkPerTokenByte);
        try {
            syntax_->feed(filled_.data() + (from - filledAt_), static_cast<size_t>(filledEnd_ - from));
        } catch (const LongToken& token) {
            refused_ = ReadRefused{"The PDF " + inner_->getName() + " holds " + token.what + " longer than " +
                                   readableSize(static_cast<qint64>(bound_)).toStdString()};
            throw *refused_;
        }
    } else {
        syntax_.reset();
        begin_ = at;
    }
    refillNext_ = false;
    filledAt_ = at;
    filledEnd_ = at + static_cast<qpdf_offset_t>(got);
    filled_.assign(buffer, buffer + got);
    return got;
}

// qpdf moved, or read, elsewhere than its tokenizer's buffer: what it reads
// next through that buffer begins here.
void TokenWatchingSource::moved() {
    syntax_.reset();
    refillNext_ = false;
    begin_ = inner_->tell();
}

std::shared_ptr<TokenWatchingSource> watchedMemorySource(const char* bytes, size_t size,
                                                         const std::string& description, size_t bound) {
    const auto header = static_cast<size_t>(pdfHeaderOffset(bytes, size));
    unsigned char* data = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes)) + header;
    auto memory = std::make_shared<BufferInputSource>(description, new Buffer(data, size - header), true);
    return std::make_shared<TokenWatchingSource>(memory, bound);
}

namespace {

// A PDF whose only cross-reference table and trailer stand inside a
// stream's data, behind bytes before the header; its trailer holds a
// string of `length` bytes.
std::string hiddenTrailer(size_t length) {
    const std::string junk = "not a PDF yet, 23 bytes";
    std::string pdf = "%PDF-1.7\n";
    const size_t catalog = pdf.size();
    pdf += "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
    const size_t pages = pdf.size();
    pdf += "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n";
    char rows[64];
    std::snprintf(rows, sizeof rows, "%010zu 00000 n \n%010zu 00000 n \n", catalog, pages);
    const std::string data = "xref\n0 3\n0000000000 65535 f \n" + std::string(rows) +
                             "trailer\n<< /Size 3 /Root 1 0 R /Note (" + std::string(length, 'a') + ") >>\n";
    pdf += "3 0 obj\n<< /Length " + std::to_string(data.size()) + " >>\nstream\n";
    const size_t inside = pdf.size();
    pdf += data + "\nendstream\nendobj\nstartxref\n" + std::to_string(inside) + "\n%%EOF\n";
    return junk + pdf;
}

bool watchRefuses(const std::string& bytes, size_t bound) {
    auto source = watchedMemorySource(bytes.data(), bytes.size(), "the watch's proof", bound);
    try {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        pdf.processInputSource(source);
        pdf.getRoot();
        source->refuseIfRefused();
    } catch (const ReadRefused&) {
        return true;
    } catch (const std::exception&) {
        return false;
    }
    return false;
}

}  // namespace

void proveTheWatch() {
    static const bool proven = [] {
        const std::string version = QPDF::QPDFVersion();
        // TRESSEL_QPDF_SERIES: the series proven, ", " between them.
        const std::string seriesList = TRESSEL_QPDF_SERIES;
        bool provenSeries = false;
        for (size_t at = 0; at <= seriesList.size();) {
            const size_t end = std::min(seriesList.find(", ", at), seriesList.size());
            const std::string series = seriesList.substr(at, end - at);
            provenSeries = provenSeries || version == series || version.rfind(series + ".", 0) == 0;
            at = end + 2;
        }
        // The token over the bound is refused, and the same file with one
        // within it opens: the refusal is the watch's.
        return provenSeries && watchRefuses(hiddenTrailer(1000), 256) && !watchRefuses(hiddenTrailer(100), 256);
    }();
    if (!proven) {
        throw HelperError("INTERNAL_ERROR", "The PDF helper cannot watch what qpdf " + QPDF::QPDFVersion() +
                                                " reads (it was built for the qpdf series " TRESSEL_QPDF_SERIES
                                                "), so it opens no PDF");
    }
}

}  // namespace tressel::pdfhelper
