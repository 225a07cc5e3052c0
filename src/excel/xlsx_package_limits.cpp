/*
 * Derives the opener's size limits from the limits a workbook is admitted under, and reads the
 * limits in force through TestingOverride.
 */
#include "excel/xlsx_package_limits.h"

namespace tressel::xlsx_package {

// Rounded up, 54 over 11 gives 5, so the 6 bytes of the longest escape decide the growth.
static_assert(kSmallestStandIn.size() == 54 && kSmallestRedactedCell.size() == 11);
static_assert(kRedactedGrowth == 6);

ZipReadLimits admittedWorkbookLimits() { return TestingOverride<ZipReadLimits, AdmissionTag>::current(); }

ZipReadLimits redactedWorkbookLimits(const ZipReadLimits& admitted) {
    ZipReadLimits redacted = admitted;
    // An admitted part limit of 1000 bytes becomes 6064.
    redacted.maxEntryBytes = admitted.maxEntryBytes * kRedactedGrowth + kRewrittenPartOverhead;
    redacted.maxTotalBytes = admitted.maxTotalBytes * kRedactedGrowth + admitted.maxEntries * kRewrittenPartOverhead;
    return redacted;
}

std::int64_t redactedRelationshipsBytes(const ZipReadLimits& admitted) {
    return kRewrittenPartOverhead + std::int64_t(kWorkbookRelationshipsRoot.size()) +
           (admitted.maxEntries + 3) * std::int64_t(kLongestWorkbookRelationship.size());
}

OpenerLimits openerLimits() { return TestingOverride<OpenerLimits>::current(); }

}  // namespace tressel::xlsx_package
