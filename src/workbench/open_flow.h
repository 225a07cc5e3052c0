#pragma once

// Opening a sealed file from the workbench: a short wait, the server's view
// of the file (owner, layers, recipients, a message) under the checksum it
// was registered with, at most one open-time dialog, then the open service
// under the progress card, the hand-off of the opened copy to the desktop
// and the receipt, refusal or error card. Every wait is followed by a check
// that the run is still the workbench's current one.
#include "services/decrypt_service.h"
#include "shell/overlay_surface.h"
#include "word/layered/word_decrypter.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

namespace tressel {

class WorkbenchHost;


struct OpenFlowOptions {
    // Handed to every DecryptService.
    DecryptServiceOptions service;
    // The wait before the lookup (on the workbench's clock).
    std::chrono::milliseconds settle{100};
};

// What the open flow keeps of the server's answer about a file: never the
// released keys.
struct PreviewMetadata {
    bool isSuccess = false;
    std::optional<bool> isOwner;
    std::optional<bool> hasLayering;
    std::optional<QStringList> authorizedUsers;
    std::optional<QString> msg;
    std::optional<QString> error;
    std::optional<QString> reason;
    std::optional<int> statusCode;

    QString logLine() const;
};

// The dialog an answer calls for before the open.
enum class OpenTimeDialog { none, viewChooser, ownerNotice, redactedNotice };
OpenTimeDialog openTimeDialogFor(const PreviewMetadata& metadata, const QString& path);

// "<name> was handed to your default viewer." or "No viewer accepted
// <name>. …", followed by the Word restore summary when there is one and by
// what the open left out ("Pages 2 and 4 were withheld: no key for them.").
QString openedHandoffMessage(const QString& name, const std::optional<DocxRestoreCount>& restored, bool viewerOpened,
                             const std::optional<WithheldParts>& withheld = std::nullopt);

// The card for an open the service could not do.
struct RefusalCard {
    bool denied = false;  // the access-denied card (with the sealed file's path)
    QString title;
    QString text;
};
// By the service's status: 403, 410 or any other. `formatted` is the
// service's formatted failure; a local failure (status 200) is shown
// without its status.
// A refusal that carries the serve-after time names it (in local time).
RefusalCard refusalCardFor(const std::optional<int>& status, const std::optional<QString>& error,
                           const std::optional<QString>& reason, const QString& formatted,
                           const std::optional<QDateTime>& openableAt = std::nullopt);
// The text of the error card when the open service threw.
QString openFailureText(const std::optional<int>& status, const std::optional<QString>& error,
                        const std::optional<QString>& reason, const QString& formatted, const QString& failure);

// The checksum under which the server knows the file: a cover PDF's
// embedded sealed file, else the file itself.
QCoro::Task<QString> calculatePreviewMetadataChecksum(QString path);

class SealedFileOpener : public QObject {
    Q_OBJECT
public:
    SealedFileOpener(WorkbenchHost* view, OpenFlowOptions options);

    // The whole open of `path`, as run `generation` of the workbench.
    QCoro::Task<void> startDecryption(QString path, int generation);
    bool isCurrentDecryption(int generation, const QString& path) const;

    // The surface of the last open while its card is still shown.
    OverlaySurface* lastSurface() const { return lastSurface_; }

private:
    void showOpenedHandoff(const QString& path, const DecryptService& service, OverlaySurface* surface,
                           bool viewerOpened);
    // The steps of startDecryption, each checking after its waits that the
    // run is still current. The wait on the view's clock.
    QCoro::Task<void> settle();
    // The first look at the file: false (its card shown) when it cannot be
    // a sealed file, or when the run is no longer current.
    QCoro::Task<bool> admitSealedFile(QString path, int generation);
    // What the open-time lookup decided.
    struct PreviewStep {
        bool proceed = true;
        // The recipient whose view the owner chose; none: the owner's own.
        std::optional<QString> viewAs;
        // The file's own checksum, while the file is unchanged since.
        std::optional<QString> fileChecksum;
    };
    // The checksum, the lookup with metadata and its open-time dialog.
    QCoro::Task<PreviewStep> preview(QString path, int generation);
    // The open-time dialog of `metadata`: the view chosen, or none when the
    // open goes no further (cancelled, or no longer current).
    QCoro::Task<std::optional<std::optional<QString>>> openTimeChoice(PreviewMetadata metadata, QString path,
                                                                      int generation);
    // The open under the progress card and its outcome's card.
    QCoro::Task<void> openUnderCard(QString path, std::optional<QString> viewAs, std::optional<QString> fileChecksum);
    // An opened copy handed to the desktop, or named by its receipt (also
    // once the opener is gone).
    static QCoro::Task<void> handOver(QPointer<SealedFileOpener> self, QString opened,
                                      std::shared_ptr<DecryptService> service, OverlaySurface* surface);

    QPointer<WorkbenchHost> view_;
    OpenFlowOptions options_;
    QPointer<OverlaySurface> lastSurface_;
};

}  // namespace tressel
