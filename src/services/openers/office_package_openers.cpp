// The Word and Excel packages: a layered package (its passages or columns
// sealed each under its field's key) restored by its engine, or a document
// sealed whole and copied as it is. What the two share is how the package is
// told apart; each says its own markers, words and engine.
#include "services/openers/opener_support.h"

#include "excel/xlsx_decrypter.h"
#include "excel/xlsx_duzi_exception.h"
#include "foundation/file_helpers.h"
#include "foundation/log_service.h"
#include "word/docx_duzi_exception.h"
#include "word/layered/word_decrypter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace tressel::openers {

namespace {

// Holds the one open() for both formats; the subclasses supply the names, marker lists, refusals
// and engine through the virtuals below. A package goes one of four ways: a mixed one is refused,
// one with no sign of either kind is refused, a layered one is restored, and the rest are copied
// whole.
class OfficePackageOpener : public FormatOpener {
public:
    // A docx or xlsx that is not a zip is turned down here and ends up with the plain file opener.
    bool recognises(const OpenedContent& content) const override { return content.isZip && content.type == type(); }

    bool takesUnpackedPackage() const override { return true; }

    QCoro::Task<QString> open(const OpenedContent& content, const OpenerReport& report) const override {
        const QDir split(content.split);
        const PackageMarkers markers = packageMarkers(content.split, markerNames(), rootPart());
        // The mixed test has to come before the copy, as layered() is false whenever the root part
        // is there and such a package would otherwise be copied as an ordinary document. One
        // marker beside the root part is not mixed: a docx holding word/document.xml and
        // tr_manifest.json is copied whole.
        if (markers.mixed()) {
            refuse(markers.mixedDetail(kind()));
        } else if (!markers.root && markers.present.isEmpty() &&
                   !QFileInfo::exists(split.filePath("[Content_Types].xml"))) {
            // Reached with no marker, no root part and no [Content_Types].xml. That last file
            // alone is enough to let the package through to the copy below.
            refuse(neitherDetail());
        }
        // A stem "plan.docx" with suffix "-x" gives "plan-x.docx"; the ending comes from type(),
        // so a stem without an extension gets one too.
        const QString name = withoutFinalExtension(content.stem) + content.suffix + QLatin1Char('.') + type();
        if (markers.layered()) {
            // The free name is chosen before the engine runs, because the engine is given it as
            // its output. The string lives in this coroutine's frame, so the reference handed to
            // restore stays valid over the await.
            const QString target = openedPathFor(content, name);
            auto restoring = restore(content, report, target);
            co_await std::move(restoring);
            // Only after the engine has finished, since it must be able to write the file; a
            // restore that throws skips this line.
            setFileReadOnly(target);
            co_return target;
        }
        // The opened bytes are the document itself, so tempOutput is copied and the unpacked
        // folder is not used.
        auto copying = copyIntoOpened(content, content.tempOutput, name,
                                      "Could not copy the opened document into opened");
        co_return co_await std::move(copying);
    }

protected:
    // The type ("docx"), what its root part makes ("document") and that part.
    virtual QString type() const = 0;
    virtual QString kind() const = 0;
    virtual QString rootPart() const = 0;
    // The members only a layered package carries.
    virtual QStringList markerNames() const = 0;
    // The detail of a package that is neither.
    virtual QString neitherDetail() const = 0;
    // Throws the engine's refusal with this detail.
    [[noreturn]] virtual void refuse(const QString& detail) const = 0;
    // The engine's restore of a layered package into `target`.
    virtual QCoro::Task<void> restore(const OpenedContent& content, const OpenerReport& report,
                                      const QString& target) const = 0;
};

class WordOpener final : public OfficePackageOpener {
public:
    QString name() const override { return QStringLiteral("Word package"); }

