/*
 * Draws the permission editor and computes the rule lists it hands to its host. The constructor
 * builds the fixed parts once: inputs, error labels, panels and empty host layouts. After that,
 * rebuild() refills the hosts from inputs_, the two error texts and the two open flags. A user's
 * change runs through permission_rules, which returns a fresh list without touching the old one,
 * and hand() passes that list to onChanged. The rows follow when the host answers with
 * setInputs(), so code that changes state here must end in rebuild(), directly or through
 * setError().
 */
#include "workbench/permission_editor.h"

#include "shell/keyboard_focus.h"
#include "shell/theme.h"
#include "workbench/workbench_icons.h"
#include "workbench/workbench_widgets.h"

#include <QAction>
#include <QCheckBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace tressel {

namespace {

// These are compared exactly with PermissionEntry::direction(). The avatar and row colours treat
// whatever is not kAllow as blocked, while blockedEntries() asks for kBlock itself, so a rule with
// a third value would appear in neither list.
const QString kAllow = QStringLiteral("+");
const QString kBlock = QStringLiteral("-");
// QRgb holds alpha in its top byte, so the leading FF makes these tints opaque. They are painted
// through fromRgba(), which keeps that alpha.
constexpr QRgb kAllowTint = 0xFFDBF2DF;
constexpr QRgb kBlockTint = 0xFFFFE9E5;
constexpr QRgb kDarkGrey = 0xFF4A4A4A;
constexpr QRgb kBlockedPanelTint = 0xFFFBF1EE;

// Ignores letter case but not surrounding blanks, so callers trim typed text first.
bool sameText(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// The round mark at the start of an access row.
class Avatar : public QWidget {
public:
    // The icon and colours are fixed here from the entry and the widget keeps no link to it. A
    // changed rule therefore needs a new Avatar, which the row rebuild provides.
    Avatar(const PermissionEntry& entry, QWidget* parent = nullptr) : QWidget(parent) {
        setFixedSize(32, 32);
        blocked_ = entry.direction() != kAllow;
        WorkbenchIcon kind = WorkbenchIcon::person;
        // The group test comes first, so a rule with a gid gets the group icon whatever its
        // address is. A rule without an address compares unequal to "*" and keeps the person icon.
        if (entry.gid()) {
            kind = WorkbenchIcon::group;
        } else if (entry.emailAddress() == QStringLiteral("*")) {
            kind = WorkbenchIcon::globe;
        }
        // The chosen kind is also published as a dynamic property, because the painted icon itself
        // can't be read back from the widget.
        setProperty("icon", kind == WorkbenchIcon::group   ? QStringLiteral("group")
                            : kind == WorkbenchIcon::globe ? QStringLiteral("globe")
                                                           : QStringLiteral("person"));
        icon_ = workbenchIcon(kind, blocked_ ? palette::error : kDarkGrey, 18);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgba(blocked_ ? kBlockTint : kAllowTint));
        p.drawEllipse(rect());
        // An 18 px icon in the 32 px circle leaves (32 - 18) / 2 = 7 px on each side.
        icon_.paint(&p, QRect(7, 7, 18, 18));
    }

private:
    bool blocked_ = false;
    QIcon icon_;
};

// The 16 × 16 "G" mark at the start of a group row.
class PermissionIdentityMark : public QWidget {
public:
    explicit PermissionIdentityMark(QWidget* parent = nullptr) : QWidget(parent) {
        setObjectName(QStringLiteral("permission_identity_mark"));
        setFixedSize(16, 16);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor::fromRgba(palette::body), 1));
        // A 1 px pen is centred on its path, so the half-pixel offset puts the outline on whole
        // pixels. The 15 px side then covers 0 to 16 and stays inside the widget.
        p.drawRoundedRect(QRectF(0.5, 0.5, 15, 15), 2, 2);
        QFont mono = AppTheme::monoFont(13);
        mono.setPointSize(10);
        p.setFont(mono);
        p.drawText(rect(), Qt::AlignCenter, QStringLiteral("G"));
    }
};

// Returned without a parent; the layout it is added to gives it one, and with that an owner. The
// same holds for the other widget helpers here.
QFrame* divider() {
    auto* line = new QFrame;
    line->setProperty("divider", true);
    line->setFrameShape(QFrame::NoFrame);
    return line;
}

// Starts hidden and empty. rebuild() sets its text and visibility from the matching optional
// error, so nothing else should show or hide it.
QLabel* errorLabel(const QString& key) {
    auto* label = plainLabel(QString());
    label->setObjectName(key);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: %1; font-size: 11pt;").arg(cssColor(palette::error)));
    label->hide();
    return label;
}

