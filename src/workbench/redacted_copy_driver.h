#pragma once

// The redacted-copy duzi of the workbench: from one PDF, a copy in which the
// marked areas are blacked out, carrying the untouched original sealed
// inside it, registered with the server so that the allowed openers can
// recover the original. `handleDudivivPressed` checks the selection and
// opens the area-marking screen; `handlePdfSectionRedactionPressed` is the
// duzi that screen (and the layered editor's "Areas on a page") calls.
#include "api/permission_entry.h"
#include "api/tressel_api_client.h"
#include "foundation/log_service.h"
#include "foundation/save_file.h"
#include "pdf/pdf_redact_tool.h"
#include "pdf/pdf_redaction.h"
#include "shell/progress_overlay.h"
#include "viewers/thumbnail_renderer.h"

#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace tressel {

class WorkbenchHost;
class PdfRedactionScreen;

class RedactedCopyDriver {
public:
    // PDFs of this size and more need the user's confirmation.
    static constexpr qint64 kLargePdfBytes = 104'857'600;
    static constexpr const char* kRootKeyPath = "m/0'/0'/0'";

    struct Options {
        LogService* log = nullptr;                    // default: the application's
        std::shared_ptr<ThumbnailRenderer> renderer;  // the screen's pages; default: the helper
        PdfRedactTool tool;                           // the redaction service's helper
        // The working folder (default: currentTresselDirectory).
        std::function<QCoro::Task<std::optional<QString>>()> workingFolder;
        // Where the screen is opened (default: a page over the workbench's window).
        std::function<QCoro::Task<void>(QWidget* context, PdfRedactionScreen* screen)> openScreen;
        // Called with each screen as it opens (tests drive it).
        std::function<void(PdfRedactionScreen*)> onScreenOpened;
    };

    RedactedCopyDriver(WorkbenchHost* view, Options options);
    ~RedactedCopyDriver();

    // The body's dudiviv action.
    QCoro::Task<void> handleDudivivPressed();
    // The duzi; true when the output was written and registered and the
    // receipt shown.
    QCoro::Task<bool> handlePdfSectionRedactionPressed(QString file, QString grantAccessText, QString ttl,
                                                       PdfRedactionSubmission submission);

    // The permission objects sent with the registration.
    static Json buildPermissions(const QList<PermissionEntry>& entries, const QStringList& grantedEmails,
                                 const QString& redactedPath, const QString& ownerEmail, PdfRedactionFormat format);
    // "<prefix><base>.<document id><extension>" of an input file.
    static QString outputFileName(const QString& inputPath, std::optional<qint64> documentId,
                                  PdfRedactionFormat format);
    // The openers the receipt lists.
    static QStringList receiptOpeners(const QStringList& grantedEmails, const QString& ownerEmail,
                                      const QList<PermissionEntry>& entries);
    // A failure's text with every "Exception: " taken out.
    static QString failureText(std::exception_ptr failure);

    // The screen open now, if any.
    PdfRedactionScreen* screen() const;
    ProgressOverlayController* progressController() { return &progress_; }

private:
    QCoro::Task<QString> bake(QString file, QString ttl, PdfRedactionSubmission submission,
                              std::optional<QString> serveAfter);
    // The steps of a bake. The "baked" folder of the working folder.
    static QCoro::Task<QString> bakedFolder(std::function<QCoro::Task<std::optional<QString>>()> workingFolder);
    // Registers the copy `placed` aside as `output`, looks it up, and puts
    // it into place. A registration whose outcome is unknown puts it into
    // place too (it may be registered) and throws
    // RegistrationUnknownException; any other failure leaves it aside.
    QCoro::Task<void> registerAndPlace(DocumentRegistration registration, std::shared_ptr<SaveFile> placed,
                                       QString output);
    QString ownerEmail() const;
    void showWarning(const QString& text);

    QPointer<WorkbenchHost> view_;
    Options options_;
    LogService* log_;
    ProgressOverlayController progress_;
    QPointer<PdfRedactionScreen> screen_;
};

}  // namespace tressel
