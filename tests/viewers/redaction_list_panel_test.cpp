// The section list: rows, shortened texts, and the edit, delete and clear
// dialogs.
#include "viewers/redaction_list_panel.h"
#include "viewers/shortened_text.h"

#include "support/async.h"
#include "support/screens.h"
#include "viewer_fixture.h"

#include <QLineEdit>
#include <QPlainTextEdit>

namespace tressel {
namespace {

using namespace std::chrono_literals;

// The section list is driven here through its widgets: a button press opens a dialog, and
// confirming it changes the controller that the panel draws its rows from. Saved edits reach the
// controller through two callbacks that also keep a record, so a test can compare what the dialog
// sent with what the controller now holds. Dialogs are looked up afresh after a press, and events
// are run before rows are read back. The shortening of long text is checked on its own first,
// because rows rely on it.
TEST(ShortenedText, CutsOnCharacterBoundariesOnly) {
    const QString sixty(60, QChar('a'));
    const QString face = QString::fromUtf8("\xF0\x9F\x98\x80");  // one surrogate pair
    const QString eAcute = QString("e") + QChar(0x0301);         // e and a combining accent
    // The limit counts UTF-16 code units, and a cut that lands inside a visible character moves
    // back to its start. With 57 letters and a flag, the flag fills units 57 to 60, so a cut at 60
    // would split it. Going back one unit would still leave half a flag, so only the 57 letters
    // stay. With 58 letters and a face the text reaches exactly 60, and the face is kept.
    const struct {
        QString text;
        QString shown;
    } cases[] = {
        {sixty, sixty},
        {sixty + "b", sixty + "..."},
        {"", ""},
        // A pair that a cut at 60 would split is left out whole.
        {QString(59, QChar('a')) + face + "z", QString(59, QChar('a')) + "..."},
        {QString(58, QChar('a')) + face + "z", QString(58, QChar('a')) + face + "..."},
        // A grapheme of two code units straddling the limit.
        {QString(59, QChar('a')) + eAcute + "z", QString(59, QChar('a')) + "..."},
        // A flag (two regional indicators, four code units) across the limit.
        {QString(57, QChar('a')) + QString::fromUtf8("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7") + "z",
         QString(57, QChar('a')) + "..."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shortenedText(c.text, 60), c.shown) << c.text.toStdString();
    }
    // The dots come on top of the limit: a limit of 3 gives six characters here.
    EXPECT_EQ(shortenedText("abcdef", 3), "abc...");
}

class SectionList : public test::ViewerWindow {
protected:
    void SetUp() override {
        test::ViewerWindow::SetUp();
        // The size is fixed so that long texts really have to compete with the row buttons for
        // width.
        window->resize(560, 640);
    }

    RedactionListPanel* makePanel() {
        return place(new RedactionListPanel(
            &controller,
            [this](int section, const QString& text) {
                // The call is recorded and then passed on. Without the second step the controller
                // would keep its old values and the list would have nothing new to show.
                permissionCalls.append({section, text});
                controller.updatePermissions(section, text);
            },
            [this](int section, const QString& name) {
                nameCalls.append({section, name});
                controller.updateFieldName(section, name);
            }));
    }

    // Sections over "one two three four five six".
    void markWords(int count) {
        // Starting the text again also drops earlier sections and restarts the numbering, so a
        // test can call this repeatedly and get section 1 each time. The end offsets are
        // exclusive: "three" is 8 to 13. The arrays hold six ranges, so count must not exceed 6.
        controller.initialize("one two three four five six seven");
        const int starts[] = {0, 4, 8, 14, 19, 24};
        const int ends[] = {3, 7, 13, 18, 23, 27};
        for (int i = 0; i < count; ++i) {
            controller.addRedaction(starts[i], ends[i]);
        }
    }

    // The whole text of a one-line label of a row (the label may show it cut
    // to its width).
    static QStringList rowTexts(const QWidget* row, const QString& key) {
        QStringList out;
        for (const QLabel* label : row->findChildren<QLabel*>(key)) {
            // The property holds the text before it is fitted to the label's width, so the result
            // does not depend on fonts or window size.
            out << label->property("fullText").toString();
        }
        return out;
    }

    QWidget* row(int section) const {
        // Gives null when the section has no row, which is how a test sees that a deleted row is
        // gone.
        return window->findChild<QWidget*>("redaction_row_" + QString::number(section));
    }

    void pressRowButton(const QString& key) {
        auto* button = window->findChild<QPushButton*>(key);
        // A failed assertion leaves only this helper. The calling test carries on, so callers
        // check that the dialog exists before they use it.
        ASSERT_NE(button, nullptr) << key.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
        QApplication::processEvents();
    }