// The input method hint advises on-screen keyboards and checks nothing. Whether a text is
// acceptable is decided in addTyped(), which also takes group names.
QLineEdit* typedInput(const QString& key, const QString& hint, const QString& accessibleName) {
    auto* input = new QLineEdit;
    input->setObjectName(key);
    input->setPlaceholderText(hint);
    input->setAccessibleName(accessibleName);
    input->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    input->setFixedHeight(44);
    return input;
}

QFrame* inputFrame(const QString& key, QLineEdit* input) {
    auto* frame = new QFrame;
    frame->setObjectName(key);
    auto* row = new QVBoxLayout(frame);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(input);
    return frame;
}

}  // namespace

// ---- the list computations ----

namespace permission_rules {

// If both rules have a gid, the ids alone decide and the addresses are not looked at. A group rule
// and a pure e-mail rule fall through to false, even when their display names are the same.
bool entriesMatch(const PermissionEntry& a, const PermissionEntry& b) {
    if (a.gid() && b.gid()) {
        return *a.gid() == *b.gid();
    }
    if (a.emailAddress() && b.emailAddress()) {
        return sameText(*a.emailAddress(), *b.emailAddress());
    }
    return false;
}

// Since direction is ignored in the match, this is also how a rule changes sides: [a+, b+] with
// the rule a- gives [b+, a-]. The new rule must stay last, because addTypedPrincipal() reads it
// back with last().
QList<PermissionEntry> replacing(const QList<PermissionEntry>& current, const PermissionEntry& rule) {
    QList<PermissionEntry> next;
    for (const PermissionEntry& entry : current) {
        if (!entriesMatch(entry, rule)) {
            next.append(entry);
        }
    }
    next.append(rule);
    return next;
}

// A later rule of the shortcut also replaces an earlier one of the same shortcut. Starting from
// [x+], the shortcut [x-, y+, x+] goes through [x-] and [x-, y+] to [y+, x+].
QList<PermissionEntry> applyShortcut(const QList<PermissionEntry>& current, const Shortcut& shortcut) {
    QList<PermissionEntry> next = current;
    for (const PermissionEntry& rule : shortcut.permissionsJson) {
        next = replacing(next, rule);
    }
    return next;
}

// Uses equality rather than entriesMatch(), so it is narrower than replacing(). Equal duplicates
// all go at once, and an absent rule leaves the list as it was.
QList<PermissionEntry> removing(const QList<PermissionEntry>& current, const PermissionEntry& rule) {
    QList<PermissionEntry> next;
    for (const PermissionEntry& entry : current) {
        if (!(entry == rule)) {
            next.append(entry);
        }
    }
    return next;
}

// A blank user address matches nothing, so without a known user no rule is taken out of the
// allowed list. Group rules without an address don't match either, even if the user belongs to the
// group.
bool isCurrentUser(const PermissionEntry& entry, const QString& currentUserEmail) {
    const QString me = currentUserEmail.trimmed().toLower();
    if (me.isEmpty() || !entry.emailAddress()) {
        return false;
    }
    return entry.emailAddress()->trimmed().toLower() == me;
}

// The checks run in a fixed order: blank text, the user's own address, a group name, then an
// address pattern. The first that applies decides. Exactly one of three results comes back: an
// error, a new list with clearInput set, or clearInput alone when there is nothing to add.
TypedOutcome addTyped(const QList<PermissionEntry>& current, const QString& typed, const QString& direction,
                      const QString& currentUserEmail, const QList<Group>& groups, bool groupsEnabled) {
    TypedOutcome outcome;
    const QString text = typed.trimmed();
    if (text.isEmpty()) {
        outcome.error = QString::fromLatin1(kEnterPrincipalError);
        return outcome;
    }
    const QString me = currentUserEmail.trimmed();
    if (!me.isEmpty() && sameText(me, text)) {
        if (direction != kAllow) {
            outcome.error = QString::fromLatin1(kBlockYourselfError);
        } else {
            // The owner row already stands for the signed-in user.
            outcome.clearInput = true;
        }
        return outcome;
    }
    // Group names are tried before the pattern check because a name such as "Design team" is not
    // an address and would be refused there. The name must match in full apart from letter case,
    // and the first group in list order wins. With groups off, the same text goes on to the
    // pattern check.
    if (groupsEnabled) {
        for (const Group& group : groups) {
            if (sameText(group.groupName, text)) {
                outcome.clearInput = true;
                outcome.newEntries = replacing(current, PermissionEntry::group(group.id, group.groupName, direction));
                return outcome;
            }
        }
    }
    if (!PermissionEmailValidator::isValidPattern(text, true)) {
        outcome.error = QString::fromLatin1(kInvalidPrincipalError);
        return outcome;
    }
    outcome.clearInput = true;
    // The address is stored trimmed but in the letter case typed. Matching ignores case, so typing
    // it again in other letters replaces the rule instead of adding a second one.
    outcome.newEntries =
        replacing(current, PermissionEntry(direction, text, std::nullopt, {}, permissionDisplayName(text)));
    return outcome;
}

// A blank filter gives the full list. The order of the groups is kept, and the filter may match
// anywhere in the name: "sig" finds "Design".
QList<Group> visibleGroups(const QList<Group>& groups, const QString& filter) {
    const QString needle = filter.trimmed().toLower();
    if (needle.isEmpty()) {
        return groups;
    }
    QList<Group> visible;
    for (const Group& group : groups) {
        if (group.groupName.toLower().contains(needle)) {
            visible.append(group);
        }
    }
    return visible;
}

}  // namespace permission_rules

