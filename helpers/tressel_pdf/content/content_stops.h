#pragma once

// How the page content check stops: a page over one of its limits
// (`Excess`, which the check turns into "PDF_TOO_COMPLEX"), and the run's
// work meter spent (`WorkSpent`), charged through `charge`.

#include "run/run_limits.h"

#include <cstdint>
#include <string>

namespace tressel::pdfhelper::contentcheck {

struct Excess {
    std::string what;
};

// The run's work meter spent inside the check. Not a std::exception: qpdf
// takes those, thrown from a pipeline, for damaged stream data.
struct WorkSpent {};

inline void charge(std::uint64_t steps) {
    if (WorkMeter* meter = WorkMeter::current(); meter != nullptr && !meter->tryCharge(steps)) throw WorkSpent{};
}

}  // namespace tressel::pdfhelper::contentcheck
