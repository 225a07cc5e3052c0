#pragma once

// The protected sections of a text or Word document during a layered duzi:
// one row per section with its number, name, text and who may open it, and
// the dialogs that rename a section and set its viewers, delete one section
// or clear them all. Deletions act on the controller; names and viewers go
// back to the host through the two callbacks.
#include "sealing/text_redaction.h"

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>

class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace tressel {

class RedactionListPanel : public QWidget {
    Q_OBJECT
public:
    using SectionTextCallback = std::function<void(int section, const QString& text)>;

    // Section texts in rows, previews in the delete and edit dialogs.
    static constexpr int rowTextLimit = 60;
    static constexpr int deletePreviewLimit = 50;
    static constexpr int editPreviewLimit = 100;

    RedactionListPanel(TextRedactionController* controller, SectionTextCallback onPermissionsChanged,
                       SectionTextCallback onFieldNameChanged, QWidget* parent = nullptr);

    // The dialogs behind the row and header buttons; each ends when its
    // dialog closes. A section number that no longer exists does nothing.
    QCoro::Task<void> confirmDelete(int section);
    QCoro::Task<void> editSection(int section);
    QCoro::Task<void> confirmClear();

private:
    void rebuild();
    QWidget* rowFor(const TextRedaction& section);

    QPointer<TextRedactionController> controller_;
    SectionTextCallback onPermissionsChanged_;
    SectionTextCallback onFieldNameChanged_;
    QPushButton* clear_;
    QStackedWidget* body_;
    QWidget* list_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
};

}  // namespace tressel