// ---- the view ----

PermissionEditor::PermissionEditor(PermissionEditorInputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)) {
    setObjectName(QStringLiteral("permission_editor"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("permission_box"));
    box->setStyleSheet(QStringLiteral("QFrame#permission_box { background: %1; border: 1px solid %2; border-radius: 8px; }")
                           .arg(cssColor(palette::paper), cssColor(palette::line)));
    auto* boxColumn = new QVBoxLayout(box);
    boxColumn->setContentsMargins(12, 12, 12, 12);
    boxColumn->setSpacing(6);

    principalInput_ = typedInput(QStringLiteral("permission_principal_input"),
                                 QStringLiteral("Add people, Groups, or domains"),
                                 QStringLiteral("Add people, Groups, or domains"));
    principalFrame_ = inputFrame(QStringLiteral("permission_input_control"), principalInput_);
    boxColumn->addWidget(principalFrame_);
    connect(principalInput_, &QLineEdit::returnPressed, this, &PermissionEditor::submitPrincipal);
    connect(principalInput_, &QLineEdit::textChanged, this, [this] {
        // Typing after a refusal removes the error. The test keeps ordinary keystrokes from
        // rebuilding the whole editor when there is no error to remove.
        if (inputError_) {
            setError(kAllow, std::nullopt);
        }
    });
    principalError_ = errorLabel(QStringLiteral("permission_input_error"));
    boxColumn->addWidget(principalError_);

    auto* heading = plainLabel(QStringLiteral("People with access"));
    heading->setObjectName(QStringLiteral("permission_access_heading"));
    setTextStyle(heading, TextStyle::labelLarge);
    boxColumn->addWidget(heading);
    // The host layouts are permanent places in the column whose contents are replaced on rebuild.
    // Keeping the inputs outside them lets typed text and cursor survive a refresh.
    accessHost_ = new QVBoxLayout;
    accessHost_->setSpacing(0);
    boxColumn->addLayout(accessHost_);
    toolHost_ = new QVBoxLayout;
    toolHost_->setSpacing(0);
    boxColumn->addLayout(toolHost_);

    groupPanel_ = new QWidget;
    groupPanel_->setObjectName(QStringLiteral("permission_group_panel"));
    auto* panelColumn = new QVBoxLayout(groupPanel_);
    panelColumn->setContentsMargins(0, 4, 0, 0);
    panelColumn->setSpacing(0);
    groupFilter_ = new QLineEdit;
    groupFilter_->setObjectName(QStringLiteral("permission_group_filter"));
    groupFilter_->setFixedHeight(44);
    panelColumn->addWidget(groupFilter_);
    // Filtering refills the group rows alone and leaves the rest of the editor as it is. The rows
    // contain new buttons, so the tab order has to be set again here, as rebuild() does for a full
    // refresh.
    connect(groupFilter_, &QLineEdit::textChanged, this, [this] {
        rebuildGroupPanel();
        keepTabOrder(this);
    });
    groupRowsHost_ = new QVBoxLayout;
    groupRowsHost_->setSpacing(0);
    panelColumn->addLayout(groupRowsHost_);
    boxColumn->addWidget(groupPanel_);
    column->addWidget(box);

    statusHost_ = new QVBoxLayout;
    statusHost_->setSpacing(0);
    column->addLayout(statusHost_);

    blockedToggle_ = new DisclosureButton(QStringLiteral("blocked_openers_disclosure"),
                                          QStringLiteral("blocked_openers_chevron"));
    // The flag is the source of truth; rebuildBlocked() copies it to the button and the panel.
    // Code that wants the panel open sets the flag and rebuilds, as addGroup() does.
    connect(blockedToggle_, &QAbstractButton::clicked, this, [this] {
        blockedExpanded_ = !blockedExpanded_;
        rebuild();
    });
    column->addWidget(blockedToggle_, 0, Qt::AlignLeft);

    blockedPanel_ = new QWidget;
    blockedPanel_->setObjectName(QStringLiteral("blocked_openers_list"));
    blockedPanel_->setAttribute(Qt::WA_StyledBackground);
    blockedPanel_->setStyleSheet(
        QStringLiteral("QWidget#blocked_openers_list { background: %1; }").arg(cssColor(kBlockedPanelTint)));
    auto* blockedColumn = new QVBoxLayout(blockedPanel_);
    blockedColumn->setContentsMargins(12, 12, 12, 12);
    blockedColumn->setSpacing(6);
    blockInput_ = typedInput(QStringLiteral("permission_blocked_input"),
                             QStringLiteral("Block an email or a whole domain, then press Enter"),
                             QStringLiteral("Block someone"));
    blockFrame_ = inputFrame(QStringLiteral("permission_blocked_input_control"), blockInput_);
    blockedColumn->addWidget(blockFrame_);
    connect(blockInput_, &QLineEdit::returnPressed, this, &PermissionEditor::submitBlock);
    connect(blockInput_, &QLineEdit::textChanged, this, [this] {
        if (blockError_) {
            setError(kBlock, std::nullopt);
        }
    });
    blockErrorLabel_ = errorLabel(QStringLiteral("permission_blocked_error"));
    blockedColumn->addWidget(blockErrorLabel_);
    blockedRowsHost_ = new QVBoxLayout;
    blockedRowsHost_->setSpacing(0);
    blockedColumn->addLayout(blockedRowsHost_);
    auto* note = plainLabel(QStringLiteral(
        "Blocked always wins. A blocked person stays out even if a domain or Group would include them."));
    note->setObjectName(QStringLiteral("blocked_precedence_note"));
    note->setWordWrap(true);
    setTextStyle(note, TextStyle::bodySmall);
    blockedColumn->addWidget(note);
    column->addWidget(blockedPanel_);
    column->addStretch();

    // Has to be last, because it uses the labels, hosts and panels created above without null
    // checks.
    rebuild();
}

PermissionEditor::~PermissionEditor() = default;

// Replaces the inputs as a whole, callbacks included, so a host must pass the complete set and not
// just the changed part.
void PermissionEditor::setInputs(PermissionEditorInputs inputs) {
    inputs_ = std::move(inputs);
    rebuild();
}

// Leaves out the user's own allow rules, since rebuildAccessList() draws an owner row in their
// place. They stay in inputs_.entries and so are carried along in each new list.
QList<PermissionEntry> PermissionEditor::allowedEntries() const {
    QList<PermissionEntry> allowed;
    for (const PermissionEntry& entry : inputs_.entries) {
        if (entry.direction() == kAllow && !permission_rules::isCurrentUser(entry, inputs_.currentUserEmail)) {
            allowed.append(entry);
        }
    }
    return allowed;
}

QList<PermissionEntry> PermissionEditor::blockedEntries() const {
    // A block of the signed-in user's own address (it can only come with a
    // shortcut) is listed and counted, so that it can be seen and removed.
    QList<PermissionEntry> blocked;
    for (const PermissionEntry& entry : inputs_.entries) {
        if (entry.direction() == kBlock) {
            blocked.append(entry);
        }
    }
    return blocked;
}

// Decides both whether the "Use a Group" button exists and whether the open panel may show, so the
// panel can't appear without its button.
bool PermissionEditor::groupsCanBeOffered() const {
    return !inputs_.optionsLoading && inputs_.groupsEnabled && !inputs_.groups.isEmpty();
}

// ---- actions ----

void PermissionEditor::submitPrincipal() {
    addTypedPrincipal(kAllow, principalInput_);
    principalInput_->setFocus(Qt::OtherFocusReason);
}

void PermissionEditor::submitBlock() {
    addTypedPrincipal(kBlock, blockInput_);
    blockInput_->setFocus(Qt::OtherFocusReason);
}

// The direction picks the rule's sign and also which of the two error texts is set. An error
// leaves the typed text in place for correction.
void PermissionEditor::addTypedPrincipal(const QString& direction, QLineEdit* input) {
    const permission_rules::TypedOutcome outcome = permission_rules::addTyped(
        inputs_.entries, input->text(), direction, inputs_.currentUserEmail, inputs_.groups, inputs_.groupsEnabled);
    if (outcome.error) {
        setError(direction, outcome.error);
        return;
    }
    // Accepted without a new list: the user typed their own address into the allow input. The host
    // is not called, since no rule changes.
    if (!outcome.newEntries) {
        input->clear();
        setError(direction, std::nullopt);
        return;
    }
    // The new rule is the last one because replacing() appends it. This must be read before the
    // list is handed on.
    const bool typedGroup = outcome.newEntries->last().gid().has_value();
    hand(*outcome.newEntries);
    input->clear();
    if (typedGroup) {
        // A group rule clears only the error of the principal input.
        inputError_.reset();
        if (direction == kBlock) {
            blockError_.reset();
        }
    } else {
        // An address rule clears both errors, whichever input it came from. A group rule typed
        // into the allow input leaves the block input's error standing.
        inputError_.reset();
        blockError_.reset();
    }
    // Opens the blocked panel so that the new rule can be seen. The rebuild() below reads inputs_,
    // so the row itself appears once the host has passed the list back.
    if (direction == kBlock) {
        blockedExpanded_ = true;
    }
    rebuild();
}

// Called by the group panel's buttons. It goes through replacing() like typed text, so a group
// ends up with a single rule. The block input's error is left alone.
void PermissionEditor::addGroup(const Group& group, const QString& direction) {
    hand(permission_rules::replacing(inputs_.entries, PermissionEntry::group(group.id, group.groupName, direction)));
    inputError_.reset();
    if (direction == kBlock) {
        blockedExpanded_ = true;
    }
    rebuild();
}

// The flag is set before the list is handed on, so that a host calling setInputs() from within
// onChanged already rebuilds with the blocked panel open.
void PermissionEditor::removePermission(const PermissionEntry& entry) {
    if (entry.direction() == kBlock) {
        blockedExpanded_ = true;
    }
    hand(permission_rules::removing(inputs_.entries, entry));
    rebuild();
}

// Passing nullopt clears the error. Any direction other than kAllow addresses the block input's
// error.
void PermissionEditor::setError(const QString& direction, std::optional<QString> error) {
    (direction == kAllow ? inputError_ : blockError_) = std::move(error);
    rebuild();
}

// The way out for every rule change. It leaves inputs_.entries to the host: without a callback, or
// if the host ignores the list, the editor goes on showing the old rules.
void PermissionEditor::hand(QList<PermissionEntry> entries) {
    if (inputs_.onChanged) {
        inputs_.onChanged(std::move(entries));
    }
}

// ---- building ----

void PermissionEditor::rebuild() {
    principalError_->setText(inputError_.value_or(QString()));
    principalError_->setVisible(inputError_.has_value());
    blockErrorLabel_->setText(blockError_.value_or(QString()));
    blockErrorLabel_->setVisible(blockError_.has_value());
    rebuildAccessList();
    rebuildToolRow();
    // groupPanelOpen_ is not reset when groups can't be offered. A panel the user opened hides
    // while options load and comes back afterwards.
    groupPanel_->setVisible(groupPanelOpen_ && groupsCanBeOffered());
    // isVisibleTo() tells whether the panel would show if the editor did, so the rows are also
    // built in the constructor, before the editor is on screen. isVisible() would be false then. A
    // hidden panel keeps its old rows until it is shown again.
    if (groupPanel_->isVisibleTo(this)) {
        rebuildGroupPanel();
    }
    rebuildStatus();
    rebuildBlocked();
    keepTabOrder(this);
}

// Serves the owner row, the allowed rows and the blocked rows. An empty label means the entry's
// display name. A trailing label takes the place of the remove button, even if removable is true.
// The caller puts the returned row into a layout, which gives it an owner.
QWidget* PermissionEditor::accessRow(const PermissionEntry& entry, bool removable, const QString& label,
                                     const QString& trailingLabel, const QString& key) {
    const bool blocked = entry.direction() != kAllow;
    const QString shown = label.isEmpty() ? entry.displayName() : label;
    auto* row = new QWidget;
    row->setObjectName(key);
    row->setFixedHeight(48);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(10);
    auto* avatar = new Avatar(entry);
    avatar->setObjectName(QStringLiteral("permission-access-avatar-") +
                          (blocked ? QStringLiteral("blocked") : QStringLiteral("allowed")) + QLatin1Char('-') +
                          entry.displayName());
    line->addWidget(avatar);
    auto* text = new ElidedLabel(shown);
    text->setObjectName(QStringLiteral("permission_access_text"));
    // The colour alone would not tell a screen reader the direction, so it is spoken as part of
    // the name, for example "Block " followed by the shown text.
    text->setAccessibleName((entry.direction() == kAllow ? QStringLiteral("Allow ") : QStringLiteral("Block ")) +
                            shown);
    text->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(blocked ? palette::error : palette::ink)));
    line->addWidget(text, 1);
    if (!trailingLabel.isEmpty()) {
        auto* trailing = plainLabel(trailingLabel);
        trailing->setObjectName(QStringLiteral("permission_access_trailing"));
        setTextStyle(trailing, TextStyle::bodySmall);
        line->addWidget(trailing);
    } else if (removable) {
        auto* remove = new QToolButton;
        remove->setObjectName(QStringLiteral("permission-access-remove-") + entry.displayName());
        remove->setFixedSize(44, 44);
        remove->setAutoRaise(true);
        remove->setIcon(workbenchIcon(WorkbenchIcon::close, palette::muted, 18));
        remove->setToolTip(QStringLiteral("Remove ") + entry.displayName());
        remove->setAccessibleName(QStringLiteral("Remove ") + entry.displayName());
        // The handler holds its own copy of the entry, because the list the row was built from is
        // a temporary one and is gone by the time of the click.
        connect(remove, &QToolButton::clicked, this, [this, entry] { removePermission(entry); });
        line->addWidget(remove);
    }
    return row;
}

