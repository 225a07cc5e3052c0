#include "excel/xlsx_package_limits.h"

namespace tressel::xlsx_package {

OpenerLimits openerLimits() { return TestingOverride<OpenerLimits>::current(); }

}  // namespace tressel::xlsx_package
