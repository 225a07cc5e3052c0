// The small dialogs of the workbench: the shortcut name and the dialogs
// shown before a sealed file is opened.
#include "shell/theme.h"
#include "support/async.h"
#include "support/screens.h"
#include "workbench/open_time_dialogs.h"
#include "workbench/shortcut_name_dialog.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace tressel::test {
namespace {

// Drives the shortcut name, view choice and notice dialogs as a user would, over a real host
// window. Each round follows one path: a show function is called and its task kept, the dialog's
// parts are found by object name and clicked or typed into, and only then is the task awaited for
// the answer. Awaiting sooner would wait on a dialog nobody has answered yet. The same rounds
// check that a click outside counts as dismissal, and that supplied text is shown as plain text.
class WorkbenchDialogsTest : public ::testing::Test {
protected:
    WorkbenchDialogsTest() {
        AppTheme::apply(*qApp);
        host.resize(900, 700);
        host.show();
    }

    // Waits for the dialog to appear, so it can be called straight after a show function. If the
    // wait ends without one, the result is null.
    BarrierDialog* dialog() {
        BarrierDialog* found = nullptr;
        spinUntil([&] { return (found = BarrierDialog::topmost(&host)) != nullptr; });
        return found;
    }
    // Searches the topmost dialog only, at any depth, and gives null when the name or the type
    // does not match. With no type named it looks for a push button.
    template <typename T = QPushButton>
    T* part(const QString& key) {
        BarrierDialog* d = dialog();
        return d ? d->findChild<T*>(key) : nullptr;
    }
    // The click is sent to the dialog widget itself, in its own coordinates, so the corner at (4,
    // 4) must stay clear of the dialog's content.
    void clickOutside() { QTest::mouseClick(dialog(), Qt::LeftButton, {}, QPoint(4, 4)); }