void PermissionEditor::rebuildAccessList() {
    clearLayout(accessHost_);
    const QString me = inputs_.currentUserEmail.trimmed();
    const QList<PermissionEntry> allowed = allowedEntries();
    // With no known user there is no address for an owner row, so this text stands in for it. As
    // soon as one allowed rule exists, the list is shown instead, without an owner row.
    if (me.isEmpty() && allowed.isEmpty()) {
        auto* empty = plainLabel(QStringLiteral("Only you"));
        empty->setObjectName(QStringLiteral("permission_access_empty"));
        setTextStyle(empty, TextStyle::bodySmall);
        accessHost_->addWidget(empty);
        return;
    }
    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("permission_access_list"));
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    bool first = true;
    if (!me.isEmpty()) {
        // The owner entry is made up for display and is not part of inputs_.entries. That is why
        // its row must not be removable: there may be no such rule to remove.
        const PermissionEntry owner(kAllow, me, std::nullopt, {}, permissionDisplayName(me));
        column->addWidget(accessRow(owner, false, me + QStringLiteral(" (you)"), QStringLiteral("Owner"),
                                    QStringLiteral("permission_current_user")));
        first = false;
    }
    for (const PermissionEntry& entry : allowed) {
        // The divider goes before each row but the first, so an owner row and two allowed rules
        // give two dividers.
        if (!first) {
            column->addWidget(divider());
        }
        first = false;
        column->addWidget(accessRow(entry, true, QString(), QString(),
                                    QStringLiteral("permission-access-row-") + entry.displayName()));
    }
    accessHost_->addWidget(list);
}

