#include "excel/xlsx_package_limits.h"

namespace tressel::xlsx_package {

static_assert(kSmallestStandIn.size() == 54 && kSmallestRedactedCell.size() == 11);
static_assert(kRedactedGrowth == 6);

ZipReadLimits admittedWorkbookLimits() { return TestingOverride<ZipReadLimits, AdmissionTag>::current(); }

ZipReadLimits redactedWorkbookLimits(const ZipReadLimits& admitted) {
    ZipReadLimits redacted = admitted;
    redacted.maxEntryBytes = admitted.maxEntryBytes * kRedactedGrowth + kRewrittenPartOverhead;
    redacted.maxTotalBytes = admitted.maxTotalBytes * kRedactedGrowth + admitted.maxEntries * kRewrittenPartOverhead;
    return redacted;
}

OpenerLimits openerLimits() { return TestingOverride<OpenerLimits>::current(); }

}  // namespace tressel::xlsx_package