    TextRedactionController controller;
    QList<std::pair<int, QString>> permissionCalls;
    QList<std::pair<int, QString>> nameCalls;
};

TEST_F(SectionList, EmptyStateAndRows) {
    RedactionListPanel* panel = makePanel();
    // This pointer is used again after sections are added, so the panel has to show and hide one
    // button rather than build a new one.
    auto* clear = window->findChild<QPushButton*>("clear_sections_button");
    EXPECT_FALSE(clear->isVisible());
    EXPECT_TRUE(window->findChild<QWidget*>("redaction_list_empty")->isVisible());
    EXPECT_EQ(labels(window.get(), "redaction_list_empty_title"), QStringList{"No sections marked yet"});

    const QString sixty = QString("0123456789").repeated(6);
    controller.initialize(sixty + " " + sixty + "X <b>tail</b>");
    controller.addRedaction(0, 60);
    // The range 61 to 122 takes in the X, which makes 61 characters, one over the limit. Section 1
    // has exactly 60 and is shown whole.
    controller.addRedaction(61, 122);
    controller.updateFieldName(2, "<i>Payroll</i>");
    controller.updatePermissions(2, "ann@example.com, *@example.org");
    QApplication::processEvents();
    EXPECT_TRUE(clear->isVisible());
    EXPECT_FALSE(window->findChild<QWidget*>("redaction_list_empty")->isVisible());
    EXPECT_EQ(labels(row(1), "redaction_row_badge"), QStringList{"1"});
    EXPECT_EQ(rowTexts(row(1), "redaction_row_text"), QStringList{sixty});
    // A section without viewers gets no permissions label at all, not an empty one.
    EXPECT_TRUE(rowTexts(row(1), "redaction_row_permissions").isEmpty());
    EXPECT_EQ(rowTexts(row(2), "redaction_row_text"), QStringList{sixty + "..."});
    EXPECT_EQ(rowTexts(row(2), "redaction_row_name"), QStringList{"<i>Payroll</i>"});
    // Names come from the user and may look like markup. With plain text set on every label,
    // "<i>Payroll</i>" appears as typed instead of in italics.
    for (const QLabel* label : window->findChildren<QLabel*>()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    }
    EXPECT_EQ(rowTexts(row(2), "redaction_row_permissions"), QStringList{"ann@example.com, *@example.org"});
    // Every row keeps its buttons in view, however long its text.
    for (const char* key : {"edit_section_1", "delete_section_1", "edit_section_2", "delete_section_2"}) {
        auto* button = window->findChild<QPushButton*>(key);
        // The button's corner is mapped into the panel's coordinates, and the whole rectangle must
        // fit, so a button that is partly pushed out also fails.
        EXPECT_TRUE(panel->rect().contains(QRect(button->mapTo(panel, QPoint()), button->size()))) << key;
    }
    EXPECT_EQ(window->findChild<QPushButton*>("edit_section_2")->toolTip(), "Edit section");
    EXPECT_EQ(window->findChild<QPushButton*>("delete_section_2")->toolTip(), "Delete section");
    test::saveScreen(window.get(), "redaction_list_panel");
}

TEST_F(SectionList, DeletingKeepsTheOtherNumbers) {
    makePanel();
    markWords(3);
    // Dismissed without a choice: nothing goes.
    pressRowButton("delete_section_2");
    ASSERT_NE(dialog(), nullptr);
    EXPECT_EQ(dialog()->titleLabel()->text(), "Delete Section?");
    EXPECT_EQ(labels(dialog(), "delete_section_text"),
              QStringList{"Are you sure you want to delete \"Section 2\"?\n\nPreview: two"});
    test::saveScreen(window.get(), "redaction_list_delete_dialog");
    // Clicking outside counts as a refusal, so the dialog has to be opened again before the
    // deletion can be confirmed.
    clickOutside();
    EXPECT_EQ(controller.redactions().size(), 3);

    pressRowButton("delete_section_2");
    press("delete_section_confirm");
    ASSERT_EQ(controller.redactions().size(), 2);
    EXPECT_EQ(controller.redactions()[0].section(), 1);
    // Section 3 moves to index 1 but keeps its number. List position and section number are
    // separate things.
    EXPECT_EQ(controller.redactions()[1].section(), 3);
    EXPECT_EQ(row(2), nullptr);
    EXPECT_EQ(messages->currentText(), "Section 2 deleted");
    EXPECT_EQ(clock->startedDelays().back(), 2000ms);
    // The range freed by section 2 can be marked again, but its number is not reused: the new
    // section is 4.
    EXPECT_EQ(controller.addRedaction(4, 7)->section(), 4);
    QApplication::processEvents();
    EXPECT_EQ(labels(row(4), "redaction_row_badge"), QStringList{"4"});
}

TEST_F(SectionList, ClearAllStartsTheNumberingAgain) {
    makePanel();
    markWords(2);
    pressRowButton("clear_sections_button");
    ASSERT_NE(dialog(), nullptr);
    EXPECT_EQ(dialog()->titleLabel()->text(), "Clear All Sections?");
    EXPECT_EQ(labels(dialog(), "clear_sections_text"), QStringList{"Remove all 2 redacted sections?"});
    test::saveScreen(window.get(), "redaction_list_clear_dialog");
    // Cancelling must leave both sections in place, so the second round starts from the same
    // state.
    press("clear_sections_cancel");
    EXPECT_EQ(controller.redactions().size(), 2);

    pressRowButton("clear_sections_button");
    press("clear_sections_confirm");
    EXPECT_TRUE(controller.redactions().isEmpty());
    EXPECT_TRUE(window->findChild<QWidget*>("redaction_list_empty")->isVisible());
    // Unlike single deletion, clearing everything resets the counter, so the next section is 1 and
    // not 3.
    EXPECT_EQ(controller.addRedaction(0, 3)->section(), 1);
}

TEST_F(SectionList, EditSavesTrimmedValuesOnlyWhenTheViewersAreValid) {
    // Trimming touches only the ends of the viewers text, so the space before the comma survives
    // in the first case. A blank name sends no name call, yet the viewers are still saved. Bad
    // viewers hold back both calls, even when the typed name is fine.
    const struct {
        const char* name;
        QString typedName;
        QString typedWho;
        QString error;  // empty: saved and closed
        QList<std::pair<int, QString>> names;
        QList<std::pair<int, QString>> permissions;
    } cases[] = {
        {"both", "  Payroll  ", " ann@example.com , *@example.org \n", "", {{1, "Payroll"}},
         {{1, "ann@example.com , *@example.org"}}},
        {"blank name keeps the old one", "   ", "*", "", {}, {{1, "*"}}},
        {"empty viewers make it owner-only", "Section 1", "", "", {{1, "Section 1"}}, {{1, ""}}},
        {"trailing comma", "X", "ann@example.com,", "Please remove empty entries from the email list", {}, {}},
        {"bad entry", "X", "ann@example.com, bob", "Invalid email format: \"bob\"", {}, {}},
    };
    makePanel();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        markWords(1);
        controller.updatePermissions(1, "old@example.com");
        // Calls saved by the previous case are still in these lists and would spoil the comparison
        // below.
        nameCalls.clear();
        permissionCalls.clear();
        pressRowButton("edit_section_1");
        ASSERT_NE(dialog(), nullptr);
        EXPECT_EQ(dialog()->titleLabel()->text(), "Edit Section 1");
        EXPECT_EQ(labels(dialog(), "edit_section_selected_text"), QStringList{"one"});
        auto* name = dialog()->findChild<QLineEdit*>("section_name_field");
        auto* who = dialog()->findChild<QPlainTextEdit*>("section_permissions_field");
        EXPECT_EQ(name->text(), "Section 1");
        EXPECT_EQ(who->toPlainText(), "old@example.com");
        name->setText(c.typedName);
        who->setPlainText(c.typedWho);
        // The pointer is kept so that a refused save can be shown to leave this same dialog open,
        // not a fresh one in its place.
        BarrierDialog* open = dialog();
        press("edit_section_save");
        EXPECT_EQ(nameCalls, c.names);
        EXPECT_EQ(permissionCalls, c.permissions);
        if (c.error.isEmpty()) {
            EXPECT_EQ(dialog(), nullptr);
        } else {
            ASSERT_EQ(dialog(), open);
            auto* error = open->findChild<QLabel*>("section_permissions_error");
            EXPECT_TRUE(error->isVisible());
            EXPECT_EQ(error->text(), c.error);
            // The name is a plain C string, so it is wrapped in std::string to compare the letters
            // and not the addresses.
            if (std::string(c.name) == "bad entry") {
                test::saveScreen(window.get(), "redaction_list_edit_dialog");
            }
            press("edit_section_cancel");
            EXPECT_EQ(controller.redactions()[0].permissions(), "old@example.com");
        }
    }
    // The last case typed "X" as the name and was then cancelled, so the default name must still
    // stand.
    EXPECT_EQ(controller.redactions()[0].fieldName(), "Section 1");
}

}  // namespace
}  // namespace tressel
