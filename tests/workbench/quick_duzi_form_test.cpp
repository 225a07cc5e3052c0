// The Quick Duzi form and the cover choice, each built with the inputs a
// host would pass: labels and keys per style, the style cards and their
// fallback, the expiry segments, "More options", the display name, the
// offline notice, and the cover choices with the staged cover.
#include "shell/theme.h"
#include "support/screens.h"
#include "workbench/cover_page_control.h"
#include "workbench/selected_duzi_setup.h"
#include "workbench/workbench_widgets.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tressel::test {
namespace {

// The fixture builds a set of inputs, shows a form made from them, clicks or types in its widgets
// by object name, and compares what the form displays and reports. The form reports through
// callbacks that append to the fixture's lists and counters, so a test can check both the value
// and how often it arrived. Later state changes go in through setInputs on the same form, as a
// host would send them. Since callbacks and the name controller point into the fixture, a form
// must not outlive it; the tests keep their forms as locals for that reason.
class QuickDuziFormTest : public ::testing::Test {
protected:
    // Runs anew for each test, as gtest constructs a fresh fixture each time. It dereferences
    // qApp, so a QApplication must exist before the tests start.
    QuickDuziFormTest() { AppTheme::apply(*qApp); }

    // Fills in a plain selection that can be baked, and leaves the availability flags, the
    // unavailable reason and the serve-after flag at their defaults. A test sets just the fields
    // it is about. The lambdas capture this, so copies of the inputs still report to the same
    // fixture.
    SelectedDuziSetupInputs inputs(const QStringList& paths) {
        SelectedDuziSetupInputs in;
        for (const QString& path : paths) {
            // The display name is the part after the last slash, so "/d/report.pdf" becomes
            // "report.pdf", while the full path stays the identity that removal reports.
            in.files.append({path, path.section(QLatin1Char('/'), -1)});
        }
        // One path shows its file name; two paths give "2 files selected". The size test also
        // keeps first() from being called on an empty list.
        in.selectionLabel = paths.size() == 1 ? in.files.first().name : QStringLiteral("%1 files selected").arg(paths.size());
        // In seconds, 2592000 / 86400 = 30 days.
        in.ttl = QStringLiteral("2592000");
        in.serveAfterText = QStringLiteral("Right away");
        in.outputDescription = QStringLiteral("Protected Vovi (.vovi)");
        // The form works on the fixture's controller itself, so a test can set the name before
        // building the form and read typed text back from it afterwards.
        in.displayNameController = &name;
        in.onDuzi = [this](DuziSetupStyle style) { duzis << style; };
        in.onFileRemoved = [this](QString path) { removed << path; };
        in.onTtlChanged = [this](QString ttl) { ttls << ttl; };
        in.onDisplayNameChanged = [this](QString text) { names << text; };
        in.onClearServeAfter = [this] { ++clears; };
        in.onPickServeAfter = [this] { ++picks; };
        return in;
    }

    // Takes the inputs by value, so a test can keep its own copy, alter it and pass it to
    // setInputs later. Events are processed once so that showing and layout have happened before a
    // test looks at visibility.
    std::unique_ptr<SelectedDuziSetup> show(SelectedDuziSetupInputs in) {
        auto form = std::make_unique<SelectedDuziSetup>(std::move(in));
        form->resize(900, 1100);
        form->show();
        QApplication::processEvents();
        return form;
    }

    // Searches all descendants by object name and type. A miss records a failure but still returns
    // null, so callers that dereference the result at once will crash on a wrong key; use
    // ASSERT_NE where the test should stop instead.
    template <typename T = QWidget>
    static T* find(QWidget* root, const QString& key) {
        T* w = root->findChild<T*>(key);
        EXPECT_NE(w, nullptr) << key.toStdString();
        return w;
    }
    // Uses isVisibleTo, which asks whether the widget would show if root did, so a closed parent
    // panel counts as hidden. A widget that doesn't exist also gives false, so a misspelt key
    // satisfies an EXPECT_FALSE.
    static bool shown(QWidget* root, const QString& key) {
        QWidget* w = root->findChild<QWidget*>(key);
        return w && w->isVisibleTo(root);
    }
    // The button's object name changes with the style, so it must be looked up again after a style
    // change. It returns null without recording a failure.
    static QAbstractButton* primary(SelectedDuziSetup* form) {
        return form->findChild<QAbstractButton*>(form->primaryKey());
    }
    // Each style card has its own label named "style_description", so the search has to start at
    // the card and not at the form.
    static QString description(QWidget* form, const QString& key) {
        return find(form, key)->findChild<QLabel*>(QStringLiteral("style_description"))->text();
    }

