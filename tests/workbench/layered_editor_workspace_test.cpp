// The arrangements of the layered editor's page, its failure card and the PDF
// mode bar, shown offscreen and saved as pictures.
#include "workbench/layered_editor_workspace.h"

#include "pdf/text_redaction.h"
#include "support/screens.h"
#include "viewers/redaction_list_panel.h"
#include "viewers/text_redaction_viewer.h"
#include "viewers/viewer_fixture.h"

#include <QLabel>
#include <QScrollArea>
#include <QTest>

namespace tressel {
namespace {

// The tests build their widgets through the workspace functions, show them with place() in the
// offscreen window and then read back geometry, texts and clicks. A test that loops resizes the
// window or changes the flag first, and deletes the widgets of one turn before the next begins.
class LayeredWorkspace : public test::ViewerWindow {
public:
    // A stand-in panel of a given name, painted so the picture shows it.
    static QWidget* panel(const QString& name, QRgb colour) {
        // The object name, the visible text and the colour are set together, so a panel can be
        // looked up by name and also told apart in the saved picture. The label starts without a
        // parent; the arrangement it is handed to adopts it.
        auto* box = new QLabel(name);
        box->setObjectName(name);
        box->setAlignment(Qt::AlignCenter);
        box->setAutoFillBackground(true);
        // The colour's name() has the form #rrggbb, so the alpha byte of the QRgb does not reach
        // the style sheet: 0xFFEFE3D0 becomes #efe3d0.
        box->setStyleSheet(QStringLiteral("background: %1;").arg(QColor::fromRgba(colour).name()));
        return box;
    }
};

TEST_F(LayeredWorkspace, ItemsAndLayersShareThreeToTwo) {
    for (const bool narrow : {false, true}) {
        window->resize(narrow ? 600 : 1000, 700);
        QWidget* items = panel("items_panel", 0xFFEFE3D0);
        QWidget* layers = panel("layers_panel", 0xFFDDE6F5);
        place(arrangeLayeredItemsWorkspace(items, layers, narrow));
        test::saveScreen(window.get(), narrow ? "layered_items_workspace_narrow" : "layered_items_workspace_wide");
        // 16 px apart; the shares follow the 3 : 2 stretch.
        const double share = narrow ? double(items->height()) / (items->height() + layers->height())
                                    : double(items->width()) / (items->width() + layers->width());
        // Only the two panels are summed, so the gap between them does not enter the share. A
        // stretch of 3 : 2 gives 3 / (3 + 2) = 0.6; an even split would give 0.5 and fail, while
        // rounding to whole pixels stays within 0.02.
        EXPECT_NEAR(share, 0.6, 0.02) << narrow;
        if (narrow) {
            EXPECT_LT(items->geometry().bottom(), layers->geometry().top());
        } else {
            EXPECT_LT(items->geometry().right(), layers->geometry().left());
        }
        // Qt deletes children with their parent, so this takes the items panel along with the
        // widget that holds it. Both pointers are made anew in the next turn and must not be used
        // after this.
        delete items->parentWidget();
    }
    // The two calls pin the limit from both sides: 899 still counts as narrow, 900 is the first
    // width that does not.
    EXPECT_TRUE(isLayeredNarrow(899));
    EXPECT_FALSE(isLayeredNarrow(900));
}

TEST_F(LayeredWorkspace, TextModeArrangesMarkingBasicAccessAndSections) {
    TextRedactionController controller;
    controller.initialize("Salary: 100 000\nAddress: 1 Main Street\nNothing else to see here.");
    // Counted from 0, "Salary: " fills positions 0 to 7 and "100 000" positions 8 to 14, so 8 is
    // the start and 15 the end just past it. The two updates that follow address this section as
    // 1.
    controller.addRedaction(8, 15);
    controller.updateFieldName(1, "salary");
    controller.updatePermissions(1, "bob@example.com");
    for (const bool narrow : {false, true}) {
        window->resize(narrow ? 640 : 1100, 760);
        // The marking view and the section list get the same controller, so both show the one
        // section set up above. The controller lives on the stack for the whole test and outlasts
        // the viewers made in each turn.
        auto* marking = new TextRedactionViewer(&controller, {});
        auto* sections = new RedactionListPanel(&controller, {}, {});
        QWidget* basic = buildBasicAccessPanel(panel("permission_editor", 0xFFF5EFE4));
        place(arrangeLayeredTextWorkspace(marking, basic, sections, narrow));
        test::saveScreen(window.get(), narrow ? "layered_text_workspace_narrow" : "layered_text_workspace_wide");
        EXPECT_EQ(basic->objectName(), "text_whole_document_permissions");
        EXPECT_EQ(labels(basic, "text_whole_document_title"), QStringList{"Basic Access"});
        EXPECT_NE(basic->findChild<QScrollArea*>("text_whole_document_scroll"), nullptr);
        // geometry() is relative to a widget's own parent, and the three widgets need not share
        // one. Mapping each top left corner to the window gives rectangles that can be compared.
        auto inWindow = [this](QWidget* w) { return QRect(w->mapTo(window.get(), QPoint(0, 0)), w->size()); };
        const QRect m = inWindow(marking);
        const QRect b = inWindow(basic);
        const QRect s = inWindow(sections);
        if (narrow) {
            EXPECT_LT(m.bottom(), b.top());
            EXPECT_LT(b.bottom(), s.top());
        } else {
            // The Basic Access panel stands above the section list, both beside
            // the marking view, which takes 3 parts of the width.
            EXPECT_GT(b.left(), m.right());
            EXPECT_LT(b.bottom(), s.top());
            // The Basic Access panel's width stands for the whole right-hand column here, so the
            // expected share is again 3 / (3 + 2).
            EXPECT_NEAR(double(m.width()) / (m.width() + b.width()), 0.6, 0.03);
        }
        delete marking->parentWidget();
    }
}

TEST_F(LayeredWorkspace, FailureCardShowsTheErrorAndItsThreeWays) {
    int tries = 0;
    int chooses = 0;
    int backs = 0;
    QString refusal = "This document uses features that cannot be redacted safely:";
    // Thirty entries make the text far taller than the 260 px that the scroll area may have, so
    // the height check below is made on a list that has to scroll.
    for (int i = 1; i <= 30; ++i) {
        refusal += QStringLiteral("\n  \u2022 unsupported element w:thing%1").arg(i);
    }
    QWidget* card = place(buildLayeredLoadFailure(refusal, {[&] { ++tries; }, [&] { ++chooses; }, [&] { ++backs; }}));
    test::saveScreen(window.get(), "layered_load_failure");
    EXPECT_EQ(labels(card, "layered_load_failure_title"), QStringList{"This file could not be prepared"});
    const auto* text = card->findChild<QLabel*>("layered_load_failure_text");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), refusal);
    // With the plain text format, anything in a refusal that looks like markup is shown as written
    // instead of being rendered.
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    // Long refusal lists scroll inside the card, which stays on the page.
    EXPECT_LE(card->findChild<QScrollArea*>("layered_load_failure_scroll")->height(), 260);
    EXPECT_TRUE(window->rect().contains(card->findChild<QWidget*>("layered_load_failure_card")->geometry()));

