// The permission editor: typed allow and block rules, the owner row, groups
// and their panel, shortcuts, removal, the options lines and the blocked
// panel, driven the way a user drives them and held by a host that passes
// every new list back.
#include "shell/theme.h"
#include "support/screens.h"
#include "workbench/permission_editor.h"
#include "workbench/workbench_widgets.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QVBoxLayout>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tressel::test {
namespace {

// "+ann@x.com", "-gid:g1": a rule as the tests write it.
QString describe(const PermissionEntry& entry) {
    // The direction sign comes first. A group id takes precedence over an address, and an entry
    // with neither gives the sign alone.
    return entry.direction() + (entry.gid() ? QStringLiteral("gid:") + *entry.gid() : entry.emailAddress().value_or(QString()));
}

// Lists are compared as text so that a failure prints readable rules. Key paths and display names
// are not part of that text, so two rules that differ only there look the same and need checks of
// their own.
QStringList describe(const QList<PermissionEntry>& entries) {
    QStringList out;
    for (const PermissionEntry& entry : entries) {
        out << describe(entry);
    }
    return out;
}

// The inverse of describe(): "-gid:g1" gives the direction "-", the id "g1" and the made-up name
// "Group g1". Whatever lacks the gid prefix, including "*" and "*@partner.io", is built as an
// address. The first character is taken as the sign without a check, so a text must begin with
// one.
PermissionEntry rule(const QString& text) {
    const QString direction = text.left(1);
    const QString rest = text.mid(1);
    if (rest.startsWith(QLatin1String("gid:"))) {
        return PermissionEntry::group(rest.mid(4), QStringLiteral("Group ") + rest.mid(4), direction);
    }
    return PermissionEntry::email(rest, direction);
}

QList<PermissionEntry> rules(const QStringList& texts) {
    QList<PermissionEntry> out;
    for (const QString& text : texts) {
        out << rule(text);
    }
    return out;
}

QList<Group> someGroups(int count) {
    QList<Group> groups;
    for (int i = 1; i <= count; ++i) {
        // The last value is the member count, one less than the number in the name: Team 1 has 0
        // members, Team 2 has 1 and Team 3 has 2. This covers the wordings for none, one and
        // several.
        groups << Group{QStringLiteral("g%1").arg(i), QStringLiteral("Team %1").arg(i), i - 1};
    }
    return groups;
}

// The embedding view: keeps the list and rebuilds the editor with every new one.
class Host {
public:
    // The inputs are kept without the host's callback, and it is added on the way to the editor.
    // The editor is shown at a fixed size, so visibility checks and screenshots have a real
    // layout.
    explicit Host(PermissionEditorInputs in) : base(std::move(in)) {
        editor = std::make_unique<PermissionEditor>(withCallback(base));
        editor->resize(560, 700);
        editor->show();
    }
    // The callback holds a pointer to this host, so a Host must stay where it was built and must
    // not be moved.
    PermissionEditorInputs withCallback(PermissionEditorInputs in) {
        // Plays the part of the embedding view: the new list is stored, then handed straight back.
        // setInputs() therefore runs while the editor is still inside its own change handler, and
        // the editor has to bear being rebuilt at that moment.
        in.onChanged = [this](QList<PermissionEntry> next) {
            ++changes;
            base.entries = next;
            editor->setInputs(withCallback(base));
        };
        return in;
    }
    // Changes the inputs from outside, as new data from the embedding view would. It does not pass
    // through the callback, so `changes` still counts only what the editor itself handed back.
    void update(const std::function<void(PermissionEditorInputs&)>& change) {
        change(base);
        editor->setInputs(withCallback(base));
        QApplication::processEvents();
    }
    QLineEdit* principal() { return editor->findChild<QLineEdit*>(QStringLiteral("permission_principal_input")); }
    QLineEdit* block() { return editor->findChild<QLineEdit*>(QStringLiteral("permission_blocked_input")); }
    // Types the text and presses Enter; the block input takes its Enter
    // through the editor while its panel is closed.
    void type(QLineEdit* input, const QString& text) {
        input->setText(text);
        // Visibility is judged relative to the editor, so an input in a closed panel counts as
        // hidden even though the object exists. A hidden input cannot be relied on to take a key
        // press, so its submit method is called instead.
        if (input->isVisibleTo(editor.get())) {
            QTest::keyClick(input, Qt::Key_Return);
        } else if (input == block()) {
            editor->submitBlock();
        } else {
            editor->submitPrincipal();
        }
        QApplication::processEvents();
    }
    template <typename T = QWidget>
    T* find(const QString& key) {
        // Searches the whole editor by object name and gives null if there is no match. A rebuild
        // may replace widgets, so a pointer found before a change has to be looked up again after
        // it.
        return editor->findChild<T*>(key);
    }
    // False both for a part that does not exist and for one that is hidden, so a test that cares
    // about the difference has to check find() against null.
    bool shown(const QString& key) {
        QWidget* w = find(key);
        return w && w->isVisibleTo(editor.get());
    }
    void click(const QString& key) {
        auto* button = find<QAbstractButton>(key);
        // A failed ASSERT leaves this helper only, not the calling test, so the name of the
        // missing button is added to the message.
        ASSERT_NE(button, nullptr) << key.toStdString();
        button->click();
        QApplication::processEvents();
    }