    // Starts empty, which counts as a missing display name for a single file; tests that expect an
    // enabled button set it first.
    TextController name;
    QList<DuziSetupStyle> duzis;
    QStringList removed;
    QStringList ttls;
    QStringList names;
    int clears = 0;
    int picks = 0;
};

// Switches one form through the three styles and checks that button text, button key, name field
// and output line change together, then checks the layered output wording on a new form per file
// type.
TEST_F(QuickDuziFormTest, LabelsKeysAndOutputFollowTheStyle) {
    name.setText(QStringLiteral("report.pdf"));
    SelectedDuziSetupInputs in = inputs({QStringLiteral("/d/report.pdf")});
    in.layeredAvailable = true;
    in.dudivivAvailable = true;
    in.selectionDetail = QStringLiteral("1.5 MiB");
    auto form = show(in);
    struct Case {
        QString card;
        DuziSetupStyle style;
        QString label;
        QString key;
        bool nameField;
        QString output;
    };
    // The standard row has an empty output because that style shows the editable name field, and
    // the loop compares the output line just for styles without it.
    const std::vector<Case> cases = {
        {QStringLiteral("duzi_style_layered"), DuziSetupStyle::layered, QStringLiteral("Configure layers"),
         QStringLiteral("layered_duzi_button_desktop"), false, QStringLiteral("Per-page access")},
        {QStringLiteral("duzi_style_dudiviv"), DuziSetupStyle::dudiviv, QStringLiteral("Mark redactions"),
         QStringLiteral("dudiviv_button_desktop"), false, QStringLiteral("Protected Vovi (.vovi)")},
        {QStringLiteral("duzi_style_standard"), DuziSetupStyle::standard, QStringLiteral("Duzi"),
         QStringLiteral("duzi_button"), true, QString()},
    };
    // The options panel starts closed. It is opened before the loop so that the visibility of the
    // name field depends on the style alone.
    find<QAbstractButton>(form.get(), QStringLiteral("duzi_more_options"))->click();
    EXPECT_EQ(find<QLabel>(form.get(), QStringLiteral("duzi_header_label"))->text(), QStringLiteral("Duzi 1 file"));
    EXPECT_EQ(find<QLabel>(form.get(), QStringLiteral("selection_detail"))->text(), QStringLiteral("1.5 MiB"));
    EXPECT_EQ(find<QToolButton>(form.get(), QStringLiteral("remove_selected_file"))->toolTip(),
              QStringLiteral("Remove report.pdf"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        find<QAbstractButton>(form.get(), c.card)->click();
        EXPECT_EQ(form->style(), c.style);
        QAbstractButton* button = primary(form.get());
        // Stops the test here, since the following lines would dereference a null button.
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(), c.label);
        EXPECT_TRUE(button->isEnabled());
        EXPECT_TRUE(find<QAbstractButton>(form.get(), c.card)->isChecked());
        EXPECT_EQ(shown(form.get(), QStringLiteral("file_title_field")), c.nameField);
        if (!c.nameField) {
            EXPECT_EQ(find<ElidedLabel>(form.get(), QStringLiteral("output_fact"))->fullText(), c.output);
        }
        saveScreen(form.get(), QStringLiteral("quick_duzi_style_") + c.key);
        button->click();
        // Compares the last entry, because each pass through the loop adds one style to the list.
        EXPECT_EQ(duzis.last(), c.style);
    }
    find<QAbstractButton>(form.get(), QStringLiteral("remove_selected_file"))->click();
    // Removal reports the full path, not the displayed name.
    EXPECT_EQ(removed, QStringList{QStringLiteral("/d/report.pdf")});

    // The layered output is named after the file's units.
    const std::pair<QString, QString> units[] = {
        {QStringLiteral("/d/deck.pptx"), QStringLiteral("Per-slide access")},
        {QStringLiteral("/d/data.json"), QStringLiteral("Per-field access")},
        {QStringLiteral("/d/book.xlsx"), QStringLiteral("Per-column access")},
        {QStringLiteral("/d/memo.docx"), QStringLiteral("Per-section access")},
    };
    for (const auto& [file, output] : units) {
        SelectedDuziSetupInputs one = inputs({file});
        one.layeredAvailable = true;
        auto layered = show(one);
        // Without layeredAvailable set above, this card would be disabled and the click would do
        // nothing.
        find<QAbstractButton>(layered.get(), QStringLiteral("duzi_style_layered"))->click();
        find<QAbstractButton>(layered.get(), QStringLiteral("duzi_more_options"))->click();
        EXPECT_EQ(find<ElidedLabel>(layered.get(), QStringLiteral("output_fact"))->fullText(), output) << file.toStdString();
    }
}

// Takes one form through a valid file, a malformed one, the valid one again and then two files.
// Each fallback starts from the layered style, so the return to standard comes from the new
// inputs.
TEST_F(QuickDuziFormTest, CardsFallBackAndDescribeWhyTheyAreOff) {
    name.setText(QStringLiteral("data.json"));
    SelectedDuziSetupInputs one = inputs({QStringLiteral("/d/data.json")});
    one.layeredAvailable = true;
    auto form = show(one);
    EXPECT_EQ(description(form.get(), QStringLiteral("duzi_style_layered")),
              QStringLiteral("Give different pages or fields to different openers."));
    EXPECT_EQ(description(form.get(), QStringLiteral("duzi_style_dudiviv")),
              QStringLiteral("Available when a single PDF is selected."));
    EXPECT_FALSE(find<QAbstractButton>(form.get(), QStringLiteral("duzi_style_dudiviv"))->isEnabled());
    find<QAbstractButton>(form.get(), QStringLiteral("duzi_style_layered"))->click();
    // The fallback below proves nothing unless layered was really selected first.
    ASSERT_EQ(form->style(), DuziSetupStyle::layered);

    // The check finds the file malformed: back to standard, without a word.
    SelectedDuziSetupInputs malformed = one;
    // layeredAvailable stays true in this copy, so the malformed flag alone has to turn the card
    // off and choose the explanation.
    malformed.jsonMalformed = true;
    form->setInputs(malformed);
    EXPECT_EQ(form->style(), DuziSetupStyle::standard);
    EXPECT_FALSE(find<QAbstractButton>(form.get(), QStringLiteral("duzi_style_layered"))->isEnabled());
    EXPECT_EQ(description(form.get(), QStringLiteral("duzi_style_layered")),
              QStringLiteral("Unavailable because this JSON file is malformed."));

    // A second file: standard only, a list of files, no display name needed.
    form->setInputs(one);
    // Going back to valid inputs enables the card again, and it is clicked anew so the two-file
    // step also has a layered style to fall back from.
    find<QAbstractButton>(form.get(), QStringLiteral("duzi_style_layered"))->click();
    ASSERT_EQ(form->style(), DuziSetupStyle::layered);
    // The name is emptied while two files are about to be selected; with a single file the same
    // blank name would disable the primary button.
    name.setText(QString());
    SelectedDuziSetupInputs two = inputs({QStringLiteral("/d/data.json"), QStringLiteral("/d/b.pdf")});
    // Both flags are on, so the number of files is the sole reason for the cards to be off.
    two.layeredAvailable = true;
    two.dudivivAvailable = true;
    two.outputDescription = QStringLiteral("One Vovi per selected file");
    form->setInputs(two);
    QApplication::processEvents();
    EXPECT_EQ(form->style(), DuziSetupStyle::standard);
    EXPECT_EQ(find<QLabel>(form.get(), QStringLiteral("duzi_header_label"))->text(), QStringLiteral("Duzi 2 files"));
    EXPECT_EQ(primary(form.get())->text(), QStringLiteral("Duzi 2 files"));
    EXPECT_TRUE(primary(form.get())->isEnabled());
    // With several files, each row has its own remove button whose key ends in the path, and the
    // single-file button is hidden.
    EXPECT_FALSE(shown(form.get(), QStringLiteral("remove_selected_file")));
    EXPECT_TRUE(shown(form.get(), QStringLiteral("selected_file_/d/b.pdf")));
    EXPECT_EQ(description(form.get(), QStringLiteral("duzi_style_layered")),
              QStringLiteral("Available for supported documents and data files."));
    EXPECT_FALSE(find<QAbstractButton>(form.get(), QStringLiteral("duzi_style_layered"))->isEnabled());
    find<QAbstractButton>(form.get(), QStringLiteral("duzi_more_options"))->click();
    // Checked with the options open, so the field is hidden because of the file count and not
    // because of a closed panel.
    EXPECT_FALSE(shown(form.get(), QStringLiteral("file_title_field")));
    EXPECT_EQ(find<ElidedLabel>(form.get(), QStringLiteral("output_fact"))->fullText(),
              QStringLiteral("One Vovi per selected file"));
    saveScreen(form.get(), QStringLiteral("quick_duzi_two_files"));
    find<QAbstractButton>(form.get(), QStringLiteral("remove_selected_file_/d/b.pdf"))->click();
    EXPECT_EQ(removed, QStringList{QStringLiteral("/d/b.pdf")});
}

// Follows the name from blank to one letter and back to empty, then goes offline with the name
// still empty to see which message wins.
TEST_F(QuickDuziFormTest, DisplayNameAndOfflineGuardThePrimaryButton) {
    // Two spaces, not an empty string: a name of blanks alone must count as missing.
    name.setText(QStringLiteral("  "));
    auto form = show(inputs({QStringLiteral("/d/a.txt")}));
    EXPECT_FALSE(primary(form.get())->isEnabled());
    EXPECT_TRUE(shown(form.get(), QStringLiteral("display_name_message")));
    EXPECT_EQ(find<QLabel>(form.get(), QStringLiteral("display_name_message"))->text(),
              QStringLiteral("Display name must be populated."));
    // Calls commit directly, past the disabled button, to show that it refuses a blank name itself
    // and reports nothing to the host.
    form->commit();
    EXPECT_TRUE(duzis.isEmpty());
    // Typing one letter enables the button at once and reaches the host.
    find<QAbstractButton>(form.get(), QStringLiteral("duzi_more_options"))->click();
    auto* field = find<QLineEdit>(form.get(), QStringLiteral("file_title_field"));
    // Selects the two spaces so that the key replaces them; otherwise the name would become a mix
    // of blanks and the letter.
    field->selectAll();
    QTest::keyClick(field, Qt::Key_X);
    EXPECT_TRUE(primary(form.get())->isEnabled());
    EXPECT_FALSE(shown(form.get(), QStringLiteral("display_name_message")));
    // One key press gives exactly one report, and without Shift the letter is lower case.
    EXPECT_EQ(names, QStringList{QStringLiteral("x")});
    EXPECT_EQ(name.text(), QStringLiteral("x"));
    // Emptied again, the field shows its own message.
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_EQ(find<QLabel>(form.get(), QStringLiteral("file_title_error"))->text(),
              QStringLiteral("Display name must be populated."));
    EXPECT_FALSE(form->validate());
    saveScreen(form.get(), QStringLiteral("quick_duzi_blank_name"));

    // Offline: the notice, never the name message.
    SelectedDuziSetupInputs offline = inputs({QStringLiteral("/d/a.txt")});
    offline.canDuzi = false;
    offline.duziUnavailableReason = QStringLiteral("Baking is unavailable while you are offline.");
    form->setInputs(offline);
    EXPECT_FALSE(primary(form.get())->isEnabled());
    // The name is still empty here, so this checks that being unavailable takes precedence over
    // the name message.
    EXPECT_FALSE(shown(form.get(), QStringLiteral("display_name_message")));
    auto* notice = find<LiveLabel>(form.get(), QStringLiteral("duzi_unavailable_notice"));
    // isVisible, unlike the shown helper, also requires the form itself to be on screen.
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->text(), QStringLiteral("Baking is unavailable while you are offline."));
    saveScreen(form.get(), QStringLiteral("quick_duzi_offline"));
    // With no reason given, the form falls back to a general sentence. The notice pointer is used
    // again after setInputs, so the label has to be updated in place and not replaced.
    offline.duziUnavailableReason.reset();
    form->setInputs(offline);
    EXPECT_EQ(notice->text(), QStringLiteral("Baking is unavailable."));
}

