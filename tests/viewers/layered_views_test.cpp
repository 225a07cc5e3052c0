/*
 * Checks how layer memberships are computed and then shown. The plain functions come first:
 * ordering ids, toggling a layer, mapping layers to field permissions, building heading rows and
 * sizing the page grid. The list and grid widgets follow, fed through LayeredItemInputs and
 * searched by object names made of a prefix and the item's text. A click sends a whole new map to
 * the callback in those inputs; Recorder stores it and does not pass it back, so the view keeps
 * its old map until a test calls setInputs.
 */
#include "viewers/layer_membership.h"
#include "viewers/layer_membership_dots.h"
#include "viewers/layered_list_view.h"
#include "viewers/layered_page_view.h"
#include "viewers/lazy_tile_area.h"

#include "shell/marks.h"
#include "shell/theme.h"
#include "support/async.h"
#include "support/screens.h"
#include "viewers/viewers_test_support.h"

#include <QCheckBox>
#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <QtMath>

#include <gtest/gtest.h>

namespace tressel {
namespace layered_views_tests {
namespace {

using test::ManualRenderer;
using test::spinUntil;

// Ids without an entry here, such as "zeta" or "deleted", are the unknown layers of the tests
// below.
const LayerColors kColors = {{kBasicAccessLayerId, QColor(0xE89350)},
                             {"finance", QColor(0x2F6FDE)},
                             {"legal", QColor(0x1E9E5A)}};

TEST(LayerMembership, OrderedIdsPutUnknownLayersLastAndSorted) {
    // In the second case "legal" is the one id with a colour, so it leads, and Alpha, beta and
    // zeta follow by name. An empty list stays empty, and the fixed layer's id is kept when it
    // stands alone.
    const std::pair<QStringList, QStringList> cases[] = {
        {{"legal", "finance"}, {"finance", "legal"}},
        {{"zeta", "legal", "Alpha", "beta"}, {"legal", "Alpha", "beta", "zeta"}},
        {{}, {}},
        {{"whole-document"}, {"whole-document"}},
    };
    for (const auto& [ids, ordered] : cases) {
        EXPECT_EQ(orderedLayerMembershipIds(ids, kColors), ordered) << ids.join(',').toStdString();
    }
}

TEST(LayerMembership, TogglingBuildsANewMapAndLeavesNoEmptySet) {
    const LayerMemberships original{{"name", {"finance"}}, {"email", {"finance", "legal"}}};
    // The result is a separate map. The original is checked again after the calls because a view
    // may still be showing it.
    const LayerMemberships added = withLayerMembership(original, "phone", "legal", true);
    EXPECT_EQ(added.value("phone"), QStringList({"legal"}));
    EXPECT_FALSE(original.contains("phone"));

    // Taking away an item's last layer removes its key as well, so "in no layer" has one form, a
    // missing key, and contains() is enough to test for it.
    const LayerMemberships removed = withLayerMembership(original, "name", "finance", false);
    EXPECT_FALSE(removed.contains("name"));
    EXPECT_EQ(removed.value("email"), QStringList({"finance", "legal"}));
    EXPECT_EQ(original.value("name"), QStringList({"finance"}));

    // Three edge cases: removing one of two layers keeps the other, adding a layer that is already
    // there makes no duplicate, and removing from an item without an entry does not create an
    // empty one.
    EXPECT_EQ(withLayerMembership(original, "email", "finance", false).value("email"), QStringList({"legal"}));
    EXPECT_EQ(withLayerMembership(original, "email", "legal", true).value("email"), QStringList({"finance", "legal"}));
    EXPECT_FALSE(withLayerMembership(original, "phone", "legal", false).contains("phone"));
}

TEST(LayerMembership, FieldPermissionsFromLayerAddresses) {
    // The three items differ in kind: "name" has two layers with addresses, "email" has a layer
    // without any, and "empty" has an entry but no layer. The field "phone", passed in below, has
    // no entry at all.
    const LayerMemberships memberships{{"name", {"finance", "legal"}}, {"email", {"quiet"}}, {"empty", {}}};
    const QHash<QString, QStringList> emails{{"finance", {"zoe@x.com", " ann@x.com "}},
                                             {"legal", {"zoe@x.com", "", "  "}},
                                             {"quiet", {}}};
    const auto mapped =
        mapLayerMembershipsToFieldPermissions({"phone", "email", "name", "empty"}, memberships, emails);
    // Fields in no layer, "phone" and "empty", are left out. "email" stays with an empty string,
    // so a layer without addresses still differs from no layer. For "name" the addresses of both
    // layers are trimmed, blanks are dropped, the one listed twice is kept once, and the rest is
    // sorted and joined.
    const QList<std::pair<QString, QString>> expected{{"email", ""}, {"name", "ann@x.com, zoe@x.com"}};
    EXPECT_EQ(mapped, expected);
}

TEST(LayerMembership, HeadingsRepeatWhenAnotherGroupComesBetween) {
    const QHash<QString, FieldDisplay> displays{{"A!A", {"A", "Column A · Name"}},
                                                {"B!A", {"B", "Column A"}},
                                                {"A!C", {"A", "Column C · Mail"}}};
    // A heading is added when the group differs from that of the row before, not once per group,
    // so the order A, B, A gives two headings for A. "loose" has no display entry: its key serves
    // as the label, its group is empty and it gets no heading.
    const QList<FieldsRow> rows = fieldRows({"A!A", "B!A", "A!C", "loose"}, displays);
    // Flattens the rows to strings so that one comparison covers their order, kind, label and
    // group.
    QStringList shape;
    for (const FieldsRow& row : rows) {
        shape.append(row.heading ? "# " + row.group : row.label + "|" + row.group);
    }
    EXPECT_EQ(shape, QStringList({"# A", "Column A · Name|A", "# B", "Column A|B", "# A", "Column C · Mail|A",
                                  "loose|"}));
}

TEST(LayeredPageView, GridGeometry) {
    const auto slides = std::make_shared<const QList<QByteArray>>();
    const PdfThumbnailSource fourByThree = PowerPointThumbnailSource{slides, 4.0 / 3.0};
    // Traced for a width of 1000: four columns leave (1000 - 24 - 3 * 12) / 4 = 235 for a tile.
    // The slide inside is 235 - 18 = 217 wide and, at 4:3, 162.75 high; 74 more for the rest of
    // the tile gives 236.75. The ratio is 235 / 236.75, about 0.9926.
    const PageGridGeometry grid = pageGridGeometry(1000, fourByThree);
    EXPECT_EQ(grid.columns, 4);
    EXPECT_DOUBLE_EQ(grid.tileWidth, 235);
    EXPECT_NEAR(grid.tileHeight, 236.75, 1e-9);
    EXPECT_NEAR(grid.aspectRatio, 0.9926, 5e-5);

    const PdfThumbnailSource pdf = PdfPathThumbnailSource{"a.pdf", {}};
    struct Case {
        double width;
        PdfThumbnailSource source;
        int columns;
        double ratio;
    };
    const double wide = 16.0 / 9.0;
    // The widths sit on both sides of the steps at 900 and 620, where the column count changes. A
    // PDF tile has a fixed ratio, 0.76, or 0.86 in two columns. A deck without previews is sized
    // as 16:9: at 500 a tile is 232 wide and 214 / (16 / 9) + 74 = 194.375 high, a ratio of about
    // 1.19.
    const Case cases[] = {
        {900, pdf, 4, 0.76},
        {899, pdf, 3, 0.76},
        {620, pdf, 3, 0.76},
        {619, pdf, 2, 0.86},
        {500, PowerPointThumbnailUnavailable{}, 2, ((500 - 24 - 12) / 2.0) / (((500 - 24 - 12) / 2.0 - 18) / wide + 74)},
    };
    for (const Case& c : cases) {
        const PageGridGeometry g = pageGridGeometry(c.width, c.source);
        EXPECT_EQ(g.columns, c.columns) << c.width;
        EXPECT_NEAR(g.aspectRatio, c.ratio, 1e-12) << c.width;
    }
}

// Builds the inputs for a view and keeps the maps its clicks produce, in click order. The callback
// captures this, so a Recorder has to outlive the views it feeds; the tests declare it first,
// which destroys it last.
struct Recorder {
    QList<LayerMemberships> changes;
    // The basic flag also picks the active layer: the fixed one when true, "finance" when false.
    // Clicks in the custom mode therefore add or remove "finance".
    LayeredItemInputs inputs(QStringList items, bool basic, LayerMemberships memberships) {
        return {std::move(items), basic ? kBasicAccessLayerId : QStringLiteral("finance"), basic,
                std::move(memberships), kColors, [this](LayerMemberships next) { changes.append(std::move(next)); }};
    }
};

// Searches all descendants for an exact object name and gives null when there is none, which the
// tests also use to show that a tile or row does not exist.
QWidget* keyed(QWidget* root, const QString& key) { return root->findChild<QWidget*>(key); }

TEST(LayeredListView, RowsWithBasicAccessAndWithACustomLayer) {
    Recorder recorder;
    // "name" has no entry, "email" has one layer, and "phone" has three, one of them without a
    // colour. These are the states that the statuses, names and dots below tell apart.
    const LayerMemberships memberships{{"email", {"finance"}}, {"phone", {"finance", "legal", "deleted"}}};
    const QHash<QString, FieldDisplay> displays;
    LayeredListView view(recorder.inputs({"name", "email", "phone"}, true, memberships), displays);
    view.resize(520, 320);
    view.show();
    QApplication::processEvents();

    struct Expect {
        QString item;
        bool checked;
        QString status;
    };
    // In Basic Access the tick is derived, not stored: an item is ticked when it is in no custom
    // layer. The boxes are disabled, since the way to change this is to assign or clear custom
    // layers.
    const Expect basic[] = {{"name", true, "Included in Basic Access"},
                            {"email", false, "Assigned to a custom layer"},
                            {"phone", false, "Assigned to a custom layer"}};
    for (const Expect& e : basic) {
        QWidget* row = keyed(&view, "layer-membership-" + e.item);
        ASSERT_NE(row, nullptr) << e.item.toStdString();
        auto* check = row->findChild<QCheckBox*>();
        EXPECT_EQ(check->isChecked(), e.checked) << e.item.toStdString();
        EXPECT_FALSE(check->isEnabled());
        EXPECT_TRUE(row->findChildren<QLabel*>().size() >= 2);
        // The row's first label is the field's own text and the second its status, so the index
        // depends on the order in which the row makes its labels.
        EXPECT_EQ(row->findChildren<QLabel*>()[1]->text(), e.status);
    }
    EXPECT_EQ(keyed(&view, "layer-membership-name")->accessibleName(), "name, included in the fixed Basic Access layer");
    EXPECT_EQ(keyed(&view, "layer-membership-email")->accessibleName(),
              "email, excluded from the fixed Basic Access layer");
    test::saveScreen(&view, "layered_list_basic_access");

    // The same view changes mode in place. The rows are looked up again afterwards, since pointers
    // from before the call may no longer be valid.
    view.setInputs(recorder.inputs({"name", "email", "phone"}, false, memberships), displays);
    QApplication::processEvents();
    // With "finance" active, the tick tells whether the item is in that layer, while the status
    // counts all its layers. "phone" reaches 3 because the unknown "deleted" counts too.
    const Expect custom[] = {{"name", false, "Not assigned to a layer"},
                             {"email", true, "1 layer"},
                             {"phone", true, "3 layers"}};
    for (const Expect& e : custom) {
        QWidget* row = keyed(&view, "layer-membership-" + e.item);
        auto* check = row->findChild<QCheckBox*>();
        EXPECT_EQ(check->isChecked(), e.checked) << e.item.toStdString();
        EXPECT_TRUE(check->isEnabled());
        EXPECT_EQ(row->findChildren<QLabel*>()[1]->text(), e.status);
    }
    // The spoken name differs from the status here: the status says that no layer is assigned,
    // while the name lists the fixed layer that covers such an item, and counts it.
    EXPECT_EQ(keyed(&view, "layer-membership-name")->accessibleName(), "name, 1 layer: whole-document");
    EXPECT_EQ(keyed(&view, "layer-membership-phone")->accessibleName(), "phone, 3 layers: finance, legal, deleted");
    // The fixed layer's dot for an item in no custom layer; unknown ids last, grey.
    EXPECT_NE(keyed(&view, "layer-membership-dot-name-whole-document"), nullptr);
    auto* dots = view.findChild<LayerMembershipDots*>("layer-membership-dots-phone");
    ASSERT_NE(dots, nullptr);
    EXPECT_EQ(dots->orderedIds(), QStringList({"finance", "legal", "deleted"}));
    EXPECT_EQ(dots->toolTip(), "Layers: finance, legal, deleted");
    EXPECT_NE(keyed(&view, "layer-membership-dot-phone-deleted"), nullptr);
    test::saveScreen(&view, "layered_list_custom_layer");

    // The first click adds "finance" to an item without an entry. The second removes the only
    // layer of "email", so its key has to vanish from the map, while "phone" must pass through
    // unchanged, unknown id included.
    keyed(&view, "layer-membership-name")->findChild<QCheckBox*>()->click();
    keyed(&view, "layer-membership-email")->findChild<QCheckBox*>()->click();
    ASSERT_EQ(recorder.changes.size(), 2);
    EXPECT_EQ(recorder.changes[0].value("name"), QStringList({"finance"}));
    EXPECT_FALSE(recorder.changes[1].contains("email"));
    EXPECT_EQ(recorder.changes[1].value("phone"), QStringList({"finance", "legal", "deleted"}));
}

// A ticked field shows a white tick on its filled box, whether it can be
// changed or not; an unticked one shows none.
TEST(LayeredListView, ATickedFieldShowsItsTick) {
    Recorder recorder;
    const LayerMemberships memberships{{"email", {"finance"}}};
    const QHash<QString, FieldDisplay> displays;
    // The fill is the colour expected beside the tick: the accent in an enabled ticked box, white
    // in an unticked one, and a pale shade in the ticked box that Basic Access disables.
    const struct {
        bool basicAccess;
        const char* item;
        bool ticked;
        QRgb fill;
    } cases[] = {
        {false, "email", true, palette::accent},
        {false, "name", false, 0xFFFFFFFF},
        {true, "name", true, 0xFFF0C39E},
    };
    // Allows 24 steps in each channel for smoothed edges: against white, a channel of 231 still
    // passes and 230 does not.
    const auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) <= 24 && std::abs(a.green() - b.green()) <= 24 &&
               std::abs(a.blue() - b.blue()) <= 24;
    };
    for (const QSize size : {QSize(1100, 800), QSize(1440, 900)}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.item) + (c.basicAccess ? " basic" : " custom"));
            LayeredListView view(recorder.inputs({"name", "email"}, c.basicAccess, memberships), displays);
            view.resize(size);
            view.show();
            QApplication::processEvents();
            auto* check = keyed(&view, QStringLiteral("layer-membership-") + c.item)->findChild<QCheckBox*>();
            ASSERT_EQ(check->isChecked(), c.ticked);
            const QImage picture = check->grab().toImage();
            // The check box publishes the rectangle it paints its box in, and both the tick's path
            // and the sample points derive from it. An empty one would collapse them all to a
            // single place, so it ends the test.
            const QRectF box = check->property("tickBox").toRectF();
            ASSERT_FALSE(box.isEmpty());
            // On the tick's two strokes: white when ticked.
            int white = 0;
            int samples = 0;
            const QPainterPath tick = CheckMark::path(box);
            // A stroke about two pixels wide is drawn smoothed: a point on it
            // is white where its pixel or one beside it is.
            const auto whiteAround = [&](QPointF at) {
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        // The point is floored to its pixel before the neighbours are added. Near
                        // the picture's edge a neighbour can fall outside, where pixelColor has no
                        // valid colour, hence the contains() test.
                        const QPoint p(qFloor(at.x()) + dx, qFloor(at.y()) + dy);
                        if (picture.rect().contains(p) && near(picture.pixelColor(p), Qt::white)) {
                            return true;
                        }
                    }
                }
                return false;
            };
            // Both ends of the path are left out. The samples are counted rather than assumed,
            // because adding 0.05 repeatedly is inexact and may give one step more or less.
            for (double t = 0.05; t <= 0.95; t += 0.05, ++samples) {
                white += whiteAround(tick.pointAtPercent(t)) ? 1 : 0;
            }
            // Off the tick (the box's upper left), the fill.
            const QPoint off = (box.topLeft() + QPointF(box.width() * 0.25, box.height() * 0.22)).toPoint();
            // This check tells a ticked box from an unticked one: the samples along the path are
            // white in both, but the fill is white only when there is no tick.
            EXPECT_TRUE(near(picture.pixelColor(off), QColor::fromRgba(c.fill)))
                << picture.pixelColor(off).name().toStdString();
            if (c.ticked) {
                EXPECT_EQ(white, samples);
            } else {
                EXPECT_EQ(white, samples);  // an empty white box
            }
            test::saveScreen(&view, QStringLiteral("layered_list_tick_%1_%2_%3x%4")
                                        .arg(QLatin1String(c.item), QLatin1String(c.basicAccess ? "basic" : "custom"))
                                        .arg(size.width())
                                        .arg(size.height()));
        }
    }
}

