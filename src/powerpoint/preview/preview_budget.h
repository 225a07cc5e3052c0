#pragma once

// The work budget of one slide preview run: the refusals a run raises
// (`Failure`, and `OverBudget` for work past what the run may spend), the
// steps each kind of work costs, and the `Budget` every piece of the run
// charges before the work it pays for (docs/powerpoint.md gives the weights).

#include "foundation/work_meter.h"

#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace tressel::preview {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The deck asks for more work than previews are drawn for: never absorbed
// by the element it arises in.
struct OverBudget : Failure {
    using Failure::Failure;
};

[[noreturn]] void fail(const QString& message);

// The steps each kind of work costs (about a nanosecond of the build
// machine each, measured on it; docs/powerpoint.md).
namespace weight {
inline constexpr double slidePixel = 32;        // the white page and its PNG encoding
inline constexpr double item = 2000;            // a shape, picture, frame, group, paragraph or run
inline constexpr double character = 3500;       // laid out (the worst case: one long word wrapped anywhere)
inline constexpr double layoutPiece = 250;      // a piece of a paragraph (one script, direction, format), per line
inline constexpr double paintedPixel = 40;      // filled, stroked, written or drawn, and its share of the encoding
inline constexpr double decodedPixel = 24;      // of a picture decoded at its full size
inline constexpr double jpegPixel = 6;          // built by a JPEG decoder that scales down as it reads
inline constexpr double jpegByte = 12;          // of that JPEG's compressed data
inline constexpr double jpegScanCoefficient = 2;  // a coefficient a JPEG's scans visit past four sequential passes
inline constexpr double svgElementPixel = 800;  // an SVG element drawn, per pixel of the drawing's diagonal
inline constexpr double svgElement = 2000;      // an SVG element drawn, whatever its size (a repeat by <use> too)
inline constexpr double svgParsedElement = 3000;  // an element of an SVG's text, read into its drawing
inline constexpr double svgNumber = 50;         // a number of an SVG drawn (a path's points), each time it is drawn
inline constexpr double svgDash = 200;          // a dash an SVG outline may be cut into (whatever the drawn size)
inline constexpr double svgTextPair = 1;        // two characters of one SVG text area (wrapping grows with their square)
inline constexpr double xmlByte = 10;           // of a part read as XML
}  // namespace weight

// The work of one run, charged to its meter before the work it pays for.
// What does not fit ends the slide being drawn (it gets a stand-in).
class Budget {
public:
    Budget();

    void items(qint64 count = 1) { charge(double(count) * weight::item); }
    void characters(qint64 count) { charge(double(count) * weight::character); }
    void painted(double pixels) { charge(std::max(pixels, 0.0) * weight::paintedPixel); }
    void xml(qint64 bytes) { charge(double(bytes) * weight::xmlByte); }
    void charge(double steps);
    // The same without raising: false, with nothing charged, when the
    // steps do not fit or the run's processor time is spent.
    bool tryCharge(double steps);
    WorkMeter::Steps used() const { return meter_.used(); }
    WorkMeter::Steps left() const { return meter_.budget() - std::min(meter_.used(), meter_.budget()); }
    bool cpuSpent() const { return cpuSpent_; }
    // The backstop stops slides; what comes before them (the presentation
    // part and its relationships) is bounded by the steps alone.
    void drawingSlides() { drawing_ = true; }
    // Where helper threads add the processor time their work took.
    std::shared_ptr<std::atomic<std::int64_t>> helpersCpu() const { return helpersCpu_; }

    static std::chrono::nanoseconds threadCpuTime();

private:
    // This thread's processor time (a test's clock when one is set).
    std::chrono::nanoseconds runCpuTime() const;

    WorkMeter meter_;
    std::chrono::nanoseconds cpuLimit_;
    std::chrono::nanoseconds cpuStart_;
    std::shared_ptr<std::atomic<std::int64_t>> helpersCpu_ = std::make_shared<std::atomic<std::int64_t>>(0);
    bool cpuSpent_ = false;
    bool drawing_ = false;
};

}  // namespace tressel::preview
