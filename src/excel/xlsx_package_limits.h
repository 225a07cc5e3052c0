#pragma once

// What the engine admits of a workbook, and what the opener of a layered
// workbook package reads, in one place: the opener's limits on the redacted
// workbook follow from what the seal can write from an admitted workbook, so
// that any selection of an admitted workbook seals into a package its opener
// reads; the opener refuses past its limits, and the sealer checks the
// package it has made against them before it writes anything, so that no key
// is ever asked to open a package its opener would refuse.

#include "foundation/testing_override.h"
#include "office/zip_archive_reader.h"

#include <QtGlobal>

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace tressel::xlsx_package {

// The caps a workbook is admitted under (the admission, the column listing,
// the analysis and the seal): 256 MiB a part, 512 MiB in all, 10,000 parts.
ZipReadLimits admittedWorkbookLimits();

// While one lives, every reader of a workbook to be sealed (and the opener's
// limits made while it lives, which follow from it) uses `limits`.
struct AdmissionTag {};
using AdmittedWorkbookLimitsForTesting = TestingOverride<ZipReadLimits, AdmissionTag>::Scope;

// The most a part of an admitted workbook can grow when the redaction writes
// it again, as a whole multiple of its bytes. Two things grow:
// - a redacted cell, written in its place as an inline string: the smallest
//   cell the seal redacts, an empty one with a two-character address, takes
//   11 bytes and its stand-in 54 (4.9 times);
// - a kept character the writer escapes that the part held plainly: a double
//   quote inside a single-quoted attribute value becomes "&quot;" (6 bytes
//   for 1; "&gt;" for a '>' in text, 4).
// The stand-in of a formula cell above a column's header row keeps the
// column's label instead of the mark, and a label can be longer than any
// growth of its cell: the writer still stops such a sheet at the opener's
// limit and says why.
inline constexpr std::string_view kSmallestRedactedCell = "<c r=\"A1\"/>";
inline constexpr std::string_view kSmallestStandIn = "<c r=\"A1\" t=\"inlineStr\"><is><t>[REDACTED]</t></is></c>";
inline constexpr std::string_view kLongestEscape = "&quot;";
inline constexpr std::int64_t kRedactedGrowth =
    std::max<std::int64_t>((kSmallestStandIn.size() + kSmallestRedactedCell.size() - 1) / kSmallestRedactedCell.size(),
                           kLongestEscape.size());
// What a rewritten part may carry on top: the XML declaration it is written
// with, which the admitted part need not have held.
inline constexpr std::int64_t kRewrittenPartOverhead = 64;

// The redacted workbook's limits that follow from `admitted`: as many parts,
// each part and the whole `kRedactedGrowth` times larger (with the overhead
// of each part).
ZipReadLimits redactedWorkbookLimits(const ZipReadLimits& admitted);

// The redacted workbook's relationships part (xl/_rels/workbook.xml.rels),
// which the seal writes afresh whatever the admitted part held: inside its
// root element, a relationship for each sheet (an admitted workbook has no
// more sheets than parts) and one each for the shared strings, the styles
// and the theme, none longer than the longest below (the longest type, the
// longest target, numbers of 20 digits).
inline constexpr std::string_view kWorkbookRelationshipsRoot =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"></Relationships>";
inline constexpr std::string_view kLongestWorkbookRelationship =
    "<Relationship Id=\"rId18446744073709551615\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
    "relationships/sharedStrings\" Target=\"worksheets/sheet18446744073709551615.xml\"/>";
std::int64_t redactedRelationshipsBytes(const ZipReadLimits& admitted);

struct OpenerLimits {
    // "tr_manifest.json": its audit list takes about 90 bytes per dependent
    // cell (a workbook with a million cells that read the sealed columns
    // writes one of about 87 MB, 3.2 million cells 268 MiB); the seal refuses
    // a selection whose list would pass this before its redaction. The
    // opener reads it a chunk at a time and checks it whole without
    // building the lists: what it holds is the field list, at most
    // `manifestKeptBytes` built (a fragment's entry takes about 200, and a
    // package holds at most `outerEntries` members), and the one text it is
    // reading, at most `manifestTextBytes` (the longest the seal writes is a
    // field list's column letters or a cell's address as written).
    qint64 manifestBytes = qint64(2) * 1024 * 1024 * 1024;
    qint64 manifestKeptBytes = qint64(64) * 1024 * 1024;
    qint64 manifestTextBytes = qint64(64) * 1024 * 1024;
    // "original.xlsx" and each sealed column fragment.
    qint64 memberBytes = qint64(512) * 1024 * 1024;
    // The redacted workbook inside "original.xlsx": what the seal can write
    // from an admitted workbook (the admitted limits in force when these
    // are made).
    ZipReadLimits workbook = redactedWorkbookLimits(admittedWorkbookLimits());
    // Its relationships part: what the seal writes for the most sheets an
    // admitted workbook holds (1.8 MB for 10,000).
    std::int64_t workbookRelationshipsBytes = redactedRelationshipsBytes(admittedWorkbookLimits());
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