TEST(LayeredListView, WorkbookHeadingsAndEmptyList) {
    Recorder recorder;
    const QHash<QString, FieldDisplay> displays{{"A!A", {"A", "Column A · Name"}},
                                                {"B!B", {"B", "Column B"}},
                                                {"A!C", {"A", "Column C · Mail"}}};
    LayeredListView view(recorder.inputs({"A!A", "B!B", "A!C"}, false, {}), displays);
    view.resize(480, 300);
    view.show();
    QApplication::processEvents();
    QStringList headings;
    for (const FieldsRow& row : view.rows()) {
        if (row.heading) headings.append(row.group);
    }
    // The items keep the order they were given in, so group A is not gathered under one heading.
    EXPECT_EQ(headings, QStringList({"A", "B", "A"}));
    // The group is spoken before the label, which keeps apart fields of different groups that
    // share a column label.
    EXPECT_EQ(keyed(&view, "layer-membership-A!C")->accessibleName(), "A, Column C · Mail, 1 layer: whole-document");
    test::saveScreen(&view, "layered_list_workbook");

    // This view is not shown and no events are processed, so the message has to exist as soon as
    // the constructor returns.
    LayeredListView empty(recorder.inputs({}, true, {}), {});
    empty.resize(300, 120);
    auto* label = empty.findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "No fields detected in this file.");
}

