#pragma once

// Layered duzi of a PDF: each selected page sealed under its own key, the
// other pages left readable, all page files packed into one archive that is
// sealed whole under the key set's great-grandchild key.
#include "pdf/pdf_redact_tool.h"
#include "sealing/baker.h"
#include "sealing/key_set.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>

namespace tressel {

class PdfBaker : public Baker {
public:
    // Whether the PDF helper understands layered routing metadata.
    using LayeredSupportProbe = std::function<QCoro::Task<bool>()>;
    // Splits a PDF into one file per page; gives the page files in page order.
    using PageSplitter =
        std::function<QCoro::Task<QStringList>(QString inputPath, QString outputDirectory, QString baseName)>;

    static constexpr const char* kBaseName = "temp_pdf";

    PdfBaker(LayeredSupportProbe probe, PageSplitter split);
    // A baker that probes and splits with the given helper bridge.
    static PdfBaker withTool(PdfRedactTool tool);

    // Seals `pdf` page by page. `selectedPages` holds labels "Page N"; each
    // selected page must exist and have a child key whose field names it,
    // otherwise the duzi is refused before anything is written. The split
    // and scratch folders must exist; they belong to the caller. The baker
    // must outlive the returned task.
    QCoro::Task<QByteArray> duziLayeredPdf(QByteArray pdf, KeySet keys, QStringList selectedPages,
                                           QString splitFolder, QString scratchFolder) const;

    // The same duzi in a scratch folder of its own below `parentFolder`
    // (with "working_split" and "working_zip" inside), removed afterwards
    // whatever the outcome, so that duzis running at once never meet.
    QCoro::Task<QByteArray> duziLayeredPdfInOwnFolder(QByteArray pdf, KeySet keys, QStringList selectedPages,
                                                      QString parentFolder) const;

    // Page number -> sealing key, from child keys whose field reads as a
    // page number once every "Page " is removed; later keys win.
    static std::map<int, QString> pageKeys(const KeySet& keys);

private:
    LayeredSupportProbe probe_;
    PageSplitter split_;
};

}  // namespace tressel
