#pragma once

// The full-page screen on which a user marks rectangular areas of a PDF's
// pages to hide, chooses (when the caller lets them) between a readable
// redacted PDF and a sealed-only file, and starts the duzi. The screen seals
// nothing itself: it hands a PdfRedactionSubmission to the caller's `onDuzi`
// and closes its own page when the answer is true.
#include "api/permission_entry.h"
#include "foundation/log_service.h"
#include "pdf/pdf_redaction.h"
#include "viewers/pdf_page_view.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSizeF>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QBoxLayout;
class QGridLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace tressel {

class PdfRedactionScreen : public QWidget {
    Q_OBJECT
public:
    struct Inputs {
        QString file;
        std::function<QCoro::Task<bool>(PdfRedactionSubmission)> onDuzi;
        std::function<void()> onBack;        // may be empty
        std::function<void()> onChangeFile;  // may be empty: "Change" acts as back
        std::optional<PdfRedactionFormat> initialFormat;
        QList<PermissionEntry> permissions;
        QString displayName;
        QString ttl = QStringLiteral("2592000");
        QString serveAfter = QStringLiteral("Right away");
    };
    struct Services {
        std::shared_ptr<ThumbnailRenderer> renderer;  // default: the helper
        LogService* log = nullptr;                    // default: the application's
    };

    struct HistoryEntry {
        int pageIndex = 0;
        RedactionArea redaction;
    };
    // The areas by page in the order a page last gained its first area.
    using RedactionsByPage = QList<std::pair<int, QList<RedactionArea>>>;
    struct Cleared {
        RedactionsByPage redactionsByPage;
        QList<HistoryEntry> history;
    };

    static constexpr int kWideLayout = 1180;
    static constexpr int kWideToolbar = 560;
    static constexpr int kMaxColumn = 1320;

    PdfRedactionScreen(Inputs inputs, Services services, QWidget* parent = nullptr);
    ~PdfRedactionScreen() override;

    // ---- state ----
    const RedactionsByPage& redactionsByPage() const { return redactionsByPage_; }
    QList<RedactionArea> allRedactions() const;
    int historySize() const { return int(history_.size()); }
    bool holdsClearedRedactions() const { return cleared_ != nullptr; }
    PdfRedactionFormat selectedFormat() const { return selectedFormat_; }
    bool drawMode() const { return drawMode_; }
    int currentPage() const { return currentPage_; }
    int pageCount() const { return pageCount_; }
    const QList<QSizeF>& pageSizes() const { return pageSizes_; }
    bool isLoading() const { return isLoading_; }
    std::optional<QString> loadError() const { return loadError_; }
    bool isBaking() const { return isBaking_; }
    int loadGeneration() const { return loadGeneration_; }
    PdfPageView* pageView() const { return pageView_; }

    // ---- actions ----
    QCoro::Task<void> loadPdf();
    void addRedaction(int pageIndex, const RedactionArea& area);
    void undo();
    void clearAll();
    void toggleDrawMode();
    void selectFormat(PdfRedactionFormat format);
    void goToPage(int pageIndex);
    QCoro::Task<void> duzi();

    // ---- derived texts ----
    QString displayFileName() const;
    QString outputFileName() const;
    static QString outputFileName(const QString& displayName, PdfRedactionFormat format);
    static QString formatTTL(const QString& ttl);
    // The first four bytes as lower-case hex pairs, "<empty>" for none.
    static QString formatHeader(const QByteArray& bytes);
    static bool looksLikePdf(const QByteArray& bytes);
    // The display names of the allow ("+") or block ("-") rules, once each.
    static QString openersText(const QList<PermissionEntry>& entries, const QString& direction);

    static inline const QString kLoadFailure = QStringLiteral(
        "Tressel couldn't load this PDF. It may be damaged, password-protected, or unavailable on this device.");
    static inline const QString kDuziFailure =
        QStringLiteral("Tressel could not finish this duzi. Your marked areas are still here.");

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildHeader(QVBoxLayout* column);
    void buildToolbar(QVBoxLayout* column);
    void buildBody(QVBoxLayout* column);
    QWidget* buildFailureView();
    void rebuildSummary();
    void layoutToolbar();
    void layoutBody();
    void refresh();
    void showPage();
    void forgetClearedRedactions();
    void restoreCleared(const std::shared_ptr<Cleared>& cleared);
    QList<RedactionArea> areasOf(int pageIndex) const;
    QSizeF pageSizeOf(int pageIndex) const;
    void changeFile();
    // Back to the setup, or to another file: marked areas are dropped only
    // after the person agrees.
    QCoro::Task<void> leave(bool toOtherFile);

    Inputs inputs_;
    std::shared_ptr<ThumbnailRenderer> renderer_;
    LogService* log_;

    RedactionsByPage redactionsByPage_;
    QList<HistoryEntry> history_;
    std::shared_ptr<Cleared> cleared_;
    PdfRedactionFormat selectedFormat_;
    bool drawMode_ = true;
    int currentPage_ = 0;
    int pageCount_ = 1;
    QList<QSizeF> pageSizes_;
    PdfRasterHandle document_;
    bool isLoading_ = true;
    std::optional<QString> loadError_;
    bool isBaking_ = false;
    int loadGeneration_ = 0;
    bool started_ = false;
    std::optional<QPointF> swipeStart_;

    // Widgets.
    QWidget* column_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QLabel* fileName_ = nullptr;
    QBoxLayout* headerRow_ = nullptr;
    QWidget* fileBox_ = nullptr;
    QPushButton* backButton_ = nullptr;
    QPushButton* changeButton_ = nullptr;
    QWidget* toolbar_ = nullptr;
    QGridLayout* toolbarGrid_ = nullptr;
    QPushButton* modeButton_ = nullptr;
    QLabel* modeLabel_ = nullptr;
    QWidget* modeDot_ = nullptr;
    QWidget* toolbarDivider_ = nullptr;
    QPushButton* undoButton_ = nullptr;
    QPushButton* clearButton_ = nullptr;
    QLabel* badge_ = nullptr;
    QPushButton* toolbarDuzi_ = nullptr;
    bool toolbarWide_ = true;
    QStackedWidget* body_ = nullptr;
    QWidget* loadingView_ = nullptr;
    QWidget* failureView_ = nullptr;
    QScrollArea* documentScroll_ = nullptr;
    QWidget* documentArea_ = nullptr;
    QBoxLayout* documentRow_ = nullptr;
    QWidget* documentPanel_ = nullptr;
    QLabel* hint_ = nullptr;
    QWidget* pager_ = nullptr;
    QVBoxLayout* pagerLayout_ = nullptr;
    QWidget* pagerLoading_ = nullptr;
    PdfPageView* pageView_ = nullptr;
    QPushButton* previousButton_ = nullptr;
    QPushButton* nextButton_ = nullptr;
    QLabel* pageLabel_ = nullptr;
    QWidget* summary_ = nullptr;
    QVBoxLayout* summaryColumn_ = nullptr;
    QPushButton* summaryDuzi_ = nullptr;
    bool bodyWide_ = true;
};

}  // namespace tressel