// Checks the expiry choices for preset and custom values, then the serve-after row with and
// without a date.
TEST_F(QuickDuziFormTest, ExpirySegmentsAndServeAfter) {
    name.setText(QStringLiteral("a.txt"));
    SelectedDuziSetupInputs in = inputs({QStringLiteral("/d/a.txt")});
    auto form = show(in);
    EXPECT_FALSE(shown(form.get(), QStringLiteral("duzi_more_options_panel")));
    find<QAbstractButton>(form.get(), QStringLiteral("duzi_more_options"))->click();
    ASSERT_TRUE(shown(form.get(), QStringLiteral("duzi_more_options_panel")));
    // property() gives an invalid variant for an unknown name, and toBool turns that into false,
    // so a renamed property fails here.
    EXPECT_TRUE(find(form.get(), QStringLiteral("duzi_more_options_chevron"))->property("pointsUp").toBool());
    struct Case {
        QString ttl;
        QString selectedKey;
        QString label;
        int segments;
    };
    // A preset value leaves five segments; any other value adds a sixth for itself. For instance,
    // 86400 is a preset and stays at 5, while 7200 gets its own "2 hours" segment and makes 6.
    const std::vector<Case> cases = {
        {QStringLiteral("*"), QStringLiteral("ttl_option_*"), QStringLiteral("Never"), 5},
        {QStringLiteral("86400"), QStringLiteral("ttl_option_86400"), QStringLiteral("1 day"), 5},
        {QStringLiteral("7200"), QStringLiteral("ttl_option_7200"), QStringLiteral("2 hours"), 6},
        {QStringLiteral("172800"), QStringLiteral("ttl_option_172800"), QStringLiteral("2 days"), 6},
        {QStringLiteral("90"), QStringLiteral("ttl_option_90"), QStringLiteral("90 seconds"), 6},
        {QStringLiteral("0"), QStringLiteral("ttl_option_0"), QStringLiteral("0 days"), 6},
        {QStringLiteral("soon"), QStringLiteral("ttl_option_soon"), QStringLiteral("Custom (soon)"), 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ttl.toStdString());
        in.ttl = c.ttl;
        form->setInputs(in);
        QWidget* field = find(form.get(), QStringLiteral("ttl_field"));
        QList<QAbstractButton*> segments = field->findChildren<QAbstractButton*>();
        // No events run between setInputs and this count. Going from 7200 to 172800 must still
        // give 6, so the earlier custom segment has to be out of the field at once; one merely
        // waiting for deleteLater would make 7.
        EXPECT_EQ(segments.size(), c.segments);
        auto* selected = find<QAbstractButton>(field, c.selectedKey);
        ASSERT_NE(selected, nullptr);
        EXPECT_TRUE(selected->isChecked());
        EXPECT_EQ(selected->text(), c.label);
        for (QAbstractButton* other : segments) {
            if (other != selected) {
                EXPECT_FALSE(other->isChecked());
            }
        }
    }
    saveScreen(form.get(), QStringLiteral("quick_duzi_more_options"));
    // A tap reports its value, also on the selected one.
    find<QAbstractButton>(form.get(), QStringLiteral("ttl_option_soon"))->click();
    find<QAbstractButton>(form.get(), QStringLiteral("ttl_option_3600"))->click();
    EXPECT_EQ(ttls, (QStringList{QStringLiteral("soon"), QStringLiteral("3600")}));

    EXPECT_FALSE(shown(form.get(), QStringLiteral("file_clear_date_desktop")));
    find<QAbstractButton>(form.get(), QStringLiteral("file_date_selector_desktop"))->click();
    EXPECT_EQ(picks, 1);
    in.hasServeAfter = true;
    in.serveAfterText = QStringLiteral("12/31/2027 at 23:07");
    form->setInputs(in);
    EXPECT_EQ(find<QLabel>(form.get(), QStringLiteral("serve_after_text"))->text(), QStringLiteral("12/31/2027 at 23:07"));
    auto* clear = find<QToolButton>(form.get(), QStringLiteral("file_clear_date_desktop"));
    ASSERT_TRUE(clear->isVisible());
    EXPECT_EQ(clear->toolTip(), QStringLiteral("Open right away"));
    clear->click();
    EXPECT_EQ(clears, 1);
    // Clearing the date must not also open the picker, so the count stays at the one press made
    // above.
    EXPECT_EQ(picks, 1);
}

