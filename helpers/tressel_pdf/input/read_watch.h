#pragma once

// The watch of what qpdf reads as syntax, wherever it reads it: a token over
// the bound is refused once qpdf has read no more than the bound of it.
#include "input/input_limits.h"
#include "input/token_bound.h"

#include <qpdf/InputSource.hh>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tressel::pdfhelper {

// Where qpdf takes a PDF to begin, and counts every offset of the file
// from: the first "%PDF-" that starts in the first 1024 bytes and is
// followed by a version (digits, a dot, a digit); 0 when there is none.
// `data` holds the file's start (its first 2 KiB at least, or all of it).
qpdf_offset_t pdfHeaderOffset(const char* data, size_t size);

// What qpdf reads of a PDF, watched as it reads it. qpdf's tokenizer reads
// through the source's own small buffer (InputSource::fastRead): when it
// has used up that buffer within one token it moves to the buffer's end
// and fills it again from there, and it moves elsewhere (to the end of its
// token, or to another place) in any other case. So a run of such refills,
// one right after another, is syntax qpdf read on end to end: it goes
// through the bound from where qpdf began to read it, and a token over the
// bound is refused once qpdf has read no more than the bound of it,
// whatever route led qpdf there (a cross-reference table or trailer in
// stream data, a /Prev or /XRefStm, a stream's /Length that ends inside
// its data, the scan of a damaged file for objects and trailers). A read
// into any other buffer (stream data, a search for a keyword) is not
// syntax. Once refused, every read is refused again.
//
// The tokenizer's buffer is found by its place inside this object, so qpdf
// must read this source itself: the inner source begins at the PDF's header
// (pdfHeaderOffset), and qpdf, finding the header at 0, reads it without a
// source of its own in between. proveTheWatch() checks that this holds for
// the qpdf the helper runs with.
class TokenWatchingSource : public InputSource {
public:
    TokenWatchingSource(std::shared_ptr<InputSource> inner, size_t bound);

    qpdf_offset_t findAndSkipNextEOL() override;
    const std::string& getName() const override { return inner_->getName(); }
    qpdf_offset_t tell() override { return inner_->tell(); }
    void seek(qpdf_offset_t offset, int whence) override;
    void rewind() override;
    void unreadCh(char ch) override;
    size_t read(char* buffer, size_t length) override;

    // For a refusal that a reader in between took for damage.
    void refuseIfRefused() const {
        if (refused_) throw *refused_;
    }

private:
    void moved();
    // Charges the run's work meter; a spent meter refuses this read and
    // every later one.
    void charge(std::uint64_t steps);

    // A line of the scan: about 0.15 µs of qpdf's work here.
    static constexpr std::uint64_t kWorkPerLine = 150;
    // A byte of one token that runs on past the tokenizer's buffer (a long
    // string, or comment lines one after another), each time qpdf reads it.
    static constexpr std::uint64_t kWorkPerTokenByte = 24;

    std::shared_ptr<InputSource> inner_;
    size_t bound_;
    bool blind_;  // the watch switched off, for the test of its proof
    std::vector<char> filled_;  // the last buffer filled for the tokenizer
    qpdf_offset_t filledAt_ = 0;
    qpdf_offset_t filledEnd_ = -1;
    qpdf_offset_t begin_ = 0;  // where the tokenizer began to read
    bool refillNext_ = false;
    std::optional<TokenBound> syntax_;
    std::optional<ReadRefused> refused_;
};

// qpdf's reads of `bytes` (their own, not copied: the caller keeps them),
// from the PDF's header on, through the watch with `bound`.
std::shared_ptr<TokenWatchingSource> watchedMemorySource(const char* bytes, size_t size,
                                                         const std::string& description, size_t bound);

// Before the helper opens any PDF (once a process): the qpdf it runs with
// is of the series it was built for, and the watch refuses a known token
// over its bound that only qpdf reads (a trailer inside stream data, behind
// bytes before the header). Otherwise the helper refuses to read PDFs
// ("INTERNAL_ERROR", naming qpdf's version) rather than read them unwatched.
void proveTheWatch();

}  // namespace tressel::pdfhelper
