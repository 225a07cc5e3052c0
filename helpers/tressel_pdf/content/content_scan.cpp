#include "content/content_scan.h"

#include "command_line/helper_error.h"
#include "content/content_lexer.h"
#include "content/content_resources.h"
#include "content/content_stops.h"
#include "content/content_work_list.h"
#include "content/image_sizes.h"
#include "content/shading_functions.h"
#include "run/run_limits.h"

#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <cmath>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tressel::pdfhelper {
namespace contentcheck {
namespace {

// Runs `step`; an object that does not read ends only that step (the
// renderer draws what it can read).
template <typename Step>
void tolerant(Step step) {
    try {
        step();
    } catch (const Excess&) {
        throw;
    } catch (const std::exception&) {
    }
}

// The drawings read so far in the document, by their streams and resources.
// Past a number of names kept, drawings are read again where they recur
// (each time charged to the run's work), so that what is kept stays small.
class ScanMemo {
public:
    // The streams, and the resources as written: a reference ("5 0 R"), or
    // the whole of a dictionary written inside its page (pages that each
    // hold the same one look the same names up alike).
    using Key = std::pair<std::vector<QPDFObjGen>, std::string>;
    static Key keyOf(const Drawing& drawing) {
        // The extent too: what an operation paints is bounded by it.
        Key key{{}, QPDFObjectHandle(drawing.resources.dictionary).unparse() + " " + std::to_string(drawing.extent)};
        charge(key.second.size() * kWorkPerContentByte);
        for (const auto& stream : drawing.streams) key.first.push_back(stream.getObjGen());
        return key;
    }
    const Scanned* find(const Key& key) const {
        const auto found = scanned_.find(key);
        return found == scanned_.end() ? nullptr : &found->second;
    }
    const Scanned& keep(Key key, Scanned scanned) {
        kept_ += scanned.uses.size() + key.first.size() + key.second.size() / 64;
        if (kept_ > kMaxKept) {
            last_ = std::move(scanned);
            return last_;
        }
        return scanned_.emplace(std::move(key), std::move(scanned)).first->second;
    }

    FunctionCosts& functions() { return functions_; }