void PermissionEditor::rebuildToolRow() {
    clearLayout(toolHost_);
    const bool offerGroups = groupsCanBeOffered();
    const bool offerShortcuts = !inputs_.optionsLoading && inputs_.shortcutsEnabled && !inputs_.shortcuts.isEmpty();
    // The shortcut test here leaves out optionsLoading, unlike offerShortcuts. While options load,
    // known shortcuts keep the row in place although the picker itself is left out.
    const bool showToolRow =
        offerGroups || (inputs_.shortcutsEnabled && !inputs_.shortcuts.isEmpty()) || inputs_.showSaveAsShortcut;
    if (!showToolRow) {
        return;
    }
    auto* tools = new QWidget;
    tools->setObjectName(QStringLiteral("permission_tool_row"));
    auto* row = new QHBoxLayout(tools);
    row->setContentsMargins(0, 4, 0, 0);
    row->setSpacing(8);
    if (offerGroups) {
        auto* useGroup = new QPushButton(QStringLiteral("Use a Group"));
        useGroup->setObjectName(QStringLiteral("use_group_button"));
        setButtonKind(useGroup, ButtonKind::text);
        useGroup->setIcon(workbenchIcon(WorkbenchIcon::group, palette::body, 18));
        useGroup->setMinimumHeight(44);
        connect(useGroup, &QPushButton::clicked, this, [this] {
            groupPanelOpen_ = !groupPanelOpen_;
            rebuild();
        });
        row->addWidget(useGroup);
    }
    if (offerShortcuts) {
        auto* picker = new QToolButton;
        picker->setObjectName(QStringLiteral("use_shortcut_button"));
        picker->setText(QStringLiteral("Use shortcut"));
        picker->setIcon(workbenchIcon(WorkbenchIcon::bookmark, palette::body, 18));
        picker->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        picker->setToolTip(QStringLiteral("Use a saved shortcut"));
        picker->setPopupMode(QToolButton::InstantPopup);
        picker->setAutoRaise(true);
        picker->setMinimumHeight(44);
        // The picker is the menu's parent because QToolButton::setMenu() doesn't take ownership.
        // This way the menu goes when the picker is replaced.
        auto* menu = new QMenu(picker);
        menu->setObjectName(QStringLiteral("use_shortcut_menu"));
        for (const Shortcut& shortcut : inputs_.shortcuts) {
            // The number is how many rules the shortcut holds: one named "Team" with three rules
            // reads "Team · 3".
            QAction* item = menu->addAction(shortcut.shortcutName + QStringLiteral(" · ") +
                                            QString::number(shortcut.permissionsJson.size()));
            // The shortcut is copied at build time, but the entries are read at the click, so it
            // is applied to the list as it then stands. There is no rebuild() here; the rows
            // change when the host calls setInputs().
            connect(item, &QAction::triggered, this, [this, shortcut] {
                hand(permission_rules::applyShortcut(inputs_.entries, shortcut));
            });
        }
        menu->setStyleSheet(QStringLiteral("QMenu::item { min-height: 48px; padding: 0 16px; }"));
        picker->setMenu(menu);
        row->addWidget(picker);
    }
    if (inputs_.showSaveAsShortcut) {
        auto* check = new QCheckBox(QStringLiteral("Save as shortcut"));
        check->setObjectName(QStringLiteral("save_as_shortcut_checkbox"));
        check->setChecked(inputs_.saveAsShortcut);
        // Listens to clicked() and not toggled(), because setChecked() doesn't emit clicked().
        // Setting the box back below therefore does not call the host a second time.
        connect(check, &QCheckBox::clicked, this, [this, check](bool checked) {
            if (inputs_.onSaveAsShortcutChanged) {
                inputs_.onSaveAsShortcutChanged(checked);
            }
            // The box shows the host's value, whatever the click did.
            check->setChecked(inputs_.saveAsShortcut);
        });
        row->addWidget(check);
    }
    row->addStretch();
    toolHost_->addWidget(tools);
}

