#include "services/decrypt_service.h"

// The routing of an opened file to the opener of its format
// (services/format_opener.h): the opener that recognises the content takes
// it, unpacked first when it takes a package, and words its own errors. The
// opening itself is in decrypt_service.cpp.
#include "services/decrypt_service_internal.h"

#include "foundation/crash_reporter.h"
#include "foundation/file_helpers.h"
#include "foundation/log_service.h"
#include "foundation/name_helpers.h"
#include "foundation/working_folder.h"
#include "sealing/guarded_worker.h"
#include "sealing/zip_extraction.h"
#include "services/format_opener.h"
#include "services/openers/opener_support.h"

#include <QDir>
#include <QFile>

namespace tressel {

QCoro::Task<QString> DecryptService::routeDecryptedContent(Open& open, bool isZip) {
    OpenedContent content;
    content.type = open.type;
    content.sealedName = open.sealedName;
    content.stem = open.stem;
    content.suffix = open.suffix;
    content.tempOutput = open.tempOutput;
    content.isZip = isZip;
    content.split = open.split;
    content.zip = open.zip;
    content.openedFolder = QDir(*workingFolder_).filePath(QString::fromLatin1(folder::kOpened));
    content.keys = open.keys;
    content.memberKeys = open.memberKeys;
    content.tool = options_.tool;
    const FormatOpener& opener = formatOpenerFor(content);
    open.opener = &opener;
    log().d(QStringLiteral("Opening the content as a %1").arg(opener.name()));

    if (opener.takesUnpackedPackage()) {
        // Unpacked straight from the file it was opened into, which lies in
        // "working_zip", apart from the folder it is unpacked into.
        try {
            auto extracting = extractZipInBackground(open.split, open.tempOutput);
            co_await std::move(extracting);
        } catch (const FileWriteFailure& error) {
            // A full disk or a refused write: what it is, never reported as a fault.
            log().e(QStringLiteral("Failed to extract ZIP file"), error);
            throw;
        } catch (const std::exception& error) {
            log().e(QStringLiteral("Failed to extract ZIP file"), error);
            reportToCrashReporter(QStringLiteral("extractZip"), error);
            throw std::runtime_error(std::string("Failed to extract ZIP file: ") + error.what());
        }
    }
    OpenerReport report;
    report.withheld = [this](WithheldParts withheld) { setWithheld(std::move(withheld)); };
    report.docxRestored = [this](DocxRestoreCount count) { docxRestoreCount_ = std::move(count); };
    auto opening = opener.open(content, report);
    co_return co_await std::move(opening);
}

}  // namespace tressel