    // The editor is declared after the inputs and is therefore destroyed before them, so the data
    // its callback writes to is still there for as long as the editor lives.
    PermissionEditorInputs base;
    std::unique_ptr<PermissionEditor> editor;
    int changes = 0;
};

class PermissionEditorTest : public ::testing::Test {
protected:
    // The theme is set before a test builds its first editor, so that sizes and screenshots come
    // from the styled widgets.
    PermissionEditorTest() { AppTheme::apply(*qApp); }
};

// One domain rule and ann as the signed-in user. Ann's address falls under that domain, but the
// rule is not her own, so it is listed as an ordinary allowed row.
PermissionEditorInputs standardInputs() {
    PermissionEditorInputs in;
    in.entries = rules({QStringLiteral("+*@corp.example")});
    in.currentUserEmail = QStringLiteral("ann@corp.example");
    return in;
}

// A table of typed texts for both inputs. Each case says what the list, the error and the input's
// text must be after Enter.
TEST_F(PermissionEditorTest, TypedRulesAndTheirRefusals) {
    // "@example.com" has 12 characters, so 242 letters give an address of 254 and 243 letters one
    // of 255. The two lie on either side of the longest accepted length.
    const QString long254 = QString(242, QLatin1Char('a')) + QStringLiteral("@example.com");
    const QString long255 = QString(243, QLatin1Char('a')) + QStringLiteral("@example.com");
    ASSERT_EQ(long254.size(), 254);
    struct Case {
        const char* name;
        bool blockInput;
        QString typed;
        bool groupsEnabled;
        QStringList start;
        QStringList expected;  // empty with an error: unchanged
        QString error;
        QString left;  // the input's text afterwards
    };
    // Most cases begin with this pair, a domain rule and one address, so an added rule can be seen
    // at the end and a moved one by its missing first place.
    const QStringList start = {QStringLiteral("+*@corp.example"), QStringLiteral("+bob@x.org")};
    const std::vector<Case> cases = {
        {"empty", false, QStringLiteral("   "), false, start, start, QString::fromLatin1(kEnterPrincipalError),
         QStringLiteral("   ")},
        {"empty block", true, QString(), false, start, start, QString::fromLatin1(kEnterPrincipalError), QString()},
        {"self allowed", false, QStringLiteral("  ANN@Corp.Example "), false, start, start, QString(), QString()},
        {"self blocked", true, QStringLiteral("Ann@corp.example"), false, start, start,
         QString::fromLatin1(kBlockYourselfError), QStringLiteral("Ann@corp.example")},
        {"everyone", false, QStringLiteral("*"), false, start, start + QStringList{QStringLiteral("+*")}, QString(),
         QString()},
        {"everyone blocked", true, QStringLiteral("*"), false, start, start + QStringList{QStringLiteral("-*")},
         QString(), QString()},
        {"domain", false, QStringLiteral(" *@Partner.io "), false, start,
         start + QStringList{QStringLiteral("+*@Partner.io")}, QString(), QString()},
        {"invalid", false, QStringLiteral("not an address"), false, start, start,
         QString::fromLatin1(kInvalidPrincipalError), QStringLiteral("not an address")},
        {"moved to block", true, QStringLiteral("BOB@x.org"), false, start,
         {QStringLiteral("+*@corp.example"), QStringLiteral("-BOB@x.org")}, QString(), QString()},
        {"group name when on", false, QStringLiteral("team 2"), true, start,
         start + QStringList{QStringLiteral("+gid:g2")}, QString(), QString()},
        {"group name when off", false, QStringLiteral("team 2"), false, start, start,
         QString::fromLatin1(kInvalidPrincipalError), QStringLiteral("team 2")},
        {"allowed group blocked by name", true, QStringLiteral("TEAM 1"), true,
         {QStringLiteral("+gid:g1"), QStringLiteral("+bob@x.org")},
         {QStringLiteral("+bob@x.org"), QStringLiteral("-gid:g1")}, QString(), QString()},
        {"254 characters", false, long254, false, start, start + QStringList{QStringLiteral("+") + long254},
         QString(), QString()},
        {"255 characters", false, long255, false, start, start, QString::fromLatin1(kInvalidPrincipalError), long255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PermissionEditorInputs in = standardInputs();
        in.entries = rules(c.start);
        in.groups = someGroups(3);
        in.groupsEnabled = c.groupsEnabled;
        // A new host for each case, so that errors, typed text and an opened panel do not carry
        // over.
        Host host(in);
        // Kept from before the typing and compared at the end of the round, to show that the
        // editor works on a list of its own.
        const QList<PermissionEntry> given = host.base.entries;
        QLineEdit* input = c.blockInput ? host.block() : host.principal();
        host.type(input, c.typed);
        EXPECT_EQ(describe(host.base.entries), c.expected);
        EXPECT_EQ(input->text(), c.left);
        // The error is read from the editor's state and from the label on the screen, and both
        // must agree. No error counts as an empty text.
        const std::optional<QString> error = c.blockInput ? host.editor->blockError() : host.editor->inputError();
        EXPECT_EQ(error.value_or(QString()), c.error);
        const QString errorKey =
            c.blockInput ? QStringLiteral("permission_blocked_error") : QStringLiteral("permission_input_error");
        EXPECT_EQ(host.find<QLabel>(errorKey)->text(), c.error);
        // A refusal hands nothing back; an accepted rule hands a new list.
        EXPECT_EQ(host.changes, c.expected == c.start ? 0 : 1);
        // An accepted block opens the blocked panel, so the user sees the rule that was just
        // added.
        if (c.blockInput && host.changes == 1) {
            EXPECT_TRUE(host.editor->blockedExpanded());
        }
        // Typed rules keep the letter case typed and carry no key paths.
        if (host.changes == 1 && !host.base.entries.last().gid()) {
            EXPECT_TRUE(host.base.entries.last().keyPath().isEmpty());
        }
        // The list the editor was given is never edited.
        EXPECT_EQ(describe(given), c.start);
    }
}

TEST_F(PermissionEditorTest, RowsOwnerEveryoneAndOnlyYou) {
    PermissionEditorInputs in = standardInputs();
    // One rule of each sort: the owner's own address, everyone, a domain, a block and a group.
    // Each has to end up in a different place or with a different look.
    in.entries = rules({QStringLiteral("+ann@corp.example"), QStringLiteral("+*"), QStringLiteral("+*@partner.io"),
                        QStringLiteral("-eve@x.org"), QStringLiteral("+gid:g1")});
    Host host(in);
    // The owner's own rule is the owner row, not an allowed row.
    auto* owner = host.find(QStringLiteral("permission_current_user"));
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(owner->findChild<ElidedLabel*>()->fullText(), QStringLiteral("ann@corp.example (you)"));
    EXPECT_EQ(owner->findChild<QLabel*>(QStringLiteral("permission_access_trailing"))->text(), QStringLiteral("Owner"));
    // The owner row has no button, so the owner's access cannot be removed from the list.
    EXPECT_EQ(owner->findChild<QToolButton*>(), nullptr);
    // The owner's own rule and the block are left out, and the remaining rules keep the order in
    // which they were given.
    EXPECT_EQ(describe(host.editor->allowedEntries()),
              (QStringList{QStringLiteral("+*"), QStringLiteral("+*@partner.io"), QStringLiteral("+gid:g1")}));
    // The object names are built from the display text: "*" reads as Everyone and "*@partner.io"
    // as Everyone at partner.io. The globe is kept for the first; a domain gets the same icon as a
    // person.
    EXPECT_EQ(host.find(QStringLiteral("permission-access-avatar-allowed-Everyone"))->property("icon"),
              QStringLiteral("globe"));
    EXPECT_EQ(host.find(QStringLiteral("permission-access-avatar-allowed-Everyone at partner.io"))->property("icon"),
              QStringLiteral("person"));
    EXPECT_EQ(host.find(QStringLiteral("permission-access-avatar-allowed-Group g1"))->property("icon"),
              QStringLiteral("group"));
    auto* everyone = host.find(QStringLiteral("permission-access-row-Everyone"));
    EXPECT_EQ(everyone->findChild<ElidedLabel*>()->accessibleName(), QStringLiteral("Allow Everyone"));
    EXPECT_EQ(everyone->findChild<QToolButton*>()->toolTip(), QStringLiteral("Remove Everyone"));
    // The closed panel still tells how many rules it holds, so a block is not overlooked while the
    // list is hidden.
    EXPECT_EQ(host.find<QAbstractButton>(QStringLiteral("blocked_openers_disclosure"))->text(),
              QStringLiteral("Blocked (1) · Block someone…"));
    EXPECT_FALSE(host.shown(QStringLiteral("blocked_openers_list")));
    saveScreen(host.editor.get(), QStringLiteral("permission_editor_rows"));

    // The owner alone, then nobody at all.
    host.update([](PermissionEditorInputs& i) { i.entries = {}; });
    EXPECT_TRUE(host.shown(QStringLiteral("permission_current_user")));
    EXPECT_FALSE(host.shown(QStringLiteral("permission_access_empty")));
    host.update([](PermissionEditorInputs& i) { i.currentUserEmail = QStringLiteral("  "); });
    EXPECT_TRUE(host.shown(QStringLiteral("permission_access_empty")));
    EXPECT_EQ(host.find<QLabel>(QStringLiteral("permission_access_empty"))->text(), QStringLiteral("Only you"));
}

TEST_F(PermissionEditorTest, RemovingTakesIdenticalRulesTogetherAndKeepsTheBlockedPanelOpen) {
    PermissionEditorInputs in = standardInputs();
    // Two allow rules for bob differ only in their key path. On the screen they are the same rule,
    // so one click must take both; removing just one would leave bob with access after his row was
    // removed.
    in.entries = {PermissionEntry::email(QStringLiteral("bob@x.org")),
                  PermissionEntry::email(QStringLiteral("bob@x.org"), QStringLiteral("+"), {QStringLiteral("m/1")}),
                  PermissionEntry::email(QStringLiteral("eve@x.org"), QStringLiteral("-")),
                  PermissionEntry::email(QStringLiteral("cy@x.org"))};
    Host host(in);
    host.click(QStringLiteral("permission-access-remove-bob@x.org"));
    EXPECT_EQ(describe(host.base.entries), (QStringList{QStringLiteral("-eve@x.org"), QStringLiteral("+cy@x.org")}));
    // Removing an allowed rule does not open the blocked panel. Removing the last blocked rule
    // does not close it either, as checked below, so the input in it stays within reach when the
    // count falls to 0.
    EXPECT_FALSE(host.editor->blockedExpanded());
    host.click(QStringLiteral("blocked_openers_disclosure"));
    EXPECT_TRUE(host.shown(QStringLiteral("blocked_openers_list")));
    EXPECT_TRUE(host.find(QStringLiteral("blocked_openers_chevron"))->property("pointsUp").toBool());
    host.click(QStringLiteral("permission-access-remove-eve@x.org"));
    EXPECT_EQ(describe(host.base.entries), QStringList{QStringLiteral("+cy@x.org")});
    EXPECT_TRUE(host.editor->blockedExpanded());
    EXPECT_EQ(host.find<QAbstractButton>(QStringLiteral("blocked_openers_disclosure"))->text(),
              QStringLiteral("Blocked (0) · Block someone…"));
}

TEST_F(PermissionEditorTest, GroupPanelFilterRowsAndButtons) {
    PermissionEditorInputs in = standardInputs();
    // Six groups is the largest number shown without the filter field; the test later goes to
    // seven, where it appears.
    in.groups = someGroups(6);
    in.groupsEnabled = true;
    in.entries = rules({QStringLiteral("+gid:g2"), QStringLiteral("-gid:g3")});
    Host host(in);
    EXPECT_FALSE(host.shown(QStringLiteral("permission_group_panel")));
    host.click(QStringLiteral("use_group_button"));
    ASSERT_TRUE(host.shown(QStringLiteral("permission_group_panel")));
    EXPECT_FALSE(host.shown(QStringLiteral("permission_group_filter")));
    // Reads the member text from a group's row. The row must exist, so the panel has to be open
    // when this is called.
    auto members = [&](const QString& id) {
        return host.find(QStringLiteral("permission_group_row-") + id)
            ->findChild<QLabel*>(QStringLiteral("permission_group_members"))
            ->text();
    };
    EXPECT_EQ(members(QStringLiteral("g1")), QStringLiteral("0 members"));
    EXPECT_EQ(members(QStringLiteral("g2")), QStringLiteral("1 member"));
    EXPECT_EQ(members(QStringLiteral("g3")), QStringLiteral("2 members"));
    // A group that already has a rule shows its state, and the allow button is gone from its row,
    // so the same group cannot be allowed twice from here.
    EXPECT_EQ(host.find<QLabel>(QStringLiteral("permission_group_state-g2"))->text(), QStringLiteral("Allowed"));
    EXPECT_EQ(host.find<QLabel>(QStringLiteral("permission_group_state-g3"))->text(), QStringLiteral("Blocked"));
    EXPECT_EQ(host.find(QStringLiteral("group_allow-g2")), nullptr);

    // Block a group; the panel stays open and the blocked list opens.
    host.click(QStringLiteral("group_block-g4"));
    EXPECT_EQ(describe(host.base.entries),
              (QStringList{QStringLiteral("+gid:g2"), QStringLiteral("-gid:g3"), QStringLiteral("-gid:g4")}));
    // The entry takes the group's name for display while the rule itself works with the id, here
    // "g4" with the name "Team 4".
    EXPECT_EQ(host.base.entries.last().displayName(), QStringLiteral("Team 4"));
    EXPECT_TRUE(host.editor->groupPanelOpen());
    EXPECT_TRUE(host.editor->blockedExpanded());
    host.click(QStringLiteral("group_allow-g1"));
    // The new rule goes to the end of the list, although g1 stands first among the groups.
    EXPECT_EQ(describe(host.base.entries).last(), QStringLiteral("+gid:g1"));

    // Seven groups bring the filter.
    host.update([](PermissionEditorInputs& i) { i.groups = someGroups(7); });
    ASSERT_TRUE(host.shown(QStringLiteral("permission_group_filter")));
    auto* filter = host.find<QLineEdit>(QStringLiteral("permission_group_filter"));
    EXPECT_EQ(filter->placeholderText(), QStringLiteral("Filter 7 Groups…"));
    saveScreen(host.editor.get(), QStringLiteral("permission_editor_groups"));
    // The filter ignores case and outer blanks, so " TEAM 7" finds Team 7. The rows are counted by
    // the start of their object names, which shows that the other six are gone and not just that
    // the right one is there.
    filter->setText(QStringLiteral(" TEAM 7"));
    EXPECT_NE(host.find(QStringLiteral("permission_group_row-g7")), nullptr);
    EXPECT_EQ(host.editor->findChildren<QWidget*>(QRegularExpression(QStringLiteral("^permission_group_row-")))
                  .size(),
              1);
    filter->setText(QStringLiteral("  zeta "));
    // The message quotes the trimmed text, so the blanks around "zeta" do not show up between the
    // quotation marks.
    EXPECT_EQ(host.find<QLabel>(QStringLiteral("permission_group_none"))->text(), QStringLiteral("No Groups match \"zeta\"."));

    // While groups and shortcuts load, neither picker shows; the panel flag stays.
    host.update([](PermissionEditorInputs& i) {
        // The pickers are taken out altogether while the panel is merely not shown. Because its
        // flag is kept, a user who had it open does not lose that choice to a reload.
        i.optionsLoading = true;
        i.shortcutsEnabled = true;
        i.shortcuts = {Shortcut{1, QStringLiteral("Board"), {}}};
    });
    EXPECT_EQ(host.find(QStringLiteral("use_group_button")), nullptr);
    EXPECT_EQ(host.find(QStringLiteral("use_shortcut_button")), nullptr);
    EXPECT_FALSE(host.shown(QStringLiteral("permission_group_panel")));
    EXPECT_TRUE(host.editor->groupPanelOpen());
    EXPECT_TRUE(host.shown(QStringLiteral("permission_options_loading")));
}

TEST_F(PermissionEditorTest, ShortcutsOverrideTheRulesTheyName) {
    PermissionEditorInputs in = standardInputs();
    in.entries = rules({QStringLiteral("+bob@x.org"), QStringLiteral("+cy@x.org"), QStringLiteral("+gid:g1")});
    in.shortcutsEnabled = true;
    // The shortcut blocks two principals who are allowed now, bob in other letters and the group
    // g1, and also the signed-in user. Cy is not named in it.
    in.shortcuts = {Shortcut{7, QStringLiteral("Keep out"),
                             rules({QStringLiteral("-BOB@x.org"), QStringLiteral("-gid:g1"),
                                    QStringLiteral("-ann@corp.example")})}};
    Host host(in);
    auto* picker = host.find<QToolButton>(QStringLiteral("use_shortcut_button"));
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->toolTip(), QStringLiteral("Use a saved shortcut"));
    // The actions are read from the menu and triggered directly, because an opened menu would hold
    // the test in its own event loop. The entry's text gives the name and the number of rules in
    // the shortcut.
    const QList<QAction*> items = picker->menu()->actions();
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items.first()->text(), QStringLiteral("Keep out · 3"));
    // Puts an error on the screen first, so that the test can show that applying a shortcut leaves
    // it alone.
    host.type(host.principal(), QStringLiteral("bad"));
    items.first()->trigger();
    QApplication::processEvents();
    // The rules named by the shortcut are dropped and its own appended in their order, so cy moves
    // to the front. The match ignores case, as it does for typed rules. The block of ann is taken
    // over here, although typing it is refused.
    EXPECT_EQ(describe(host.base.entries),
              (QStringList{QStringLiteral("+cy@x.org"), QStringLiteral("-BOB@x.org"), QStringLiteral("-gid:g1"),
                           QStringLiteral("-ann@corp.example")}));
    // Errors and panels are left as they were.
    EXPECT_EQ(host.editor->inputError(), QString::fromLatin1(kInvalidPrincipalError));
    // Unlike a typed block, blocks that come with a shortcut do not open the panel; the count on
    // its button shows them.
    EXPECT_FALSE(host.editor->blockedExpanded());
    // A block of the signed-in address that came with the shortcut is listed
    // and counted, and can be removed.
    EXPECT_EQ(host.find<QAbstractButton>(QStringLiteral("blocked_openers_disclosure"))->text(),
              QStringLiteral("Blocked (3) · Block someone…"));
    host.click(QStringLiteral("blocked_openers_disclosure"));
    saveScreen(host.editor.get(), QStringLiteral("permission_editor_blocked"));
    host.click(QStringLiteral("permission-access-remove-ann@corp.example"));
    EXPECT_EQ(describe(host.base.entries).last(), QStringLiteral("-gid:g1"));
}