void PermissionEditor::rebuildGroupPanel() {
    clearLayout(groupRowsHost_);
    const int count = static_cast<int>(inputs_.groups.size());
    // Six groups show without a filter, the seventh brings it in. The number in the placeholder
    // counts all groups, not those that match.
    groupFilter_->setVisible(count > 6);
    groupFilter_->setPlaceholderText(QStringLiteral("Filter %1 Groups…").arg(count));
    const QList<Group> visible = permission_rules::visibleGroups(inputs_.groups, groupFilter_->text());
    // rebuild() comes here with at least one group in the list, so an empty result then means that
    // the filter text matched none.
    if (visible.isEmpty()) {
        auto* none = plainLabel(QStringLiteral("No Groups match \"%1\".").arg(groupFilter_->text().trimmed()));
        none->setObjectName(QStringLiteral("permission_group_none"));
        setTextStyle(none, TextStyle::bodySmall);
        groupRowsHost_->addWidget(none);
        return;
    }
    for (const Group& group : visible) {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("permission_group_row-") + group.id);
        row->setMinimumHeight(44);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        line->addWidget(new PermissionIdentityMark);
        auto* name = new ElidedLabel(group.groupName);
        name->setObjectName(QStringLiteral("permission_group_name"));
        line->addWidget(name, 1);
        auto* members = plainLabel(QStringLiteral("%1 %2").arg(group.memberCount).arg(
            group.memberCount == 1 ? QStringLiteral("member") : QStringLiteral("members")));
        members->setObjectName(QStringLiteral("permission_group_members"));
        setTextStyle(members, TextStyle::bodySmall);
        line->addWidget(members);
        // Looks in the whole rule list, not just one side. E-mail rules have no gid and compare
        // unequal to the group's id.
        std::optional<PermissionEntry> existing;
        for (const PermissionEntry& entry : inputs_.entries) {
            if (entry.gid() == group.id) {
                existing = entry;
                break;
            }
        }
        // A group with a rule shows its state instead of the two buttons. To change sides from the
        // panel, the rule must first be removed in its access row, which brings the buttons back.
        if (existing) {
            const bool allowed = existing->direction() == kAllow;
            auto* state = plainLabel(allowed ? QStringLiteral("Allowed") : QStringLiteral("Blocked"));
            state->setObjectName(QStringLiteral("permission_group_state-") + group.id);
            state->setStyleSheet(QStringLiteral("color: %1; font-weight: 600;")
                                     .arg(cssColor(allowed ? kDarkGrey : palette::error)));
            line->addWidget(state);
        } else {
            auto* allow = new QPushButton(QStringLiteral("Allow"));
            allow->setObjectName(QStringLiteral("group_allow-") + group.id);
            allow->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; padding: 6px 14px; "
                                                "border-radius: 4px; font-weight: 600; }")
                                     .arg(cssColor(palette::ink)));
            // The group is copied into the handler because the filtered list is local to this
            // method and ends with it.
            connect(allow, &QPushButton::clicked, this, [this, group] { addGroup(group, kAllow); });
            line->addWidget(allow);
            auto* block = new QPushButton(QStringLiteral("Block"));
            block->setObjectName(QStringLiteral("group_block-") + group.id);
            // The 1 px border plus 5 px and 13 px of padding equals the 6 px and 14 px of the
            // borderless Allow button, so both have the same padding box.
            block->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid "
                                                "%1; padding: 5px 13px; border-radius: 4px; font-weight: 600; }")
                                     .arg(cssColor(palette::error)));
            connect(block, &QPushButton::clicked, this, [this, group] { addGroup(group, kBlock); });
            line->addWidget(block);
        }
        groupRowsHost_->addWidget(row);
    }
}

