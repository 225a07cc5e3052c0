#pragma once

// The time guarantee of the Excel engine's operations: the admission (parse
// and preflight, and the column listing), the analysis (admission, column
// check, taint), the seal (the analysis, the redaction and the packaging) and
// the open each charge the steps of their inner loops to one `WorkMeter` with a
// fixed budget. An operation that runs inside another (the analysis inside a
// seal) charges the outer operation's meter.
//
// Steps: a cell, a reference, an element or attribute of the preflight, a
// position a span covers, a reader looked at by the propagation, 64 bytes of
// XML parsed or written.

#include "excel/xlsx_duzi_exception.h"
#include "foundation/work_meter.h"

#include <optional>
#include <utility>

namespace tressel {

namespace xlsx_work {
// The bench corpus's largest workbooks (400,000 rows filled down over ten
// columns, a million dependent cells) take under a tenth of these.
inline constexpr WorkMeter::Steps kAdmissionBudget = WorkMeter::Steps(1) << 30;
inline constexpr WorkMeter::Steps kAnalysisBudget = WorkMeter::Steps(3) << 29;
inline constexpr WorkMeter::Steps kSealBudget = WorkMeter::Steps(1) << 31;
// Whatever a seal writes, its opener opens: the seal charges, besides its
// own work, every step its opener will take on what it wrote (`openersSteps`
// in xlsx_layered_baker.h), so a package sealed within the seal's budget
// opens within the same budget.
inline constexpr WorkMeter::Steps kOpenBudget = kSealBudget;
// Bytes of XML per step.
inline constexpr qint64 kBytesPerStep = 64;
}  // namespace xlsx_work

// The meter of one Excel operation: the thread's current meter when an outer
// operation runs, else a meter of its own made current on this thread while
// the scope lives.
class XlsxWorkScope {
public:
    XlsxWorkScope(WorkMeter::Steps budget, const char* operation) {
        if (WorkMeter* outer = WorkMeter::current()) {
            meter_ = outer;
        } else {
            own_.emplace(budget, operation);
            use_.emplace(*own_);
            meter_ = &*own_;
        }
    }
    XlsxWorkScope(const XlsxWorkScope&) = delete;
    XlsxWorkScope& operator=(const XlsxWorkScope&) = delete;

    WorkMeter& meter() { return *meter_; }

private:
    std::optional<WorkMeter> own_;
    std::optional<WorkMeter::Use> use_;
    WorkMeter* meter_ = nullptr;
};

// Runs `work` under the operation's meter; a spent meter ends it with the
// engine's typed refusal, which keeps the meter's text as its message.
template <typename Fn>
decltype(auto) withXlsxWorkMeter(WorkMeter::Steps budget, const char* operation, Fn&& work) {
    XlsxWorkScope scope(budget, operation);
    try {
        return std::forward<Fn>(work)();
    } catch (const WorkLimitExceeded& spent) {
        throw XlsxDuziException(xlsx::unsupportedFeature, QString::fromStdString(spent.what()));
    }
}

// Counts steps in a loop and charges the current meter for them in batches
// (one atomic add per batch, however hot the loop); what is left below a
// batch when it goes is not charged.
class XlsxWorkTally {
public:
    static constexpr WorkMeter::Steps kBatch = 4096;
    void add(WorkMeter::Steps steps = 1) {
        pending_ += steps;
        if (pending_ >= kBatch) [[unlikely]] {
            flush();
        }
    }
    void flush() {
        const WorkMeter::Steps steps = pending_;
        pending_ = 0;
        chargeWork(steps);
    }

private:
    WorkMeter::Steps pending_ = 0;
};

// Charges the steps of parsing or writing `bytes` bytes of XML.
inline void chargeXmlBytes(qint64 bytes) {
    chargeWork(WorkMeter::Steps(bytes / xlsx_work::kBytesPerStep + 1));
}

}  // namespace tressel
