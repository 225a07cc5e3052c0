#pragma once

// The bakes of the workbench: the standard duzi of every selected file, one
// after the other, and the run of one duzi under the progress card that the
// layered hand-off uses as well. Each outcome is shown in the card's surface
// as the duzi receipt or an error card.
#include "api/exchanged_models.h"
#include "api/layer_names.h"
#include "api/permission_entry.h"
#include "sealing/text_redaction.h"
#include "services/duzi_service.h"
#include "shell/alert_overlay.h"
#include "shell/overlay_surface.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QRgb>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace tressel {

class WorkbenchHost;


// A snack bar with its duration.
using TimedMessage = std::function<void(const QString& text, QRgb background, bool withOk, std::chrono::milliseconds)>;

// The application's message area, when there is one.
TimedMessage applicationMessages();

// Files above this size ask before they are baked.
inline constexpr qint64 kLargeFileThreshold = 419430400;
// Files above this size cannot take a custom cover.
inline constexpr qint64 kCustomCoverSizeLimit = 52428800;

struct DuziDriverOptions {
    // Snack bars (default: the application's message area).
    TimedMessage showMessage;
    // The per-file bar of a batch (default: with the application's message
    // area, each bar takes the place of the last instead of queueing behind
    // it; with `showMessage` handed in, that).
    TimedMessage showBatchProgress;
    // Handed to every DuziService.
    DuziServiceOptions service;
};

// One file to bake and how.
struct BakingRun {
    QString file;
    QString grantAccessText;
    QString ttl;
    QStringList selectedFields;
    OrderedTextMap fieldPermissions;
    std::optional<QString> serveAfter;
    QString name;
    int batchIndex = 0;
    int batchTotal = 1;
    bool isLastInBatch = false;
    std::optional<LayeredDuziRequest> layeredRequest;
    // None: the workbench's openers.
    std::optional<QList<PermissionEntry>> permissionEntries;
    std::optional<QList<TextRedaction>> textRedactions;
};

// "You are about to duzi a large file! …" for a file of `bytes`.
QString largeFileWarningText(qint64 bytes);

class DuziDriver : public QObject {
    Q_OBJECT
public:
    DuziDriver(WorkbenchHost* view, DuziDriverOptions options);

    // The body's standard duzi action: guards, the shortcut name, every
    // selected file, then the form is reset.
    QCoro::Task<void> handleDuziPressed();
    // Bakes the whole selection, one file after the other.
    QCoro::Task<void> duziSelectedFiles(std::optional<QString> serveAfter);
    // One duzi under the progress card; true when it succeeded and its
    // outcome was shown.
    QCoro::Task<bool> startBaking(BakingRun run);
    CoverChoice coverChoiceForDuzi() const;

    // The surface of the last run while its card is still shown.
    OverlaySurface* lastSurface() const { return lastSurface_; }

private:
    // How long the steps of one run took, and its wrapper notice.
    struct BakingTimes {
        QElapsedTimer total;
        qint64 createMs = 0;
        qint64 duziMs = 0;
        std::optional<QString> notice;
    };
    // The steps of one run (startBaking). The file's size: an unreadable
    // file throws (a `single` file's run shows its card), a large one asks
    // first; false when the user declined.
    QCoro::Task<bool> admitFileSize(QString file, bool single);
    // The duzi itself, as the progress card runs it.
    std::function<QCoro::Task<QString>()> bakingTask(BakingRun run, QList<PermissionEntry> openers, CoverChoice cover,
                                                     std::shared_ptr<BakingTimes> times) const;
    // A success: the shortcut (once per batch), then the receipt, the
    // batch's receipt or nothing (a middle file of a batch).
    QCoro::Task<void> showBaked(BakingRun run, QList<PermissionEntry> openers, bool customCover, QString baked,
                                OverlaySurface* surface);
    // A failure's card, with "Try again" when the run got no answer.
    static AlertOverlay* failureCard(QPointer<DuziDriver> self, const BakingRun& run,
                                     const QList<PermissionEntry>& openers, bool customCover,
                                     std::exception_ptr failure, OverlaySurface* surface);

    struct BatchReceipt {
        AlertOverlay::DuziReceiptArgs args;
    };
    // The receipt of a batch of `total` files: the files baked, the folder
    // of the last output.
    BatchReceipt batchReceipt(int total) const;
    QCoro::Task<void> saveShortcut(QString name, QList<PermissionEntry> entries);
    void message(const QString& text, QRgb background, bool withOk, std::chrono::milliseconds duration);
    void showCard(QWidget* card);
    // Closes the batch's surface unless a card was presented on it.
    void closeBatchSurface();

    QPointer<WorkbenchHost> view_;
    DuziDriverOptions options_;
    QPointer<OverlaySurface> lastSurface_;
    // The surface a batch runs under: kept open with its progress card
    // between files, and handed to the next file's run.
    QPointer<OverlaySurface> batchSurface_;
    // Files baked in the current batch, and whether its shortcut was saved.
    int bakedInBatch_ = 0;
    std::optional<QString> lastBakedPath_;
    bool shortcutSaved_ = false;
    // The last file was not baked because the user declined.
    bool cancelled_ = false;
    QStringList batchOpeners_;
    QString batchExpiry_;
    QString batchAvailableFrom_;
};

}  // namespace tressel
