#pragma once

// The blocks every sign-in and onboarding step is built from, so that all
// steps look, read and announce themselves alike. None calls a service;
// only `AuthSystemState` keeps state of its own (whether its action runs).
#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QLabel;
class QTimer;
class QVBoxLayout;

namespace tressel {

// The tone of a status message.
enum class AuthStatusKind { neutral, success, warning, danger };
struct AuthStatusColors {
    QRgb background;
    QRgb foreground;
};
AuthStatusColors statusColors(AuthStatusKind kind);

// Logo and product name over a rule.
class AuthBrand : public QWidget {
    Q_OBJECT
public:
    explicit AuthBrand(QWidget* parent = nullptr);
};

// A screen's title and optional subtitle. Announced: the block is read out
// as one heading whenever it is shown.
class AuthIntro : public QWidget {
    Q_OBJECT
public:
    struct Options {
        QString title;
        std::optional<QString> subtitle;
        QString titleKey;
        QString announcementKey;
        bool announce = false;
    };
    explicit AuthIntro(Options options, QWidget* parent = nullptr);
    // What a screen reader speaks for an announced block.
    static QString announcement(const QString& title, const std::optional<QString>& subtitle);
    // Measures the texts again at the next layout: a block laid out
    // narrower once keeps the height of its wrapped lines until then.
    void remeasure();

protected:
    void showEvent(QShowEvent* event) override;

private:
    bool announce_;
};

// A labelled text field with its validation message under it.
class AuthField : public QWidget {
    Q_OBJECT
public:
    using Validator = std::function<std::optional<QString>(const QString&)>;
    struct Options {
        QString key;        // objectName of the text field
        QString label;
        bool obscure = false;
        bool digitsOnly = false;
        int maxLength = 0;  // 0: no limit
        Validator validator;
        // The lines of room its message line keeps.
        int messageLines = 1;
    };
    explicit AuthField(Options options, QWidget* parent = nullptr);

    QLineEdit* input() const { return input_; }
    QString text() const { return input_->text(); }
    void setText(const QString& text) { input_->setText(text); }
    // Runs the validator; shows its message (or hides it). True when valid.
    bool validate();
    void clearValidation();
    // Shows a refusal that concerns this field (the server's answer) in its
    // message line, until the field is edited or validated again.
    void refuse(const QString& message);
    // A view that stands at the right end inside the field (a toggle, a mark).
    void setSuffix(QWidget* suffix);

private:
    QLineEdit* input_;
    QLabel* error_;
    QWidget* suffixHost_;
    Validator validator_;
    bool refused_ = false;
};

// A button that shows a loading mark in place of its text while busy and is
// spoken as "<text>, in progress".
class AuthButton : public QPushButton {
    Q_OBJECT
public:
    AuthButton(const QString& text, QWidget* parent = nullptr);
    void setLabel(const QString& text);
    QString label() const { return label_; }
    void setBusy(bool busy);
    bool busy() const { return busy_; }

private:
    QString label_;
    bool busy_ = false;
    QWidget* mark_ = nullptr;
};

// The button and field styles of the sign-in steps.
struct AuthVisual {
    static void primaryButton(QPushButton* button, bool compact = false);
    static void secondaryButton(QPushButton* button);
    // Error colour for retry links inside danger panels.
    static void linkButton(QPushButton* button, bool danger = false);
};

// What a status panel says under `title`: `message` without the title it
// may open with (the title is not read twice).
QString panelBody(const QString& title, const QString& message);

// A title and message on the kind's colours, with an optional action at
// the right. Live: read out at once whenever it appears or changes.
class AuthStatusPanel : public QFrame {
    Q_OBJECT
public:
    AuthStatusPanel(const QString& title, const QString& message, AuthStatusKind kind, QPushButton* action = nullptr,
                    bool live = false, QWidget* parent = nullptr);
    static QString spokenLabel(const QString& title, const QString& message) { return title + QStringLiteral(". ") + message; }
    void setTexts(const QString& title, const QString& message);
    void setKind(AuthStatusKind kind);
    AuthStatusKind kind() const { return kind_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QLabel* title_;
    QLabel* message_;
    bool live_;
    AuthStatusKind kind_;
};

// The desktop set-up rail with its four steps.
class AuthProgressRail : public QFrame {
    Q_OBJECT
public:
    explicit AuthProgressRail(int currentStep, QWidget* parent = nullptr);
    static QStringList stepLabels();
    enum class StepState { completed, current, upcoming };
    static StepState stepState(int index, int current);
    static QString spokenStep(int index, int current);
};

// A small spinning ring; spoken as its label.
class AuthLoadingMark : public QWidget {
    Q_OBJECT
public:
    AuthLoadingMark(const QString& label, bool onLight, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {18, 18}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool onLight_;
    int angle_ = 0;
    QTimer* timer_;
};

// A full-panel state with one retry action (maintenance, offline).
class AuthSystemState : public QWidget {
    Q_OBJECT
public:
    struct Options {
        QString label;
        QString title;
        QString message;
        QString actionLabel;
        std::function<QCoro::Task<void>()> action;
        bool actionDisabled = false;
        std::optional<QString> hint;
        bool embedded = false;
    };
    explicit AuthSystemState(Options options, QWidget* parent = nullptr);

    void setActionDisabled(bool disabled);
    bool running() const { return running_; }
    AuthButton* button() const { return button_; }
    // Runs the action unless it runs already or is disabled; a failure is
    // passed on after the button has been restored.
    QCoro::Task<void> runAction();

private:
    void refresh();

    Options options_;
    bool running_ = false;
    AuthButton* button_;
};

// A modal confirmation that a click outside does not close: title, text,
// "Cancel" (secondary) and the confirming action (primary, compact). True
// when the user confirmed.
bool confirmDialog(QWidget* parent, const QString& key, const QString& title, const QString& text,
                   const QString& confirmLabel);

// A vertical gap of `height` pixels.
QWidget* vgap(int height);

// A message line under the control it speaks of: small wrapping text whose
// room (`lines` lines, more only for a longer message) is kept while it is
// hidden, so a message that comes or goes moves nothing of the form. Named
// `key`.
QLabel* messageLine(const QString& key, int lines = 1);
// The room `line` (a message line) keeps from now on: `lines` lines.
void keepLines(QLabel* line, int lines);
// Shows `message` in `line` in `color` (none: hides it), spoken as `spoken`
// (none: the message); live, it is read out at once when it appears or changes.
void sayInLine(QLabel* line, const QString& message, QRgb color, const QString& spoken = QString(), bool live = true);

}  // namespace tressel
