#pragma once

// The result card: notices, errors, refusals and the receipts of an opening
// and of a duzi. Presented on an operation's `OverlaySurface` or laid over
// a page on its own.
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QLabel;
class QHBoxLayout;
class QScrollArea;
class QVBoxLayout;

namespace tressel {

// A file name as a wrapping label shows it: a break is allowed after each
// "/", "_", "-" and "." (a zero-width space), so a long name wraps between
// its parts, never inside a word, unless one part alone is too wide.
QString breakableFileName(const QString& name);

struct AlertOverlayContent {
    enum class Kind { info, error, denied, openReceipt, duziReceipt };
    Kind kind = Kind::info;
    QString title;
    QString message;
    // denied
    std::optional<QString> path;
    // openReceipt
    QString openedPath;
    std::optional<bool> viewerOpened;
    // duziReceipt
    std::optional<QString> originalFile;
    std::optional<QString> bakedFile;
    std::optional<QString> bakedDirectory;
    QStringList openers;
    std::optional<QString> expiry;
    std::optional<QString> availableFrom;
};

class AlertOverlay : public QWidget {
    Q_OBJECT
public:
    using Share = std::function<QCoro::Task<void>(QString, QRect)>;
    using FolderOpener = std::function<QCoro::Task<void>(QString)>;

    AlertOverlay(AlertOverlayContent content, std::function<void()> onDismiss, Share share = {},
                 QWidget* parent = nullptr);

    static AlertOverlay* error(const QString& title, const QString& message, std::function<void()> onDismiss);
    static AlertOverlay* info(const QString& title, const QString& message, std::function<void()> onDismiss);
    struct DuziReceiptArgs {
        QString title;
        QString message;
        QStringList openers;
        std::optional<QString> expiry;
        std::optional<QString> availableFrom;
        std::optional<QString> bakedFile;
        std::optional<QString> bakedDirectory;
        std::optional<QString> originalFile;
    };
    // Throws std::invalid_argument unless exactly one of the two outputs is set.
    static AlertOverlay* duziReceipt(DuziReceiptArgs args, std::function<void()> onDismiss, Share share = {});
    static AlertOverlay* openReceipt(const QString& message, const QString& openedPath,
                                     std::optional<bool> viewerOpened, std::function<void()> onDismiss);

    const AlertOverlayContent& content() const { return content_; }
    QString actionError() const;
    // Where folder actions go; `openDirectory` unless a test replaces it.
    void setFolderOpener(FolderOpener opener) { openFolder_ = std::move(opener); }

    void dismiss();

    // Offers "Try again" beside "Done" on an error card: the card is
    // dismissed and `retry` repeats the operation that failed (one that got
    // no answer in time, or whose connection was lost).
    void offerRetry(std::function<void()> retry);
    bool offersRetry() const { return retryButton_ != nullptr; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void buildCard();
    void buildOpened();
    void buildDenied();
    QVBoxLayout* fullSurfaceColumn(const QString& key, int maxWidth);
    QWidget* folderButton(const QString& label, const QString& folder);
    QCoro::Task<void> openFolder(QString folder);
    QCoro::Task<void> shareBakedFile(QWidget* button);
    void setActionError(const QString& text);
    void fitMiddle();

    AlertOverlayContent content_;
    std::function<void()> onDismiss_;
    Share share_;
    FolderOpener openFolder_;
    bool dismissed_ = false;
    bool entered_ = false;
    bool fillsSurface_ = false;
    QWidget* card_ = nullptr;
    QLabel* actionError_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QHBoxLayout* buttons_ = nullptr;
    QWidget* retryButton_ = nullptr;
};

}  // namespace tressel
