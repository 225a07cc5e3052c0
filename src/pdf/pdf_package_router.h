#pragma once

// Putting an opened layered PDF package back together: which route the
// readable page files take (the helper's metadata-preserving merge, an
// in-process merge, a plain copy of a single page, or none), the detection
// of packages written before the helper kept routing metadata, and the
// reassembly itself.
#include "pdf/pdf_redact_tool.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace tressel {

enum class PdfPackageRoute { metadataMerge, fallbackMerge, copySingle, none, unsupportedLayered };

// "PdfPackageRoute.<name>"
QString toString(PdfPackageRoute route);

// The helper operations the reassembly needs.
struct PdfReassemblyTools {
    std::function<QCoro::Task<bool>()> supportsLayeredPdfMetadata;
    std::function<QCoro::Task<bool>(QStringList pagePaths)> areLayeredPages;
    std::function<QCoro::Task<void>(QString outputPath, QStringList pagePaths)> mergePages;

    static PdfReassemblyTools fromTool(PdfRedactTool tool);
};

struct PdfReassemblyResult {
    // The folder holds an older redaction bundle, not a page package;
    // nothing was done with it.
    bool redactionBundle = false;
    PdfPackageRoute route = PdfPackageRoute::none;
    // The reassembled PDF; nothing when no page was readable.
    std::optional<QString> outputPath;
    // The pages left out, no key opening them: their numbers in the
    // document as sealed, ascending. The opened PDF holds the other pages
    // as they are, with nothing in place of these.
    QList<int> withheldPages;
};

class PdfPackageRouter {
public:
    // Case-insensitive, applied to a file's base name: the base, then the page number.
    static constexpr const char* kPageFilePattern = "^(.*)_([0-9]+)\\.pdf(?:\\.vovi)?$";

    // The most pages a layered PDF may have. Reassembly hands the helper
    // every page file in one argument (at most 128 KiB on Linux); linked
    // under short names ("<temporary folder>/trm_XXXXXX/<n>.pdf"), this many
    // fit while the temporary folder's path stays under 50 bytes. The duzi
    // refuses a longer PDF before it writes anything.
    static constexpr int kMaxLayeredPages = 2000;

    // The page files as the helper gets them in one argument: `pages`
    // itself when its JSON list fits `maxArgumentBytes`, else links to them
    // named "1.pdf", "2.pdf", … (in the same order) in `shortFolder`.
    static QStringList pagesForOneArgument(const QStringList& pages, const QString& shortFolder,
                                           qsizetype maxArgumentBytes);

    static PdfPackageRoute chooseRoute(bool pagesAreLayered, bool helperSupportsMetadata, bool legacyLayeredPackage,
                                       int readablePagePdfs);

    // Whether the package was written by a split that left no routing
    // metadata: page files of one base, numbered from 1, some sealed and
    // some readable, each readable one a single page.
    static bool isLegacyLayeredPackage(const QStringList& sealedPageFiles, const QStringList& readablePagePdfs,
                                       bool allReadableSinglePage);

    // True when every file parses as a PDF of exactly one page (false for
    // none). Throws only when a file cannot be read.
    static bool areSinglePagePdfsNow(const QStringList& files);
    static QCoro::Task<bool> areSinglePagePdfs(QStringList files);

    // Whether the file carries the helper's layered routing metadata (any of
    // its three marker names). Throws when the file cannot be read.
    static bool containsLayeredRoutingMetadataNow(const QString& file);
    static QCoro::Task<bool> containsLayeredRoutingMetadata(QString file);

    // The number after the first "_<digits>." in a file name; 0 when none.
    static int extractPageNumber(const QString& name);

    // Joins the pages of the given PDFs, in order, into one PDF at
    // `outputPath`, each page drawn at its own size. A file that cannot be
    // read fails the merge, naming the file. False when there was no page.
    static bool fallbackMerge(const QStringList& pagePdfs, const QString& outputPath);

    // True when `folder` holds a "manifest.json" of an older redaction bundle.
    static bool isRedactionBundleFolder(const QString& folder);

    // Reassembles the unpacked package in `folder`: replaces each sealed page
    // file that one of `keys` (the keys of the package's members: those
    // granted but the one that opened the package) opens by its readable
    // page (several pages at once), orders the readable pages, chooses the
    // route and writes the result to `outputPath`. Fails with
    // SealedMembersDamaged when the keys held say a page is damaged,
    // PdfRedactToolException (TOOL_NOT_FOUND, MERGE_FAILED) or the
    // fallback merge's failure.
    static QCoro::Task<PdfReassemblyResult> reassemble(QString folder, QStringList keys, QString outputPath,
                                                       PdfReassemblyTools tools);
};

}  // namespace tressel