// Rebuilt parts keep the Tab order of the screen: every control of the
// editor comes between what stands before it and what stands after it,
// however often its rows were made anew.
TEST_F(PermissionEditorTest, TabOrderFollowsTheScreenAcrossRebuilds) {
    // No Host is used here: the editor has to stand between two other controls in one window, and
    // the list is grown by the test itself. The window lives on the stack and owns the widgets put
    // into its layout, so they go with it.
    PermissionEditorInputs in = standardInputs();
    in.showSaveAsShortcut = true;
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* before = new QPushButton(QStringLiteral("Before"));
    before->setObjectName(QStringLiteral("before"));
    column->addWidget(before);
    auto* editor = new PermissionEditor(in);
    column->addWidget(editor);
    auto* after = new QPushButton(QStringLiteral("After"));
    after->setObjectName(QStringLiteral("after"));
    column->addWidget(after);
    window.resize(560, 800);
    window.show();
    // Three rebuilds, two with a new allowed row and one with a blocked rule. Qt puts a newly made
    // widget at the end of the window's Tab chain, so without reordering the rebuilt rows would
    // come after "After".
    for (const char* added : {"+a@x.org", "+b@x.org", "-c@x.org"}) {
        in.entries.append(rules({QString::fromLatin1(added)}));
        editor->setInputs(in);
        QApplication::processEvents();
    }
    // The Tab stops from "Before" round the window once.
    QStringList stops;
    QWidget* w = before;
    // The focus chain is a ring, so the walk ends when it is back at its start. The body has to
    // run once before the test, because it begins at that same widget.
    do {
        // The chain also holds labels and containers, so only widgets that Tab can really stop at
        // are counted: visible, enabled and with a Tab focus policy.
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(&window) && w->isEnabled()) {
            // Controls inside the editor are all noted as "editor". Their number may change with
            // the rows; what matters is that none of them comes after the last button.
            stops << (w == before ? QStringLiteral("before") : w == after ? QStringLiteral("after")
                                                           : editor->isAncestorOf(w) ? QStringLiteral("editor")
                                                                                       : w->objectName());
        }
        w = w->nextInFocusChain();
    } while (w != before);
    // Besides "before" and "after" there must be at least two more stops, or the order would hold
    // merely because the editor had nothing to stop at.
    ASSERT_GE(stops.size(), 4);
    EXPECT_EQ(stops.first(), QStringLiteral("before"));
    EXPECT_EQ(stops.last(), QStringLiteral("after")) << stops.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(stops.count(QStringLiteral("after")), 1);
    auto* check = editor->findChild<QCheckBox*>(QStringLiteral("save_as_shortcut_checkbox"));
    ASSERT_NE(check, nullptr);
    QWidget* next = check->nextInFocusChain();
    // Skips what Tab would pass over, starting from the check box. The search ends at "after" at
    // the latest, so it cannot run round the ring for ever. The stop it finds must be that button
    // or another part of the editor.
    while (next != after && !(next->focusPolicy() & Qt::TabFocus && next->isVisibleTo(&window))) {
        next = next->nextInFocusChain();
    }
    EXPECT_TRUE(next == after || editor->isAncestorOf(next));
}

