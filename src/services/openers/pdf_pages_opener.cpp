// The PDF page package: pages sealed each under a key of their own, the
// others readable, put back together by the PDF engine; or an older
// redaction bundle, opened whole.
#include "services/openers/opener_support.h"

#include "foundation/file_helpers.h"
#include "foundation/log_service.h"
#include "pdf/pdf_package_router.h"
#include "pdf/pdf_redaction_service.h"
#include "sealing/guarded_worker.h"
#include "sealing/sealed_members.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace tressel::openers {

namespace {

// A page package that holds nothing to show, and why.
class PdfPackageRefused : public DuziException {
public:
    explicit PdfPackageRefused(const QString& detail)
        : DuziException(QStringLiteral("pdf_package_refused"), QStringLiteral("This encrypted PDF could not be opened"),
                        {detail}) {}
};

// Every page is sealed and none of them is the reader's: no key for any.
class NoPageHeld : public std::runtime_error {
public:
    // what() keeps a fixed text; the sentence about the withheld pages travels beside it, and
    // describe() hands it on.
    explicit NoPageHeld(QString sentence) : std::runtime_error("no key opens a page"), sentence_(std::move(sentence)) {}
    const QString& sentence() const { return sentence_; }

private:
    QString sentence_;
};

class PdfPagesOpener final : public FormatOpener {
public:
    QString name() const override { return QStringLiteral("PDF page package"); }

    bool recognises(const OpenedContent& content) const override {
        return content.isZip && content.type == QLatin1String("pdf");
    }

    bool takesUnpackedPackage() const override { return true; }

    // There are two ways to a file: a redaction bundle is opened whole and returned at once;
    // otherwise, or when the bundle fails, the router reassembles the pages from the same folder.
    QCoro::Task<QString> open(const OpenedContent& content, const OpenerReport& report) const override {
        const QString trimmed = unsealedName(content);
        std::optional<QString> bundleFailure;
        if (PdfPackageRouter::isRedactionBundleFolder(content.split)) {
            std::optional<QByteArray> opened;
            try {
                // The bundle is opened with content.keys, while reassemble below takes
                // content.memberKeys.
                auto unbaking = PdfRedactionService::unbakePdfRedactionFromDirectory(content.keys, content.split);
                const PdfRedactionOpenResult result = co_await std::move(unbaking);
                opened = result.bytes;
            } catch (const std::exception& error) {
                log().w(QStringLiteral("Failed to parse manifest, falling back to standard decryption: ") +
                        QString::fromUtf8(error.what()));
                // The reason is kept for the final refusal, in case the pages give nothing either.
                // The second attempt runs after this handler because co_await is not allowed
                // inside a catch block.
                bundleFailure = QString::fromUtf8(error.what());
                // Taken away before reassemble is given the same folder, so the second attempt
                // doesn't meet the manifest that just failed.
                QFile::remove(QDir(content.split).filePath(QStringLiteral("manifest.json")));
            }
            if (opened) {
                // Written outside the bundle's own failures: a full disk is
                // said as such, never taken for a bundle that did not open.
                auto writing = runInBackground(
                    [target = openedPathFor(content, withoutFinalExtension(trimmed) + content.suffix +
                                                         QStringLiteral(".pdf")),
                     bytes = std::move(*opened)] {
                        // The target was worked out in the capture, before the worker started; for
                        // "plan.pdf.vovi" and suffix "-x" the name asked for is "plan-x.pdf".
                        writeWholeFile(target, bytes);
                        setFileReadOnly(target);
                        return target;
                    });
                co_return co_await std::move(writing);
            }
        }
        QString merged = trimmed;
        merged.remove(QStringLiteral(".pdf"));
        // Reassembled in content.zip first, and placed in opened only once the router has
        // finished.
        const QString output = QDir(content.zip).filePath(merged + content.suffix + QStringLiteral(".pdf"));
        auto reassembling = PdfPackageRouter::reassemble(content.split, content.memberKeys, output,
                                                         PdfReassemblyTools::fromTool(content.tool));
        const PdfReassemblyResult result = co_await std::move(reassembling);
        // Built before the output is checked because it serves both ends: the report when there is
        // a file, the sentence of NoPageHeld when there is none.
        const WithheldParts withheld{QStringLiteral("page"), QStringLiteral("pages"), result.withheldPages, {}, 0};
        if (!result.outputPath) {
            // The order decides which reason is given: a failed bundle first, then withheld pages,
            // and "it holds no page" only when neither applies. With pages 1 to 3 all withheld, no
            // output and no bundle failure, NoPageHeld is thrown.
            if (bundleFailure) {
                throw PdfPackageRefused(QStringLiteral("its redaction bundle did not open: ") + *bundleFailure);
            }
            if (!withheld.isEmpty()) {
                throw NoPageHeld(withheld.sentence());
            }
            throw PdfPackageRefused(QStringLiteral("it holds no page"));
        }
        report.withheld(withheld);
        // The name is taken from the path the router returned, not from the one it was asked to
        // write.
        const QString target = openedPathFor(content, QFileInfo(*result.outputPath).fileName());
        if (!placeTemporaryOutput(*result.outputPath, target)) {
            throw std::runtime_error("Error moving file: could not move the reassembled PDF into opened");
        }
        setFileReadOnly(target);
        co_return target;
    }

    std::optional<OpenFailure> describe(const std::exception& error) const override {
        // DuziException is the base of PdfPackageRefused, so that refusal is covered here, as are
        // others of the family. NoPageHeld is not one of them and needs its own test below.
        if (const auto* refusal = dynamic_cast<const DuziException*>(&error)) {
            return OpenFailure{describeRefusal(*refusal, {}), std::nullopt, std::nullopt};
        }
        if (const auto* none = dynamic_cast<const NoPageHeld*>(&error)) {
            return OpenFailure{QStringLiteral("Unable to decrypt file - no valid key found"), none->sentence(), 200};
        }
        return std::nullopt;
    }
};

}  // namespace

std::unique_ptr<FormatOpener> makePdfPagesOpener() { return std::make_unique<PdfPagesOpener>(); }

}  // namespace tressel::openers