TEST(LayeredPageView, TilesTextsTapsAndOnlyVisibleTilesExist) {
    Recorder recorder;
    auto renderer = std::make_shared<ManualRenderer>();
    renderer->available = false;  // schematic pages
    // The layout needs one size per item, in the same order; 595 by 842 points is an A4 page.
    auto document = std::make_shared<PdfPageLayout>();
    QStringList items;
    for (int i = 1; i <= 200; ++i) {
        items.append(QStringLiteral("Page %1").arg(i));
        document->pageSizes.append(QSizeF(595, 842));
    }
    const PdfThumbnailSource source = PdfPathThumbnailSource{"/docs/long.pdf", document};
    const LayerMemberships memberships{{"Page 2", {"finance"}}, {"Page 3", {"legal", "finance"}}};
    LayeredPageView view(recorder.inputs(items, true, memberships), source, {renderer});
    view.resize(1000, 700);
    view.show();
    QApplication::processEvents();

    auto tile = [&](const QString& item) { return keyed(&view, "layer-membership-" + item); };
    // The status is the last label in a tile. There is no null check, so this may be called only
    // for a tile that is live.
    auto statusOf = [&](const QString& item) { return tile(item)->findChildren<QLabel*>().last()->text(); };
    ASSERT_NE(tile("Page 1"), nullptr);
    EXPECT_EQ(statusOf("Page 1"), "Basic Access");
    EXPECT_EQ(statusOf("Page 2"), "Custom layer");
    EXPECT_FALSE(tile("Page 1")->isEnabled());
    EXPECT_TRUE(tile("Page 1")->property("checked").toBool());
    EXPECT_FALSE(tile("Page 2")->property("checked").toBool());
    // Waits for the live tiles alone, so that the screenshot shows finished pages and not loading
    // states.
    ASSERT_TRUE(spinUntil([&] {
        for (PDFPageThumbnail* t : view.liveThumbnails()) {
            if (t->isLoading()) return false;
        }
        return true;
    }));
    test::saveScreen(&view, "layered_pages_basic_access");

    // Bounds are used because the exact count depends on the viewport and on how many rows the
    // grid keeps around it. Tiles here are about 309 high in four columns, so 700 pixels show
    // about three rows, or 12 pages of the 200.
    const int live = int(view.liveThumbnails().size());
    EXPECT_GT(live, 4);
    EXPECT_LT(live, 40);  // far fewer than the 200 pages
    EXPECT_EQ(tile("Page 200"), nullptr);

    view.setInputs(recorder.inputs(items, false, memberships), source);
    QApplication::processEvents();
    EXPECT_EQ(statusOf("Page 1"), "0 layers");
    EXPECT_EQ(statusOf("Page 2"), "1 layer");
    EXPECT_EQ(statusOf("Page 3"), "2 layers");
    EXPECT_TRUE(tile("Page 1")->isEnabled());
    // The grid counts custom layers only, so this page has 0 although the fixed layer is named as
    // its membership. The list view reports the same state as "1 layer".
    EXPECT_EQ(tile("Page 1")->accessibleName(),
              "Page 1, not included in the active layer, 0 layers total; memberships: whole-document");
    EXPECT_EQ(tile("Page 3")->accessibleName(),
              "Page 3, included in the active layer, 2 layers total; memberships: finance, legal");
    EXPECT_NE(keyed(&view, "layer-membership-dot-Page 1-whole-document"), nullptr);
    test::saveScreen(&view, "layered_pages_custom_layer");

    // The point lies inside the tile, away from its edge. Page 1 gains "finance"; Page 2 loses its
    // only layer and with it its key.
    QTest::mouseClick(tile("Page 1"), Qt::LeftButton, {}, QPoint(40, 40));
    QTest::mouseClick(tile("Page 2"), Qt::LeftButton, {}, QPoint(40, 40));
    ASSERT_EQ(recorder.changes.size(), 2);
    EXPECT_EQ(recorder.changes[0].value("Page 1"), QStringList({"finance"}));
    EXPECT_FALSE(recorder.changes[1].contains("Page 2"));

    // Scrolled to the end: the first tiles are gone, the last ones made.
    QScrollBar* bar = view.scrollArea()->verticalScrollBar();
    bar->setValue(bar->maximum());
    QApplication::processEvents();
    EXPECT_EQ(tile("Page 1"), nullptr);
    EXPECT_NE(tile("Page 200"), nullptr);
    EXPECT_LT(view.liveThumbnails().size(), 40);
}

TEST(LayeredPageView, SlidesAndEmpty) {
    Recorder recorder;
    auto renderer = std::make_shared<ManualRenderer>();
    // The titles cover a normal one, a slide without any, and one that has to be cut. The uncut
    // item text stays the key, both in the object name and in the memberships.
    LayeredPageView slides(recorder.inputs({"Slide 1: Welcome", "Slide 2", "Slide 3: A title long enough to be cut"},
                                           false, {{"Slide 2", {"legal"}}}),
                           PowerPointThumbnailUnavailable{}, {renderer});
    slides.resize(700, 420);
    slides.show();
    QApplication::processEvents();
    EXPECT_NE(keyed(&slides, "layer-membership-Slide 2"), nullptr);
    test::saveScreen(&slides, "layered_slides_unavailable");

    LayeredPageView empty(recorder.inputs({}, true, {}), PowerPointThumbnailUnavailable{}, {renderer});
    auto* label = empty.findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "No pages detected in this PDF file.");
}

}  // namespace
}  // namespace layered_views_tests
}  // namespace tressel