// Calls the label function directly, without a form. Days are tried before hours: 172800 is also
// 48 hours but reads "2 days", and 0 reads "0 days". 90 fits neither and stays in seconds, a
// negative value keeps its sign, and text that is not a whole number is quoted as custom.
TEST(CustomTtlLabel, WholeDaysHoursSecondsOrCustom) {
    const std::vector<std::pair<QString, QString>> cases = {
        {QStringLiteral("172800"), QStringLiteral("2 days")}, {QStringLiteral("7200"), QStringLiteral("2 hours")},
        {QStringLiteral("90"), QStringLiteral("90 seconds")}, {QStringLiteral("0"), QStringLiteral("0 days")},
        {QStringLiteral("-7200"), QStringLiteral("-2 hours")}, {QStringLiteral("abc"), QStringLiteral("Custom (abc)")},
        {QStringLiteral("1.5"), QStringLiteral("Custom (1.5)")},
    };
    for (const auto& [value, label] : cases) {
        EXPECT_EQ(customTtlLabel(value), label) << value.toStdString();
    }
}

// Derives from the form fixture to reuse its theme setup and lookup helpers under a separate suite
// name.
class CoverPageControlTest : public QuickDuziFormTest {};

// Checks what each press reports, then feeds the same control a table of inputs, and last tests
// the width at which the layout changes.
TEST_F(CoverPageControlTest, ChoicesExplanationChipAndError) {
    QList<CoverSelection> chosen;
    int requested = 0;
    int removedCovers = 0;
    CoverPageControlInputs in;
    in.offerInstruction = true;
    in.offerCustom = true;
    in.selection = CoverSelection::ingredients;
    // The name contains markup on purpose: the plain text format checked below keeps a file name
    // from being rendered as rich text.
    in.customCoverName = QStringLiteral("<b>cover</b>.pdf");
    in.customCoverSummary = QStringLiteral("2 pages, PDF · not text-searchable");
    // These lambdas capture locals by reference. The counters are declared before the control, so
    // they are destroyed after it.
    in.onSelectionChanged = [&](CoverSelection s) { chosen << s; };
    in.onCustomRequested = [&] { ++requested; };
    in.onCustomRemoved = [&] { ++removedCovers; };
    CoverPageControl control(in);
    control.resize(700, 320);
    control.show();
    QApplication::processEvents();
    EXPECT_TRUE(control.oneRow());
    EXPECT_TRUE(find<QAbstractButton>(&control, QStringLiteral("cover_option_ingredients"))->isChecked());
    EXPECT_EQ(find<QLabel>(&control, QStringLiteral("cover_explanation"))->text(),
              QStringLiteral("This first page stays readable even if access to the Vovi is revoked."));
    EXPECT_EQ(find<ElidedLabel>(&control, QStringLiteral("ingredients_name"))->textFormat(), Qt::PlainText);
    EXPECT_TRUE(shown(&control, QStringLiteral("ingredients_public_notice")));
    saveScreen(&control, QStringLiteral("cover_control_custom"));
    // Pressing the custom choice goes to onCustomRequested, even when it is already selected, and
    // so is missing from the chosen list below. The other two choices report through
    // onSelectionChanged.
    find<QAbstractButton>(&control, QStringLiteral("cover_option_ingredients"))->click();
    find<QAbstractButton>(&control, QStringLiteral("cover_option_instruction"))->click();
    find<QAbstractButton>(&control, QStringLiteral("cover_option_none"))->click();
    find<QAbstractButton>(&control, QStringLiteral("ingredients_remove"))->click();
    EXPECT_EQ(requested, 1);
    EXPECT_EQ(removedCovers, 1);
    EXPECT_EQ(chosen, (QList<CoverSelection>{CoverSelection::instruction, CoverSelection::none}));
    // The control shows the host's choice, whatever was pressed.
    EXPECT_TRUE(find<QAbstractButton>(&control, QStringLiteral("cover_option_ingredients"))->isChecked());
    EXPECT_FALSE(find<QAbstractButton>(&control, QStringLiteral("cover_option_none"))->isChecked());

    struct Case {
        const char* name;
        bool offerInstruction, offerCustom;
        CoverSelection selection;
        bool named, summary, error;
        QStringList choices;
        QString checked;
        bool chip;
    };
    // A selection that isn't offered leaves nothing checked, as the second row's empty string
    // expects. The chip depends on a cover name being present, with or without a summary.
    const std::vector<Case> cases = {
        {"only none", false, false, CoverSelection::none, false, false, false, {QStringLiteral("cover_option_none")},
         QStringLiteral("cover_option_none"), false},
        {"instruction not offered", false, true, CoverSelection::instruction, false, false, false,
         {QStringLiteral("cover_option_ingredients"), QStringLiteral("cover_option_none")}, QString(), false},
        {"custom without a name", true, true, CoverSelection::ingredients, false, false, false,
         {QStringLiteral("cover_option_instruction"), QStringLiteral("cover_option_ingredients"),
          QStringLiteral("cover_option_none")},
         QStringLiteral("cover_option_ingredients"), false},
        {"name without summary", true, true, CoverSelection::ingredients, true, false, false,
         {QStringLiteral("cover_option_instruction"), QStringLiteral("cover_option_ingredients"),
          QStringLiteral("cover_option_none")},
         QStringLiteral("cover_option_ingredients"), true},
        {"error with none", true, true, CoverSelection::none, false, false, true,
         {QStringLiteral("cover_option_instruction"), QStringLiteral("cover_option_ingredients"),
          QStringLiteral("cover_option_none")},
         QStringLiteral("cover_option_none"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built new on each pass so that a name or error from the previous row can't carry over.
        CoverPageControlInputs next;
        next.offerInstruction = c.offerInstruction;
        next.offerCustom = c.offerCustom;
        next.selection = c.selection;
        if (c.named) {
            next.customCoverName = QStringLiteral("cover.txt");
        }
        if (c.summary) {
            next.customCoverSummary = QStringLiteral("1 page, text");
        }
        if (c.error) {
            next.customCoverError = QStringLiteral("This file is already sealed.");
        }
        control.setInputs(next);
        QApplication::processEvents();
        QStringList choices;
        QString checked;
        // Collects the buttons in child order, so the comparison below fixes the order of the
        // choices as well as which ones exist. checked stays empty if no button is on.
        for (QAbstractButton* b : find(&control, QStringLiteral("cover_page_choices"))->findChildren<QAbstractButton*>()) {
            choices << b->objectName();
            if (b->isChecked()) {
                checked = b->objectName();
            }
        }
        EXPECT_EQ(choices, c.choices);
        EXPECT_EQ(checked, c.checked);
        EXPECT_EQ(shown(&control, QStringLiteral("ingredients_chip")), c.chip);
        EXPECT_EQ(shown(&control, QStringLiteral("ingredients_public_notice")), c.chip);
        // Holds for each row because none of them passes a summary.
        EXPECT_FALSE(shown(&control, QStringLiteral("ingredients_summary")));
        // The rejection shows even though "none" is the selected choice in the error row.
        EXPECT_EQ(shown(&control, QStringLiteral("ingredients_rejection")), c.error);
        if (c.error) {
            saveScreen(&control, QStringLiteral("cover_control_error"));
        }
    }

    // One row from 680 pixels on; the label stands above below that.
    for (const auto& [width, oneRow] : std::vector<std::pair<int, bool>>{{680, true}, {679, false}}) {
        // The two widths sit on either side of the limit: 680 still gives one row, 679 doesn't.
        control.resize(width, 320);
        QApplication::processEvents();
        EXPECT_EQ(control.oneRow(), oneRow) << width;
        const QWidget* label = find(&control, QStringLiteral("cover_page_label"));
        const QWidget* choices = find(&control, QStringLiteral("cover_page_choices"));
        // The choices must lie wholly below the label exactly when there isn't one row. geometry()
        // is relative to the parent widget, so this comparison needs both to share a parent.
        EXPECT_EQ(choices->geometry().top() > label->geometry().bottom(), !oneRow) << width;
    }
    saveScreen(&control, QStringLiteral("cover_control_narrow"));
}

}  // namespace
}  // namespace tressel::test