    // The bytes the renderer keeps of a picture, counted once for the
    // document.
    std::uint64_t imageBytes(QPDFObjectHandle image) {
        const std::uint64_t limit = pictureCountLimit();
        if (!image.isIndirect()) return heldImageBytes(image, limit);
        const auto [found, added] = images_.emplace(image.getObjGen(), 0);
        if (added) {
            tolerant([&] { found->second = heldImageBytes(image, limit); });
        }
        return found->second;
    }

private:
    static constexpr size_t kMaxKept = 1'000'000;
    FunctionCosts functions_;
    std::map<Key, Scanned> scanned_;
    std::map<QPDFObjGen, std::uint64_t> images_;
    Scanned last_;
    size_t kept_ = 0;
};

// The area of the page's box (its crop box within its media box, as the
// renderer draws it), inherited from the page tree; 0 when it has none.
double pageBoxArea(QPDFObjectHandle page) {
    QPDFPageObjectHelper helper(page);
    QPDFObjectHandle box = helper.getCropBox(false, false);
    double area = 0;
    if (box.isRectangle()) {
        const QPDFObjectHandle::Rectangle r = box.getArrayAsRectangle();
        area = std::fabs((r.urx - r.llx) * (r.ury - r.lly));
    }
    return std::isfinite(area) ? area : 0;
}

// A page without a box is drawn as Letter.
constexpr double kLetterArea = 612.0 * 792.0;
// Square points in a square inch: what a page paints is kept per square
// inch, so that a resolution turns it into pixels.
constexpr double kPointsPerInch2 = 72.0 * 72.0;

// Reads everything the page draws: a work list, not recursion. Answers
// what the renderer reads for it.
PageContent scan(QPDFObjectHandle page, ScanMemo& memo, bool countPictures) {
    PageTally tally;
    WorkList work(memo.functions());
    Resources resources{QPDFObjectHandle::newNull(), QPDFObjGen()};
    tolerant([&] { resources = pageResources(page); });
    double pageArea = 0;
    tolerant([&] { pageArea = pageBoxArea(page); });
    {
        std::vector<QPDFObjectHandle> streams;
        tolerant([&] { streams = contentStreams(page); });
        // The page's streams are drawn as one.
        if (!streams.empty()) work.add({streams, resources, pageArea}, -1, 1);
    }
    tolerant([&] { addAppearances(page, resources, work); });
    // What the renderer keeps of the inline images of what it draws.
    std::uint64_t inlinePictures = 0;
    while (!work.empty()) {
        const Drawing drawing = work.take();
        ScanMemo::Key key = ScanMemo::keyOf(drawing);
        const Scanned* scanned = memo.find(key);
        if (scanned != nullptr) {
            // Read before, for another page: it counts on this one the same.
            tally.bytes += scanned->bytes;
            if (tally.bytes > kMaxPageContentBytes) throw Excess{"holds more content than the helper reads"};
            tally.operators += scanned->operators;
            if (tally.operators > kMaxPageOperators) {
                throw Excess{"holds more than " + std::to_string(kMaxPageOperators) + " drawing operators"};
            }
        } else {
            scanned = &memo.keep(std::move(key),
                                 readDrawing(drawing.streams, drawing.resources.dictionary, drawing.extent, tally,
                                             countPictures));
        }
        inlinePictures = std::min(inlinePictures + scanned->pictureBytes, pictureCountLimit() + 1);
        work.setScanned(drawing.id, scanned->operators, scanned->painting);
        tolerant([&] { addUses(*scanned, drawing.resources, work, drawing.id); });
    }
    const WorkList::Drawn drawn = work.drawn(pageArea > 0 ? pageArea : kLetterArea);
    if (drawn.operators > kMaxPageOperators) {
        throw Excess{"holds more than " + std::to_string(kMaxPageOperators) + " drawing operators"};
    }
    if (drawn.forms > kMaxPageFormsDrawn) {
        throw Excess{"draws forms more than " + std::to_string(kMaxPageFormsDrawn) + " times"};
    }
    if (drawn.formNesting > kMaxFormNesting) {
        throw Excess{"nests forms more than " + std::to_string(kMaxFormNesting) + " deep, deeper than the helper draws"};
    }
    if (drawn.glyphNesting > kMaxGlyphNesting) {
        throw Excess{"nests Type 3 glyphs more than " + std::to_string(kMaxGlyphNesting) +
                     " deep, deeper than the helper draws"};
    }
    std::uint64_t images = inlinePictures;
    if (countPictures) {
        for (const QPDFObjectHandle& image : work.images()) {
            images = std::min(images + memo.imageBytes(image), pictureCountLimit() + 1);
        }
    }
    PageContent content;
    content.operators = drawn.operators;
    content.streamOperators = tally.operators;
    content.bytes = tally.bytes;
    content.shadingOperationsPerPixel = work.shadingPerPixel();
    content.shadingOperations = work.shadingOperations();
    content.paintedPerSquareInch = drawn.painting.area / kPointsPerInch2;
    content.paintSteps = drawn.painting.steps;
    content.squareInches = (pageArea > 0 ? pageArea : kLetterArea) / kPointsPerInch2;
    content.imageBytes = static_cast<long long>(images);
    return content;
}

}  // namespace
}  // namespace contentcheck

struct PageContentCheck::Memo {
    contentcheck::ScanMemo scanned;
};

PageContentCheck::PageContentCheck(QPDF& pdf, bool countPictures)
    : pdf_(pdf), countPictures_(countPictures), memo_(std::make_unique<Memo>()) {}

PageContentCheck::~PageContentCheck() = default;

PageContent PageContentCheck::check(int page) {
    const auto& pages = pdf_.getAllPages();
    if (page < 0 || page >= static_cast<int>(pages.size())) return {};
    const PageInWork inWork(page);
    try {
        return contentcheck::scan(pages[static_cast<size_t>(page)], memo_->scanned, countPictures_);
    } catch (const contentcheck::Excess& excess) {
        throw HelperError(kTooComplexCode, "Page " + std::to_string(page + 1) + " of the PDF " + excess.what);
    } catch (const contentcheck::WorkSpent&) {
        WorkMeter::current()->refuse();
    }
}

PageContent checkPageContent(QPDF& pdf, int page, bool countPictures) {
    return PageContentCheck(pdf, countPictures).check(page);
}

std::vector<PageContent> checkAllPageContent(QPDF& pdf, bool countPictures) {
    PageContentCheck check(pdf, countPictures);
    const int count = static_cast<int>(pdf.getAllPages().size());
    std::vector<PageContent> pages;
    pages.reserve(static_cast<size_t>(count));
    for (int page = 0; page < count; ++page) pages.push_back(check.check(page));
    return pages;
}

}  // namespace tressel::pdfhelper
