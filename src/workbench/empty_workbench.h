#pragma once

// The face of the workbench while nothing is selected: a drop pad that takes
// dragged files and opens the file dialog when clicked, and under it the
// recent sealed files, baked or received, with the button that opens the
// matching folder. It keeps only presentation state; what it shows and what
// its controls do come from the body.
#include "workbench/recent_files.h"

#include <QAbstractButton>
#include <QRect>
#include <QScrollArea>
#include <QStringList>

#include <functional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tressel {

struct EmptyWorkbenchInputs {
    std::function<void()> onPickFiles;
    // The local paths dropped, in order, and how many dropped items were
    // not local files (they count as inaccessible).
    std::function<void(QStringList paths, int nonLocal)> onDropFiles;
    std::function<void()> onOpenBakedFolder;
    std::function<void()> onOpenReceivedFolder;
    QList<WorkbenchRecentFile> recentFiles;  // baked ones first, then received ones
    WorkbenchRecentState recentState = WorkbenchRecentState::loading;
    std::function<void(WorkbenchRecentFile)> onOpenRecentFile;
    std::function<void(WorkbenchRecentFile, QRect origin)> onShareRecentFile;
    std::function<void()> onRetryRecentFiles;
};

// The drop pad: one button for assistive technology, a drop target for files.
class DropPad : public QAbstractButton {
    Q_OBJECT
public:
    explicit DropPad(QWidget* parent = nullptr);

    bool dragging() const { return dragging_; }
    bool hovering() const { return hovering_; }
    bool focused() const { return focused_; }
    bool pressed() const { return pressed_; }
    // Dragging, hovering, focused or pressed.
    bool active() const { return dragging_ || hovering_ || focused_ || pressed_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

Q_SIGNALS:
    void dropped(QStringList paths, int nonLocal);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void setFlag(bool& flag, bool value);

    bool dragging_ = false;
    bool hovering_ = false;
    bool focused_ = false;
    bool pressed_ = false;
    QWidget* content_ = nullptr;
};

class EmptyWorkbench : public QScrollArea {
    Q_OBJECT
public:
    explicit EmptyWorkbench(EmptyWorkbenchInputs inputs, QWidget* parent = nullptr);

    void setInputs(EmptyWorkbenchInputs inputs);
    WorkbenchRecentKind recentKind() const { return kind_; }
    DropPad* pad() const { return pad_; }

private:
    void chooseKind(WorkbenchRecentKind kind);
    void rebuildHeader();
    void rebuildList();
    QWidget* statusLine(const QString& key, const QString& message, bool announce, QPushButton* action);
    QWidget* row(const WorkbenchRecentFile& file);

    EmptyWorkbenchInputs inputs_;
    WorkbenchRecentKind kind_ = WorkbenchRecentKind::baked;
    DropPad* pad_ = nullptr;
    QWidget* header_ = nullptr;
    QPushButton* bakedOption_ = nullptr;
    QPushButton* receivedOption_ = nullptr;
    QWidget* folderSubtree_ = nullptr;
    QPushButton* folderButton_ = nullptr;
    QWidget* list_ = nullptr;
    QVBoxLayout* listColumn_ = nullptr;
};

}  // namespace tressel