    std::optional<OpenFailure> describe(const std::exception& error) const override {
        // refuse() throws this same type, so the refusals made in the shared open() are described
        // here along with the engine's.
        if (const auto* refusal = dynamic_cast<const DocxDuziException*>(&error)) {
            log().w(QStringLiteral("Layered docx package rejected (%1): %2").arg(refusal->code(), refusal->message()));
            return OpenFailure{describeDocxBlocker(*refusal), std::nullopt, std::nullopt};
        }
        return std::nullopt;
    }

protected:
    QString type() const override { return QStringLiteral("docx"); }
    QString kind() const override { return QStringLiteral("document"); }
    QString rootPart() const override { return QStringLiteral("word/document.xml"); }
    QStringList markerNames() const override { return {"original.docx", "tr_manifest.json", "encrypted_sections"}; }
    QString neitherDetail() const override {
        return QStringLiteral("it holds neither a Word document nor a layered Tressel package, so it may be damaged, "
                              "or it was not a Word document when it was baked");
    }
    [[noreturn]] void refuse(const QString& detail) const override {
        throw DocxDuziException(docx::unsupportedFeature, QStringLiteral("This encrypted document could not be opened"),
                                {detail});
    }
    QCoro::Task<void> restore(const OpenedContent& content, const OpenerReport& report,
                              const QString& target) const override {
        // Kept in the coroutine's frame until the await ends, so the engine outlives the task it
        // started.
        const WordDecrypter decrypter;
        auto unbaking = decrypter.unbakeLayeredDocx(
            content.memberKeys,
            [report](DocxRestoreCount count) {
                // The withheld sections are read before count is moved away on the next line; the
                // other order would read a moved-from value.
                report.withheld({QStringLiteral("section"), QStringLiteral("sections"), count.withheld, {}, 0});
                report.docxRestored(std::move(count));
            },
            target, content.split);
        co_await std::move(unbaking);
    }
};

class WorkbookOpener final : public OfficePackageOpener {
public:
    QString name() const override { return QStringLiteral("Excel package"); }

    std::optional<OpenFailure> describe(const std::exception& error) const override {
        if (const auto* refusal = dynamic_cast<const XlsxDuziException*>(&error)) {
            log().w(QStringLiteral("Layered xlsx package rejected (%1): %2").arg(refusal->code(), refusal->message()));
            return OpenFailure{describeXlsxBlocker(*refusal), std::nullopt, std::nullopt};
        }
        return std::nullopt;
    }

protected:
    QString type() const override { return QStringLiteral("xlsx"); }
    QString kind() const override { return QStringLiteral("workbook"); }
    QString rootPart() const override { return QStringLiteral("xl/workbook.xml"); }
    QStringList markerNames() const override { return {"original.xlsx", "tr_manifest.json", "encrypted_columns"}; }
    QString neitherDetail() const override {
        return QStringLiteral("it holds neither an Excel workbook nor a layered Tressel package, so it may be "
                              "damaged, or it was not a workbook when it was baked");
    }
    // Has to throw XlsxDuziException and not a general error, or describe() would not recognise it
    // and would return nullopt.
    [[noreturn]] void refuse(const QString& detail) const override {
        throw XlsxDuziException(QStringLiteral("xlsx_unsupported_feature"),
                                QStringLiteral("This encrypted workbook could not be opened"), {detail});
    }
    QCoro::Task<void> restore(const OpenedContent& content, const OpenerReport& report,
                              const QString& target) const override {
        const XlsxDecrypter decrypter;
        // Columns are reported as strings in the fourth field, while the Word opener's sections
        // fill the third. The callback holds its own copy of report.withheld, so it doesn't depend
        // on the reference to the report.
        auto unbaking = decrypter.unbakeLayeredXlsx(content.memberKeys, target, content.split,
                                                    [withheld = report.withheld](QStringList columns) {
                                                        withheld({QStringLiteral("column"), QStringLiteral("columns"),
                                                                  {}, std::move(columns), 0});
                                                    });
        co_await std::move(unbaking);
    }
};

}  // namespace

std::unique_ptr<FormatOpener> makeWordOpener() { return std::make_unique<WordOpener>(); }
std::unique_ptr<FormatOpener> makeWorkbookOpener() { return std::make_unique<WorkbookOpener>(); }

}  // namespace tressel::openers
