#pragma once

// What the opener of a layered workbook package reads, in one place: the
// opener refuses past these, and the sealer checks the package it has made
// against them before it writes anything, so that no key is ever asked to
// open a package its opener would refuse.

#include "foundation/testing_override.h"
#include "office/zip_archive_reader.h"

#include <QtGlobal>

#include <cstdint>

namespace tressel::xlsx_package {

struct OpenerLimits {
    // "tr_manifest.json": its audit list takes about 90 bytes per dependent
    // cell, so a workbook with a million cells that read the sealed columns
    // writes one of about 87 MB. The opener checks it whole without building
    // the lists.
    qint64 manifestBytes = qint64(256) * 1024 * 1024;
    // "original.xlsx" and each sealed column fragment.
    qint64 memberBytes = qint64(512) * 1024 * 1024;
    // The redacted workbook inside "original.xlsx", read as any workbook is.
    ZipReadLimits workbook{};
    // The outer archive as the open service unpacks it (ZipExtractionLimits).
    std::int64_t outerEntries = 65536;
    std::int64_t outerBytes = std::int64_t{4} << 30;
};

// The limits in force: the ones above, or a test's.
OpenerLimits openerLimits();

// While one lives, the opener and the sealer both use `limits` (tests build
// packages at a boundary small rather than large).
using OpenerLimitsForTesting = TestingOverride<OpenerLimits>::Scope;

}  // namespace tressel::xlsx_package
