#pragma once

// The token bound: PDF syntax read as it comes, a piece at a time and holding
// none of it, refused at a token longer than the bound (a string, a name, a
// number or keyword). qpdf and the renderer hold a token whole as they read
// it; these readers see every token before they do.
#include <qpdf/Pipeline.hh>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace tressel::pdfhelper {

// A token over the bound, found in object syntax (not a std::exception: qpdf
// takes those, thrown from a pipeline, for damaged stream data).
struct LongToken {
    std::string what;  // "a string", "a name", ...
};

// Refuses the PDF `name` for `token` ("PDF_TOO_COMPLEX").
[[noreturn]] void refuseLongToken(const std::string& name, const LongToken& token);

// The run's work meter spent inside a pipeline.
struct WorkSpentInPipeline {};

// Reads PDF object syntax and stops at a token longer than the bound.
// Linear: each byte is looked at once (twice while a stream's /Length is
// being checked, see Reading::File).
class TokenBound {
public:
    enum class Reading {
        // A file from its start: stream data is passed over (streams are read
        // in pieces, never as one token). A stream whose dictionary gives its
        // /Length directly is passed over by that length when "endstream"
        // (after white space) stands where it ends, as qpdf reads it; else up
        // to the first "endstream" in its data, where qpdf looks for the end
        // of a stream whose length does not hold. Until the length is
        // checked, both readings go on side by side.
        File,
        // One object of a file: reading ends at its "endobj" or "stream".
        OneObject,
        // One object of an object stream: reading ends once its value is
        // complete and the two tokens after it (qpdf looks ahead for a
        // reference's "0 R") are read.
        OneValue,
        // What qpdf's tokenizer reads: every byte is syntax.
        Syntax,
    };

    explicit TokenBound(size_t bound, Reading reading = Reading::File) : bound_(bound), reading_(reading) {}

    bool done() const { return done_; }

    void feed(const char* data, size_t size);
    // The end of the input: a stream length still being checked did not
    // hold.
    void finish();

private:
    enum class State {
        // Syntax (kept before StreamData: feed() tells them apart by order).
        Normal,
        Comment,
        Literal,
        LiteralEscape,
        AfterLess,
        Hex,
        Word,
        StreamData,     // up to the first "endstream"
        StreamDataCR,   // a carriage return after "stream": a line feed may follow
        StreamLength,   // a direct /Length of data left to pass over
        StreamEndWhite, // white space after the data, then "endstream"
        StreamEnd,      // "endstream" being matched
        StreamEndAfter, // the byte after "endstream"
    };
    // Where a /Length in a dictionary stands: its name read, its integer
    // value read, and an integer after that (a reference if "R" follows).
    enum class LengthSeen { None, Name, Value, ValueThenInteger };

    void grow(const char* what);
    void ended();
    void step(unsigned char c);
    void wordEnded(unsigned char terminator);
    void otherToken();
    void confirmLength();
    const char* skipStreamData(const char* data, const char* end);
    // Passes over a stream's data by its direct length; answers where it
    // stopped: the end of the piece, or the byte where the length proved
    // right (state Normal) or wrong (the fallback takes over).
    const char* checkStreamLength(const char* data, const char* end);
    void lengthFailed();

    static constexpr size_t kKeep = 16;
    // A token of a file read from its start (Reading::File), charged to the
    // run's work meter as it is read.
    static constexpr std::uint64_t kWorkPerFileToken = 20;
    size_t bound_;
    Reading reading_;
    bool done_ = false;
    std::uint64_t tokens_ = 0;
    long long nesting_ = 0;  // two for each open array or dictionary
    bool valueDone_ = false;
    int tokensAfter_ = 0;
    State state_ = State::Normal;
    size_t length_ = 0;
    int depth_ = 0;
    std::string word_;
    size_t matched_ = 0;

    // A direct /Length of the dictionary being read.
    bool trustLength_ = true;
    LengthSeen lengthSeen_ = LengthSeen::None;
    long long lengthValue_ = 0;
    long long lengthNesting_ = 0;
    long long directLength_ = -1;
    long long directNesting_ = 0;
    // While a direct length is checked: the bytes of data still to pass
    // over, and the reading up to the first "endstream" that takes over
    // should the length not hold (with the refusal it met meanwhile).
    long long remaining_ = 0;
    std::shared_ptr<TokenBound> fallback_;
    std::shared_ptr<LongToken> fallbackRefused_;
    bool lengthHeld_ = false;
    bool lengthWrong_ = false;
};

// Object streams hold objects that qpdf parses only when they are first
// reached, each from where the stream's own table puts it (pairs of object
// number and offset at its start, the offsets counted from /First). Their
// syntax is read through the same bound as it decodes, before anything
// reaches them: the whole of it from its start, and each object again from
// its offset to the end of its value (an offset may fall inside another
// object's comment or string, where a reader from the start sees short
// tokens). The readings of the objects run side by side, so the stream is
// decoded once and never held.
class ObjectStreamBound : public Pipeline {
public:
    ObjectStreamBound(size_t bound, long long first, long long count);

    void write(unsigned char const* data, size_t len) override;
    void finish() override {}

private:
    void charge(size_t bytes);
    void readTable();
    void finishTable();
    void feedObjects(const char* data, size_t len, long long at);

    const size_t bound_;
    TokenBound whole_;
    const long long first_;
    const long long count_;
    long long position_ = 0;
    bool tableRead_ = false;
    std::string kept_;  // the stream from its start, until the table is read
    size_t parsed_ = 0;
    bool inComment_ = false;
    std::vector<long long> numbers_;
    std::vector<long long> offsets_;
    size_t next_ = 0;
    std::list<TokenBound> readings_;
};

}  // namespace tressel::pdfhelper