// Loading takes precedence over a failure, so during a retry the old error is not shown if the
// host sets optionsLoading. With neither flag the host layout stays empty.
void PermissionEditor::rebuildStatus() {
    clearLayout(statusHost_);
    if (inputs_.optionsLoading) {
        auto* line = new QWidget;
        line->setObjectName(QStringLiteral("permission_options_loading"));
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(0, 0, 0, 0);
        auto* icon = new QLabel;
        icon->setPixmap(workbenchIcon(WorkbenchIcon::clock, palette::muted, 16).pixmap(16, 16));
        row->addWidget(icon);
        auto* text = new LiveLabel(QStringLiteral("Loading Groups and shortcuts…"));
        text->setAccessibleName(QStringLiteral("Loading Groups and shortcuts"));
        setTextStyle(text, TextStyle::bodySmall);
        row->addWidget(text, 1);
        statusHost_->addWidget(line);
    } else if (inputs_.optionsFailed) {
        auto* line = new QWidget;
        line->setObjectName(QStringLiteral("permission_options_error"));
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(0, 0, 0, 0);
        auto* text = new LiveLabel(QStringLiteral("Groups and shortcuts could not be loaded."));
        setTextStyle(text, TextStyle::bodySmall);
        row->addWidget(text);
        // Without a callback the failure is still reported, but with no button that would do
        // nothing.
        if (inputs_.onRetryOptions) {
            auto* retry = new QPushButton(QStringLiteral("Retry"));
            retry->setObjectName(QStringLiteral("permission_options_retry"));
            setButtonKind(retry, ButtonKind::text);
            // The handler works on its own copy of the callback, so it does not depend on inputs_,
            // which setInputs() may replace while the retry runs.
            const auto onRetry = inputs_.onRetryOptions;
            connect(retry, &QPushButton::clicked, this, [onRetry] { onRetry(); });
            row->addWidget(retry);
        }
        row->addStretch();
        statusHost_->addWidget(line);
    }
}

// The rows are refilled even while the panel is closed, so opening it finds them current. The
// count in the toggle's label comes from the same list as the rows, so the two agree.
void PermissionEditor::rebuildBlocked() {
    const QList<PermissionEntry> blocked = blockedEntries();
    blockedToggle_->setLabel(QStringLiteral("Blocked (%1) · Block someone…").arg(blocked.size()));
    blockedToggle_->setExpanded(blockedExpanded_);
    blockedToggle_->setAccessibleDescription(blockedExpanded_ ? QStringLiteral("expanded")
                                                              : QStringLiteral("collapsed"));
    blockedPanel_->setVisible(blockedExpanded_);
    clearLayout(blockedRowsHost_);
    bool first = true;
    for (const PermissionEntry& entry : blocked) {
        if (!first) {
            blockedRowsHost_->addWidget(divider());
        }
        first = false;
        // Blocked rows are built as removable, including a block of the user's own address, which
        // has no other place in the editor where it could be taken out.
        blockedRowsHost_->addWidget(
            accessRow(entry, true, QString(), QString(), QStringLiteral("permission-access-row-") + entry.displayName()));
    }
}

}  // namespace tressel
