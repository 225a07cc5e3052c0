#pragma once

// The work budgets of the PowerPoint engine's operations and what each kind
// of step costs (docs/powerpoint.md): a byte parsed or inflated, a part or
// relationship visited. The seal, the open and the slide list each charge one
// `WorkMeter` (the thread's current one, through `chargeWork`); the slide
// previews have their own (powerpoint_preview_renderer.h).

#include "foundation/work_meter.h"
#include "powerpoint/pptx_duzi_exception.h"

#include <QString>

#include <utility>

namespace tressel {

// A seal reads the deck, strips it, reads the redacted deck back and runs
// the restore once: the 150 MB deck of bench/pptx_bench.sh charges 516
// million steps (15 s at a load of 30); a deck at the 1 GiB cap about 3,500
// million. A step of a seal is dearer than a preview's (fresh memory).
inline constexpr WorkMeter::Steps kPptxSealBudget = 6'000'000'000;
// An open repeats part of what its seal did (reading the redacted deck and
// the bundles, the restore; 306 million steps for that deck), and never
// refuses what a seal wrote.
inline constexpr WorkMeter::Steps kPptxOpenBudget = 2 * kPptxSealBudget;
// Listing the slides of a deck for the workbench.
inline constexpr WorkMeter::Steps kPptxSlideListBudget = 2'000'000'000;

namespace pptxWork {
inline constexpr WorkMeter::Steps xmlByte = 8;          // a part parsed
inline constexpr WorkMeter::Steps entryByte = 1;        // an entry inflated, zipped or sealed
inline constexpr WorkMeter::Steps partStep = 200;       // a part or relationship visited
}  // namespace pptxWork

namespace pptx {
inline const QString workLimit = QStringLiteral("pptx_work_limit");
}  // namespace pptx

// Runs `work` with a fresh meter of `budget` as the thread's current one; a
// spent meter becomes a "pptx_work_limit" refusal with the meter's own text.
template <typename Work>
auto withPptxWorkMeter(WorkMeter::Steps budget, const char* operation, Work&& work) {
    WorkMeter meter(budget, operation);
    WorkMeter::Use use(meter);
    try {
        return std::forward<Work>(work)();
    } catch (const WorkLimitExceeded& e) {
        throw PptxDuziException(pptx::workLimit, QString::fromUtf8(e.what()));
    }
}

}  // namespace tressel
