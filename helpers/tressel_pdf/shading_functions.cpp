/*
 * Estimates what evaluating a shading's functions costs, as a count of operations. The walk in
 * `operationsOf` goes through nested arrays and stitched functions with its own stack instead of
 * recursion, and adds a weight for each function it meets. For a calculator program that weight is
 * its word count, which `wordsOf` gets by decoding the stream into a `WordCounter` and keeps in
 * `words_` for later calls. Both the walk and the decoding charge the run's work meter as they go.
 */
#include "shading_functions.h"

#include "content_stops.h"

#include "pdf/pdf_characters.h"

#include <qpdf/Pipeline.hh>

#include <algorithm>
#include <exception>
#include <set>
#include <vector>

namespace tressel::pdfhelper::contentcheck {
namespace {

// Counts the words of a PostScript calculator function as it decodes (its
// operands and operators, braces included).
class WordCounter : public Pipeline {
public:
    // It has no next pipeline: the decoded bytes are counted and dropped.
    WordCounter() : Pipeline("function words", nullptr) {}
    void write(const unsigned char* data, size_t size) override {
        charge(static_cast<std::uint64_t>(size) * kWorkPerContentByte);
        for (size_t i = 0; i < size; ++i) {
            const bool apart = isPdfWhite(data[i]) || data[i] == '{' || data[i] == '}';
            // A brace is a word by itself and also ends the one before it, so "{2 mul}" counts 4.
            if (data[i] == '{' || data[i] == '}') ++words;
            else if (!apart && !inWord_) ++words;
            // Kept between calls, so a word split over two buffers counts once.
            inWord_ = !apart;
        }
    }
    void finish() override {}
    long long words = 0;

private:
    bool inWord_ = false;
};

}  // namespace

long long FunctionCosts::operationsOf(QPDFObjectHandle function) {
    static constexpr long long kPast = 1LL << 40;
    long long total = 0;
    std::vector<QPDFObjectHandle> pending{function};
    std::set<QPDFObjGen> seen;
    while (!pending.empty() && total < kPast) {
        QPDFObjectHandle next = pending.back();
        pending.pop_back();
        charge(kWorkPerObject);
        // An indirect object counts once however often it is referenced, which also ends reference
        // cycles.
        if (next.isIndirect() && !seen.insert(next.getObjGen()).second) continue;
        if (next.isArray()) {
            for (auto& item : next.aitems()) pending.push_back(item);
            continue;
        }
        QPDFObjectHandle dictionary = next.isStream() ? next.getDict() : next;
        if (!dictionary.isDictionary()) continue;
        QPDFObjectHandle type = dictionary.getKey("/FunctionType");
        const long long kind = type.isInteger() ? type.getIntValue() : -1;
        if (kind == 4 && next.isStream()) {
            total += wordsOf(next);
        } else if (kind == 3) {
            // A stitching function adds 4 for itself and then its parts: with two parts of type 2
            // the total is 4 + 8 + 8 = 20.
            total += 4;
            QPDFObjectHandle parts = dictionary.getKey("/Functions");
            if (parts.isArray()) {
                for (auto& part : parts.aitems()) pending.push_back(part);
            }
        } else {
            total += 8;
        }
    }
    return std::min(total, kPast);
}

long long FunctionCosts::wordsOf(QPDFObjectHandle program) {
    const auto found = words_.find(program.getObjGen());
    // Direct objects share the id 0 0, so only indirect ones may use the cache.
    if (program.isIndirect() && found != words_.end()) return found->second;
    WordCounter counter;
    try {
        program.pipeStreamData(&counter, 0, qpdf_dl_generalized, true, false);
    } catch (const std::exception&) {
        // What decodes before damage is what the renderer reads.
    }
    if (program.isIndirect()) words_[program.getObjGen()] = counter.words;
    return counter.words;
}

}  // namespace tressel::pdfhelper::contentcheck
