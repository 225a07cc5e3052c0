#pragma once

// The Quick Duzi form: shown while regular files are selected for baking.
// It says what will be baked, lets the sender add and remove files, shows
// the host's permission editor, lets the sender choose the duzi style, the
// expiry, the serve-after date, the cover and the display name, and starts
// the duzi. The form owns only the chosen style and whether "More options"
// is open; everything else comes from the host on every setInputs() and
// goes back through the host's callbacks.
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QAbstractButton;
class QBoxLayout;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace tressel {

class DisclosureButton;
class ElidedLabel;
class LiveLabel;
class TextController;

// The duzi styles, in the order the host dispatches on.
enum class DuziSetupStyle { standard, layered, dudiviv };

// One selected file as the form lists it.
struct SelectedDuziFile {
    QString path;  // identifies the file to the remove callback
    QString name;  // its base name, shown

    bool operator==(const SelectedDuziFile&) const = default;
};

struct SelectedDuziSetupInputs {
    QList<SelectedDuziFile> files;
    QString selectionLabel;
    QString selectionDetail;  // empty: no second line
    std::function<void()> onAddFiles;
    std::function<void(QString)> onFileRemoved;
    std::function<void()> onClose;
    // Shown unchanged under "Who can open it"; the form takes it as a child.
    QWidget* permissionEditor = nullptr;
    bool layeredAvailable = false;
    bool dudivivAvailable = false;
    bool jsonMalformed = false;
    QString ttl;
    std::function<void(QString)> onTtlChanged;
    QString serveAfterText;
    bool hasServeAfter = false;
    std::function<void()> onPickServeAfter;
    std::function<void()> onClearServeAfter;
    // Shown in "More options" when given; the form takes it as a child.
    QWidget* coverOptions = nullptr;
    QString outputDescription;
    // The display name; owned by the host.
    QPointer<TextController> displayNameController;
    std::function<void(QString)> onDisplayNameChanged;
    bool canDuzi = true;
    std::optional<QString> duziUnavailableReason;
    std::function<void(DuziSetupStyle)> onDuzi;
};

inline constexpr const char* kDisplayNameMessage = "Display name must be populated.";

// "Custom (<value>)" for what is not a decimal integer, else whole days,
// whole hours or seconds: "2 days", "2 hours", "90 seconds".
QString customTtlLabel(const QString& value);

class SelectedDuziSetup : public QWidget {
    Q_OBJECT
public:
    explicit SelectedDuziSetup(SelectedDuziSetupInputs inputs, QWidget* parent = nullptr);
    ~SelectedDuziSetup() override;

    // New inputs; a chosen style that is no longer available returns to
    // standard first.
    void setInputs(SelectedDuziSetupInputs inputs);
    const SelectedDuziSetupInputs& inputs() const { return inputs_; }

    DuziSetupStyle style() const { return style_; }
    bool moreOptionsExpanded() const { return moreOptionsExpanded_; }

    bool displayNameValid() const;
    bool styleAvailable(DuziSetupStyle style) const;
    bool canSubmit() const;
    QString primaryLabel() const;
    QString primaryKey() const;
    QString outputFact() const;

    // Validates every field the form shows (the display name, while it is
    // shown), letting each show its message; true when all pass.
    bool validate();

    // The primary button: calls onDuzi with the style when it may.
    void commit();

private:
    // The parts of the form, built once.
    void addHeaderBar(QVBoxLayout* column);
    void addFileBar(QVBoxLayout* column);
    void addStylePicker(QVBoxLayout* column);
    void addMoreOptions(QVBoxLayout* column);
    void setStyle(DuziSetupStyle style);
    // `withFiles`: the rows of the selected files are rebuilt as well.
    void refresh(bool withFiles = true);
    void refreshFiles();
    void refreshStyles();
    void refreshTtl();
    void refreshOutput();
    void adopt(QVBoxLayout* slot, QPointer<QWidget>& held, QWidget* next);
    void onNameEdited(const QString& text);

    SelectedDuziSetupInputs inputs_;
    DuziSetupStyle style_ = DuziSetupStyle::standard;
    bool moreOptionsExpanded_ = false;
    bool nameTouched_ = false;

    QLabel* headerLabel_ = nullptr;
    ElidedLabel* selectionLabel_ = nullptr;
    QLabel* selectionDetail_ = nullptr;
    QToolButton* removeSelected_ = nullptr;
    QWidget* selectedFiles_ = nullptr;
    QVBoxLayout* selectedRows_ = nullptr;
    QVBoxLayout* editorSlot_ = nullptr;
    QPointer<QWidget> editor_;
    QList<QAbstractButton*> styleCards_;
    DisclosureButton* moreOptions_ = nullptr;
    QWidget* morePanel_ = nullptr;
    QWidget* ttlField_ = nullptr;
    QPushButton* serveAfter_ = nullptr;
    QLabel* serveAfterText_ = nullptr;
    QToolButton* clearServeAfter_ = nullptr;
    QVBoxLayout* coverSlot_ = nullptr;
    QPointer<QWidget> cover_;
    QWidget* nameBox_ = nullptr;
    QLineEdit* nameField_ = nullptr;
    QLabel* nameError_ = nullptr;
    QWidget* outputBox_ = nullptr;
    ElidedLabel* outputLabel_ = nullptr;
    QPushButton* primary_ = nullptr;
    QLabel* nameMessage_ = nullptr;
    LiveLabel* unavailable_ = nullptr;
    QMetaObject::Connection controllerLink_;
};

}  // namespace tressel