TEST_F(PermissionEditorTest, SaveAsShortcutOptionsLinesAndStateAcrossRebuilds) {
    PermissionEditorInputs in = standardInputs();
    in.showSaveAsShortcut = true;
    in.optionsFailed = true;
    // Both are declared before the host, because the callbacks refer to them and the editor must
    // not outlive them.
    QList<bool> asked;
    int retries = 0;
    in.onSaveAsShortcutChanged = [&](bool value) { asked << value; };
    in.onRetryOptions = [&] { ++retries; };
    Host host(in);
    auto* check = host.find<QCheckBox>(QStringLiteral("save_as_shortcut_checkbox"));
    ASSERT_NE(check, nullptr);
    check->click();
    // The click is reported as a wish for the new value. The host in this test only records it, so
    // the box has to go back to the value it was given.
    EXPECT_EQ(asked, QList<bool>{true});
    // The box shows the host's value until the host changes it.
    EXPECT_FALSE(check->isChecked());
    host.update([](PermissionEditorInputs& i) { i.saveAsShortcut = true; });
    // Looked up again, since the new inputs may have replaced the box. The next click asks for
    // false, the opposite of the value now shown.
    check = host.find<QCheckBox>(QStringLiteral("save_as_shortcut_checkbox"));
    EXPECT_TRUE(check->isChecked());
    check->click();
    EXPECT_EQ(asked, (QList<bool>{true, false}));

    ASSERT_TRUE(host.shown(QStringLiteral("permission_options_error")));
    EXPECT_NE(host.find(QStringLiteral("permission_options_error"))->findChild<LiveLabel*>(), nullptr);
    host.click(QStringLiteral("permission_options_retry"));
    EXPECT_EQ(retries, 1);
    // Without a callback there is nothing the button could do, so it is not built at all.
    host.update([](PermissionEditorInputs& i) { i.onRetryOptions = nullptr; });
    EXPECT_EQ(host.find(QStringLiteral("permission_options_retry")), nullptr);
    saveScreen(host.editor.get(), QStringLiteral("permission_editor_options_failed"));

    // Typed text, errors and the open panels survive new inputs.
    host.click(QStringLiteral("blocked_openers_disclosure"));
    host.type(host.block(), QStringLiteral("ann@corp.example"));
    // Set without Enter, so the text is neither a rule nor an error, and the editor alone knows
    // about it when the new inputs arrive.
    host.principal()->setText(QStringLiteral("half typed"));
    // The rules and the failure state change together, which touches several parts of the editor
    // at once. What the user has typed or opened is not among the inputs and must stay as it is.
    host.update([](PermissionEditorInputs& i) {
        i.entries = rules({QStringLiteral("+z@x.org")});
        i.optionsFailed = false;
    });
    EXPECT_EQ(host.principal()->text(), QStringLiteral("half typed"));
    EXPECT_EQ(host.editor->blockError(), QString::fromLatin1(kBlockYourselfError));
    EXPECT_TRUE(host.editor->blockedExpanded());
    EXPECT_FALSE(host.shown(QStringLiteral("permission_options_error")));
    saveScreen(host.editor.get(), QStringLiteral("permission_editor_block_error"));
    // Typing clears the error of that input only.
    host.block()->setText(QStringLiteral("ann"));
    EXPECT_FALSE(host.editor->blockError().has_value());
}

}  // namespace
}  // namespace tressel::test