    QWidget host;
};

TEST_F(WorkbenchDialogsTest, ShortcutNameIsTrimmedAndABlankNameIsRefusedUntilTheNextKey) {
    {
        auto asked = ShortcutNameDialog::show(&host);
        auto* input = part<QLineEdit>("shortcut_name_input");
        ASSERT_NE(input, nullptr);
        EXPECT_EQ(dialog()->titleLabel()->text(), "Save permission shortcut");
        EXPECT_EQ(input->placeholderText(), "For example, Finance team");
        EXPECT_EQ(dialog()->focusWidget(), input);
        // Typed key by key with two spaces at each end; the answer below must come back without
        // them.
        QTest::keyClicks(input, "  Finance team  ");
        saveScreen(&host, "workbench_shortcut_name_dialog");
        part("shortcut_save_button")->click();
        EXPECT_EQ(await(std::move(asked)), std::optional<QString>("Finance team"));
    }
    {
        auto asked = ShortcutNameDialog::show(&host);
        auto* input = part<QLineEdit>("shortcut_name_input");
        auto* error = part<QLabel>("shortcut_name_error");
        QTest::keyClicks(input, "   ");
        // Return and the save button are both tried on the blank name, and neither may close the
        // dialog or finish the task.
        QTest::keyClick(input, Qt::Key_Return);
        ASSERT_NE(BarrierDialog::topmost(&host), nullptr);
        EXPECT_TRUE(error->isVisible());
        EXPECT_EQ(error->text(), "Please enter a name for the shortcut");
        saveScreen(&host, "workbench_shortcut_name_refused");
        part("shortcut_save_button")->click();
        EXPECT_TRUE(error->isVisible());
        QTest::keyClicks(input, "x");
        EXPECT_FALSE(error->isVisible());
        // The inner text is kept as typed.
        input->setText("  a  b ");
        // Only the ends are trimmed: "  a  b " gives "a  b", with both inner spaces.
        QTest::keyClick(input, Qt::Key_Return);
        EXPECT_EQ(await(std::move(asked)), std::optional<QString>("a  b"));
    }
    // Cancel and an outside click must both give no value, even though a valid name has been
    // typed.
    for (const bool outside : {false, true}) {
        auto asked = ShortcutNameDialog::show(&host);
        QTest::keyClicks(part<QLineEdit>("shortcut_name_input"), "Team");
        if (outside) {
            clickOutside();
        } else {
            part("shortcut_cancel_button")->click();
        }
        EXPECT_EQ(await(std::move(asked)), std::nullopt) << outside;
    }
}

TEST_F(WorkbenchDialogsTest, ViewChoiceStartsEmptyAndYieldsExactlyTheChoice) {
    // The second address has mixed case on purpose: the entry's object name and the returned
    // target must both keep it as given.
    const QStringList users = {"bob@corp.example", "Carol@Corp.example"};
    {
        auto asked = showUserViewSelectorDialog(&host, users, QString("<b>Keys</b> released"));
        EXPECT_EQ(dialog()->titleLabel()->text(), "Choose a view");
        auto* open = part("open_this_view_button");
        ASSERT_NE(open, nullptr);
        EXPECT_FALSE(open->isEnabled());
        auto* notice = part<QLabel>("view_notice_text");
        ASSERT_NE(notice, nullptr);
        // A label left on Qt's automatic format would take the tags for markup and show bold text.
        EXPECT_EQ(notice->textFormat(), Qt::PlainText);
        EXPECT_EQ(notice->text(), "<b>Keys</b> released");
        auto* owner = part("view_choice_owner");
        auto* carol = part("view_choice_Carol@Corp.example");
        ASSERT_NE(owner, nullptr);
        ASSERT_NE(carol, nullptr);
        EXPECT_EQ(owner->accessibleName(), "My view");
        EXPECT_EQ(owner->accessibleDescription(), "Complete owner copy");
        EXPECT_EQ(carol->accessibleDescription(), "Recipient preview");
        saveScreen(&host, "workbench_view_choice_empty");
        owner->click();
        EXPECT_TRUE(open->isEnabled());
        carol->click();
        // A chosen entry cannot be unchosen: clicking it again keeps it.
        carol->click();
        EXPECT_TRUE(carol->isChecked());
        EXPECT_FALSE(owner->isChecked());
        saveScreen(&host, "workbench_view_choice_recipient");
        open->click();
        const auto chosen = await(std::move(asked));
        ASSERT_TRUE(chosen);
        EXPECT_EQ(*chosen, UserViewTarget(RecipientViewTarget{"Carol@Corp.example"}));
    }
    {
        auto asked = showUserViewSelectorDialog(&host, users, std::nullopt);
        // Without a notice the label is not created at all, rather than left empty.
        EXPECT_EQ(part<QLabel>("view_notice_text"), nullptr);
        part("view_choice_owner")->click();
        part("open_this_view_button")->click();
        // The owner's view is a value of its own, distinct from the empty optional that a
        // dismissal gives.
        EXPECT_EQ(await(std::move(asked)), std::optional<UserViewTarget>(OwnerViewTarget{}));
    }
    // A selected entry counts for nothing until the open button is pressed, so both dismissals
    // drop bob's.
    for (const bool outside : {false, true}) {
        auto asked = showUserViewSelectorDialog(&host, users, std::nullopt);
        part("view_choice_bob@corp.example")->click();
        if (outside) {
            clickOutside();
        } else {
            part("view_cancel_button")->click();
        }
        EXPECT_EQ(await(std::move(asked)), std::nullopt) << outside;
    }
}

TEST_F(WorkbenchDialogsTest, NoticesShowTheServerTextAsPlainTextAndCloseEitherWay) {
    struct Case {
        const char* picture;
        const char* title;
        const char* text;
        const char* button;
        // Both notices take a parent and a text and return no value, so one loop can run two
        // notices by two ways of closing, four rounds in all.
        std::function<QCoro::Task<void>(QWidget*, QString)> show;
    };
    const std::vector<Case> cases = {
        {"workbench_owner_notice", "Owner notice", "owner_message_text", "owner_message_continue",
         showOwnerMessageDialog},
        {"workbench_redacted_version", "Redacted version", "redacted_version_text", "open_redacted_copy_button",
         showRedactedVersionDialog},
    };
    for (const Case& c : cases) {
        for (const bool outside : {false, true}) {
            auto shown = c.show(&host, "Full copy in <i>3 days</i>");
            EXPECT_EQ(dialog()->titleLabel()->text(), c.title);
            auto* text = part<QLabel>(c.text);
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(text->text(), "Full copy in <i>3 days</i>");
            EXPECT_EQ(text->textFormat(), Qt::PlainText);
            if (outside) {
                clickOutside();
            } else {
                // Taken in the button round only, which leaves one picture per notice.
                saveScreen(&host, c.picture);
                part(c.button)->click();
            }
            // The task carries no result, so the checks are that it finishes and that no dialog
            // remains over the host.
            await(std::move(shown));
            EXPECT_EQ(BarrierDialog::topmost(&host), nullptr);
        }
    }
    // The redacted notice also has a fixed line beside the supplied text, which the shared loop
    // does not look at.
    auto shown = showRedactedVersionDialog(&host, "x");
    auto* notice = part<QLabel>("redacted_version_notice_text");
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->text(), "Sensitive sections stay hidden until the full copy becomes available.");
    part("open_redacted_copy_button")->click();
    await(std::move(shown));
}

}  // namespace
}  // namespace tressel::test