    // Each row ties a button to the counter its callback raises. The counters are not reset
    // between the rows.
    const struct {
        const char* key;
        QString label;
        int* counter;
    } buttons[] = {{"load_failure_try_again", "Try again", &tries},
                   {"load_failure_choose_another", "Choose another file", &chooses},
                   {"load_failure_back", "Back to Duzi setup", &backs}};
    for (const auto& b : buttons) {
        auto* button = card->findChild<QPushButton*>(b.key);
        ASSERT_NE(button, nullptr) << b.key;
        EXPECT_EQ(button->text(), b.label);
        QTest::mouseClick(button, Qt::LeftButton);
        // Exactly 1 shows that the click ran the callback once and that no button clicked before
        // it raised this counter too: had "Try again" also counted as choosing, the second row
        // would read 2.
        EXPECT_EQ(*b.counter, 1) << b.key;
    }
}

TEST_F(LayeredWorkspace, PdfModeBarOffersAreasOnlyWithTheFlag) {
    for (const bool enabled : {false, true}) {
        int wholes = 0;
        int areas = 0;
        QWidget* bar = place(buildPdfModeBar(enabled, [&] { ++wholes; }, [&] { ++areas; }));
        // The stretch takes up the room left in the layout, so the bar keeps its own height
        // instead of being spread over the window.
        layout->addStretch(1);
        test::saveScreen(window.get(), enabled ? "layered_pdf_mode_bar_areas" : "layered_pdf_mode_bar_pages_only");
        EXPECT_EQ(labels(bar, "pdf_mode_caption"), QStringList{"SELECT BY"});
        EXPECT_EQ(labels(bar, "pdf_mode_note"), QStringList{"Each selection can have different openers."});
        auto* whole = bar->findChild<LayeredModeChoice*>("pdf_mode_whole_pages");
        auto* area = bar->findChild<LayeredModeChoice*>("pdf_mode_areas");
        ASSERT_NE(whole, nullptr);
        EXPECT_EQ(whole->text(), "Whole pages");
        EXPECT_TRUE(whole->isChecked());
        EXPECT_GE(whole->height(), 44);
        QTest::mouseClick(whole, Qt::LeftButton);
        EXPECT_EQ(wholes, 1);
        // Clicking the choice that is already current calls the handler but does not uncheck it,
        // so the bar is never left without a current choice by this click.
        EXPECT_TRUE(whole->isChecked());
        // The area choice is missing altogether when the flag is off, not merely disabled. The
        // assertion also decides whether the block below may use the pointer.
        ASSERT_EQ(area != nullptr, enabled);
        if (area) {
            EXPECT_EQ(area->text(), "Areas on a page");
            QTest::mouseClick(area, Qt::LeftButton);
            EXPECT_EQ(areas, 1);
            EXPECT_FALSE(area->isChecked());  // never shown as current
            EXPECT_TRUE(whole->isChecked());
        }
        // The callbacks hold references to this turn's counters, so the bar has to go before those
        // counters do.
        delete bar;
    }
}

}  // namespace
}  // namespace tressel
