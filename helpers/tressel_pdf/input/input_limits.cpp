/*
 * Works out the token bound in force.
 */
#include "input/input_limits.h"

namespace tressel::pdfhelper {

size_t maxTokenBytes() {
    // Fixed at the first call; later changes to the setting go unseen.
    static const size_t bound =
        static_cast<size_t>(settingOr("TRESSEL_PDF_TOKEN_LIMIT_BYTES", kMaxTokenBytes, kMaxTokenBytes));
    return bound;
}

}  // namespace tressel::pdfhelper
