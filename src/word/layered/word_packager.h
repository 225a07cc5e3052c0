#pragma once

// The redacted copy as a complete Word package: only the parts the admission
// admitted, every relationships part cut down to what the rewritten parts
// still reference (structural relationships always kept), the package's root
// relationships and content types written afresh. Refuses with
// DocxDuziException when the result would be inconsistent.
#include "office/package_zip.h"
#include "office/xml_part.h"

#include <pugixml.hpp>

#include <vector>

namespace tressel {

class PreflightReport;
class WordPackage;

// The entries of the redacted package: "[Content_Types].xml" first, then the
// emitted parts in emission order ("_rels/.rels" last). The package, the
// report and `redacted` are only read; the written parts leave out the
// namespace declarations nothing uses (as stripUnusedNamespaceDeclarations
// would remove them).
std::vector<ZipWriteEntry> buildRedactedPackage(const WordPackage& package, const PreflightReport& report,
                                                const pugi::xml_document& redacted);

// The namespace declarations the packager's parts leave out: those nothing
// uses, outside the subtrees carried through untouched (as
// stripUnusedNamespaceDeclarations removes them).
const UnusedDeclarationsLeftOut& unusedWordDeclarations();

}  // namespace tressel
