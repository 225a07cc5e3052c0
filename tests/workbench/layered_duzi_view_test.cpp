// The layered editor: the layer model with its colours and openers, the
// assignment of units, the request it hands to the workbench, validation,
// the duzi button and the duzi run, the failure card and stale loads.
#include "excel/xlsx_duzi_exception.h"
#include "shell/barrier_dialog.h"
#include "shell/connectivity_port.h"
#include "shell/snack_bar.h"
#include "shell/theme.h"
#include "support/async.h"
#include "support/screens.h"
#include "viewers/layered_list_view.h"
#include "workbench/layered_duzi_view.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

#include <qcoro/qcorosignal.h>

#include <gtest/gtest.h>

namespace tressel::test {
namespace {

// The signed-in address. It matters beyond display: typed as an opener it is accepted but not
// added, since the owner opens every layer anyway.
const QString kOwner = QStringLiteral("ann@corp.example");

// Holds an awaited step until the test releases it.
class Hold : public QObject {
    Q_OBJECT
public:
    // A signal nobody waits for is lost, so a test must call this only after the coroutine has
    // reached its co_await on released; a release that comes too early would leave the run
    // waiting.
    void release() { emit released(); }
Q_SIGNALS:
    void released();
};

// One call of showMessage with all its arguments, so that tests can check colour and duration
// along with the wording.
struct Shown {
    QString text;
    QRgb colour;
    std::chrono::milliseconds duration;
};

// Runs the editor without a workbench or server. inputs() and services() supply callbacks that
// record into the members below, and the switches hold, duziFailure and duziAnswer decide how a
// run ends. The callbacks point at the fixture, so views are kept as locals of the test body and
// are gone before it.
class LayeredEditorTest : public ::testing::Test {
protected:
    // Applied for each test, because the style sheet affects what is measured, such as the room a
    // focus ring has in its row.
    LayeredEditorTest() { AppTheme::apply(*qApp); }

    LayeredDuziView::Inputs inputs(const QString& file = QStringLiteral("/tmp/report.csv")) {
        LayeredDuziView::Inputs in;
        in.file = file;
        in.userEmail = kOwner;
        in.ttl = QStringLiteral("2592000");
        in.grantAccessText = QStringLiteral("*@corp.example");
        in.displayName = QStringLiteral("Quarterly report");
        // The request is recorded before anything else, so requests shows that a run has started
        // even while it is held. Only after the hold does the run fail or answer. A failure text
        // wins over duziAnswer.
        in.onDuzi = [this](LayeredDuziRequest request) -> QCoro::Task<bool> {
            requests.push_back(request);
            if (hold) {
                co_await qCoro(hold.get(), &Hold::released);
            }
            if (!duziFailure.isEmpty()) {
                throw std::runtime_error(duziFailure.toStdString());
            }
            co_return duziAnswer;
        };
        return in;
    }

    // Supplies the unit names directly. A test that also sets a loader gets the loader's items
    // instead, as the failure card test shows.
    LayeredDuziView::Services services(QStringList items = {QStringLiteral("name"), QStringLiteral("salary"),
                                                             QStringLiteral("address")}) {
        LayeredDuziView::Services s;
        s.initialItems = std::move(items);
        s.connectivity = &connectivity;
        s.showMessage = [this](const QString& text, QRgb colour, std::chrono::milliseconds duration) {
            messages.push_back({text, colour, duration});
        };
        // Notes the result without destroying the view, so a test can still inspect the closed
        // page. True stands for a finished duzi, false for leaving without one.
        s.closePage = [this](LayeredDuziView&, bool result) { closes.push_back(result); };
        s.reportFailure = [this](const QString&, const QString& error) { reports << error; };
        return s;
    }

    // Loading is asynchronous, so the view is handed out only once it has ended, whether with
    // items or with an error. A test that wants to look at a load in progress has to build the
    // view itself. EXPECT is used because ASSERT cannot appear in a function that returns a value.
    std::unique_ptr<LayeredDuziView> show(LayeredDuziView::Inputs in, LayeredDuziView::Services s,
                                          QSize size = QSize(1100, 720)) {
        auto view = std::make_unique<LayeredDuziView>(std::move(in), std::move(s));
        view->resize(size);
        view->show();
        EXPECT_TRUE(spinUntil([&] { return !view->state().isLoading; }));
        return view;
    }
    std::unique_ptr<LayeredDuziView> show() { return show(inputs(), services()); }

    // A missing label yields a readable text such as "<missing layered_status>", so the comparison
    // fails with the key in its message instead of crashing on a null pointer.
    static QString labelText(QWidget* root, const QString& key) {
        auto* label = root->findChild<QLabel*>(key);
        return label ? label->text() : QStringLiteral("<missing %1>").arg(key);
    }

    ManualConnectivity connectivity{true};
    std::vector<LayeredDuziRequest> requests;
    // Null means a run goes straight through. A test that wants to look at a run in progress
    // creates it before pressing the button.
    std::unique_ptr<Hold> hold;
    QString duziFailure;
    bool duziAnswer = true;
    std::vector<Shown> messages;
    std::vector<bool> closes;
    QStringList reports;
};

// The first numbers take fixed colours, the later ones a computed hue. Sequence 8 gives 8 ×
// 137.508 = 1100.06 degrees, less three full turns about 20, which is the orange-brown A55127.
// Sequence 9 gives about 157.6, the green 27A576.
TEST(LayerColors, PaletteThenGoldenAngleHues) {
    struct Case {
        int sequence;
        QRgb colour;
    };
    const Case cases[] = {{0, 0xFF2563EB}, {1, 0xFF7C3AED}, {7, 0xFFB45309}, {8, 0xFFA55127}, {9, 0xFF27A576}};
    for (const Case& c : cases) {
        EXPECT_EQ(layerColorForSequence(c.sequence), c.colour) << "sequence " << c.sequence;
    }
}

// The lifetime is text holding seconds, with "*" for no end. Known values have a wording of their
// own, so 86400 reads "24 Hours" and not "1 Day"; 2592000 is 30 days. A value like 90, which has
// no such wording, is shown as plain seconds.
TEST(LayeredTtl, HeaderWording) {
    const std::pair<const char*, const char*> cases[] = {{"*", "Never expires"},     {"3600", "1 Hour"},
                                                         {"86400", "24 Hours"},      {"604800", "1 Week"},
                                                         {"2592000", "1 Month"},     {"90", "90 seconds"}};
    for (const auto& [ttl, text] : cases) {
        EXPECT_EQ(formatLayeredTtl(QString::fromLatin1(ttl)), QString::fromLatin1(text)) << ttl;
    }
}

TEST(LayeredState, StartsWithBasicAccessAndLayerOneAndMergesTheGrantText) {
    // The second argument "-" marks an entry as blocked. Such an entry stays in the base
    // permissions but is listed apart from the openers.
    const QList<PermissionEntry> entries = {PermissionEntry::email(QStringLiteral("Bob@Corp.example")),
                                            PermissionEntry::email(QStringLiteral("eve@x.example"), QStringLiteral("-"))};
    const auto s = LayeredDuziViewState::start(entries, QStringLiteral(" bob@corp.example , *@corp.example,,"));
    ASSERT_EQ(s.layers.size(), 2);
    EXPECT_EQ(s.layers[0].id, "whole-document");
    EXPECT_EQ(s.layers[0].name, "Basic Access");
    EXPECT_EQ(s.layers[0].color, 0xFF3F3F3F);
    EXPECT_TRUE(s.layers[0].fixed);
    EXPECT_EQ(s.layers[1].id, "layer-1");
    EXPECT_EQ(s.layers[1].name, "Layer 1");
    EXPECT_EQ(s.layers[1].color, 0xFF2563EB);
    EXPECT_EQ(s.activeLayerId, "layer-1");
    // Only the domain rule is new; the address differs from a known one only in case.
    ASSERT_EQ(s.basePermissions.size(), 3);
    EXPECT_EQ(s.basePermissions[2].emailAddress(), QStringLiteral("*@corp.example"));
    EXPECT_EQ(s.basePermissions[2].displayName(), "Everyone at corp.example");
    EXPECT_EQ(s.layers[0].permissions, s.basePermissions);
    // eve is left out because she is blocked, and bob keeps the spelling of his entry, not that of
    // the grant text.
    EXPECT_EQ(s.baseGrantAccessText(), "Bob@Corp.example, *@corp.example");
    EXPECT_EQ(s.blockedList(), "eve@x.example");
}

// Layer n takes colour number n - 1, so layer-2 has the second palette colour. The eight further
// layers reach layer-10 with colour 9, and the one before it has colour 8, the first computed hue.
TEST(LayeredState, LayerNumbersAreNeverReusedAndNewLayersBecomeActive) {
    auto s = LayeredDuziViewState::start({}, {});
    s.addLayer();
    EXPECT_EQ(s.layers.back().id, "layer-2");
    EXPECT_EQ(s.layers.back().name, "Layer 2");
    EXPECT_EQ(s.layers.back().color, 0xFF7C3AED);
    EXPECT_EQ(s.activeLayerId, "layer-2");
    for (int i = 0; i < 8; ++i) {
        s.addLayer();
    }
    EXPECT_EQ(s.layers.back().id, "layer-10");
    EXPECT_EQ(s.layers.back().color, 0xFF27A576);
    EXPECT_EQ(s.layers[s.layers.size() - 2].color, 0xFFA55127);
    EXPECT_EQ(s.nextLayerNumber, 11);
}

TEST(LayeredState, OpenerInput) {
    struct Case {
        const char* typed;
        const char* error;       // "" for none
        QStringList addresses;   // the active layer's openers afterwards
        const char* leftInInput;
    };
    // Refused input stays in the field so that it can be corrected, while accepted input is
    // cleared. The owner's address counts as accepted although nothing is added, even when typed
    // in another case and with blanks around it.
    const Case cases[] = {
        {"   ", "Enter a person or domain.", {}, "   "},
        {"not an address", "Enter a valid email or domain pattern.", {}, "not an address"},
        {" ANN@Corp.Example ", "", {}, ""},  // the owner opens every layer anyway
        {"bob@corp.example", "", {QStringLiteral("bob@corp.example")}, ""},
        {"*", "", {QStringLiteral("*")}, ""},
        {"*@partner.example", "", {QStringLiteral("*@partner.example")}, ""},
    };
    for (const Case& c : cases) {
        // A new state for each case, with layer-1 active, so openers from one row cannot show up
        // in the next.
        auto s = LayeredDuziViewState::start({}, {});
        s.setOpenerText(QString::fromUtf8(c.typed));
        s.addOpenerToActiveLayer(kOwner);
        EXPECT_EQ(s.openerError.value_or(QString()), QString::fromUtf8(c.error)) << c.typed;
        QStringList addresses;
        for (const auto& e : s.activeLayer().permissions) {
            addresses << e.emailAddress().value_or(QString());
        }
        EXPECT_EQ(addresses, c.addresses) << c.typed;
        EXPECT_EQ(s.openerText, QString::fromUtf8(c.leftInInput)) << c.typed;
    }

    // A duplicate in another case clears the input and adds nothing; "*"
    // shows as "Everyone"; typing clears a shown error.
    auto s = LayeredDuziViewState::start({}, {});
    s.setOpenerText(QStringLiteral("bob@corp.example"));
    s.addOpenerToActiveLayer(kOwner);
    s.setOpenerText(QStringLiteral("BOB@corp.EXAMPLE"));
    s.addOpenerToActiveLayer(kOwner);
    s.setOpenerText(QStringLiteral("*"));
    s.addOpenerToActiveLayer(kOwner);
    ASSERT_EQ(s.activeLayer().permissions.size(), 2);
    EXPECT_EQ(s.activeLayer().permissions[1].displayName(), "Everyone");
    EXPECT_TRUE(s.openerText.isEmpty());
    // The input is empty after the last accepted opener, so adding now gives the "Enter a person
    // or domain." error that the next typed letter must clear.
    s.addOpenerToActiveLayer(kOwner);
    ASSERT_TRUE(s.openerError);
    s.setOpenerText(QStringLiteral("x"));
    EXPECT_FALSE(s.openerError);
    // The fixed layer takes no typed openers.
    s.selectLayer(kBasicAccessLayerId);
    s.setOpenerText(QStringLiteral("carol@corp.example"));
    s.addOpenerToActiveLayer(kOwner);
    EXPECT_TRUE(s.layers[0].permissions.isEmpty());
}

// Starts with "a" in layer-1 and then selects everything for layer-2, so one unit belongs to two
// layers and the other two to one. Clearing must then undo only the second layer's part.
TEST(LayeredState, SelectAllAndClearTouchOnlyTheActiveLayer) {
    auto s = LayeredDuziViewState::start({}, {});
    s.items = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    s.handleLayerMembershipsChanged({{QStringLiteral("a"), {QStringLiteral("layer-1")}}});
    s.addLayer();  // layer-2, active
    s.setAllItemsForActiveLayer(true);
    EXPECT_EQ(s.memberships.value(QStringLiteral("a")), QStringList({"layer-1", "layer-2"}));
    EXPECT_EQ(s.memberships.value(QStringLiteral("c")), QStringList({"layer-2"}));
    EXPECT_EQ(s.selectedItems, QStringList({"a", "b", "c"}));
    s.setAllItemsForActiveLayer(false);
    EXPECT_EQ(s.memberships.value(QStringLiteral("a")), QStringList({"layer-1"}));
    // A unit that has lost its last layer is removed from the map, not kept with an empty list.
    // Code that reads memberships can therefore take a present key to mean an assigned unit.
    EXPECT_FALSE(s.memberships.contains(QStringLiteral("b")));
    EXPECT_FALSE(s.memberships.contains(QStringLiteral("c")));
    EXPECT_EQ(s.selectedItems, QStringList({"a"}));
    // Nothing happens while Basic Access is active.
    s.selectLayer(kBasicAccessLayerId);
    s.setAllItemsForActiveLayer(true);
    EXPECT_EQ(s.selectedItems, QStringList({"a"}));
    // Basic Access counts the units that are in no other layer: three units less the one in
    // layer-1 makes 2.
    EXPECT_EQ(s.pageCountForLayer(s.layers[0]), 2);
    EXPECT_EQ(s.pageCountForLayer(s.layers[1]), 1);
}

// Collects the openers of a unit from all its layers. "a" is in layer-1 with bob and in layer-2
// with bob and carol, "c" only in layer-3, which has no openers, and "b" nowhere.
TEST(LayeredState, ContentPermissionsPerItem) {
    auto s = LayeredDuziViewState::start({}, {});
    s.items = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    s.setOpenerText(QStringLiteral("bob@corp.example"));
    s.addOpenerToActiveLayer(kOwner);
    s.addLayer();
    s.setOpenerText(QStringLiteral("bob@corp.example"));
    s.addOpenerToActiveLayer(kOwner);
    s.setOpenerText(QStringLiteral("carol@corp.example"));
    s.addOpenerToActiveLayer(kOwner);
    s.addLayer();  // layer-3: no openers
    // "c" is given first on purpose: the selection and the permissions must follow the order of
    // items, not the order of this map.
    s.handleLayerMembershipsChanged({{QStringLiteral("c"), {QStringLiteral("layer-3")}},
                                     {QStringLiteral("a"), {QStringLiteral("layer-1"), QStringLiteral("layer-2")}}});
    EXPECT_EQ(s.selectedItems, QStringList({"a", "c"}));
    const ContentPermissions content = s.contentPermissionsFromLayers();
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(content[0].first, "a");
    ASSERT_EQ(content[0].second.size(), 2);  // bob once
    EXPECT_EQ(content[0].second[0].emailAddress(), QStringLiteral("bob@corp.example"));
    EXPECT_EQ(content[0].second[1].emailAddress(), QStringLiteral("carol@corp.example"));
    EXPECT_EQ(content[1].first, "c");
    // A unit whose layers have no openers keeps its place with an empty list. That is no error
    // here, as validateItems shows, because the handoff later puts the owner's address in.
    EXPECT_TRUE(content[1].second.isEmpty());
    EXPECT_EQ(s.fieldPermissions.value(0).second, "bob@corp.example, carol@corp.example");
    EXPECT_FALSE(s.validateItems());

    // Removing an opener re-syncs the addresses.
    s.removeOpenerFromLayer(QStringLiteral("layer-2"), PermissionEntry::email(QStringLiteral("carol@corp.example")));
    // The text form is derived from the layers. With carol gone from layer-2, only bob remains for
    // "a", who is still in both layers.
    EXPECT_EQ(s.fieldPermissions.value(0).second, "bob@corp.example");
}

// Checks the names first with valid openers absent, then the openers with names that differ. The
// result is the message to show, or nothing if the sections are fine.
TEST(LayeredState, SectionValidation) {
    // Names are compared after trimming, so "  Salary " collides with "Salary", and the message
    // quotes the trimmed form. In each section the end offset is exclusive: 5 to 8 covers the
    // three letters "efg".
    const QList<TextRedaction> duplicate = {
        TextRedaction(1, 0, 4, QStringLiteral("abcd"), QStringLiteral("Salary")),
        TextRedaction(2, 5, 8, QStringLiteral("efg"), QStringLiteral("  Salary ")),
    };
    EXPECT_EQ(validateSections(duplicate), QStringLiteral("Each section needs a unique name. \"Salary\" is used more than once."));
    const QList<TextRedaction> badOpener = {
        TextRedaction(1, 0, 4, QStringLiteral("abcd"), QStringLiteral("Salary"), QStringLiteral("bob@corp.example")),
        TextRedaction(2, 5, 8, QStringLiteral("efg"), QStringLiteral("Address"), QStringLiteral("bob@, carol@x.example")),
    };
    // The message starts with the section's name, so the person can find it among several, and
    // quotes only the invalid part of the comma-separated list.
    EXPECT_EQ(validateSections(badOpener), QStringLiteral("Address: Invalid email format: \"bob@\""));
    // A single section with neither name nor openers is accepted.
    EXPECT_FALSE(validateSections({TextRedaction(1, 0, 4, QStringLiteral("abcd"))}));
}

// Follows one editor from nothing assigned to one unit assigned to no connection. The same labels
// are read each time, so this also fixes the singular and plural wording and which message wins in
// the status line.
TEST_F(LayeredEditorTest, AFreshEditor) {
    auto view = show();
    EXPECT_FALSE(view->duziButton()->isEnabled());
    EXPECT_EQ(labelText(view.get(), "layered_header_facts"), "1 MONTH · 0 SELECTED");
    EXPECT_EQ(labelText(view.get(), "layered_status"), "0 ASSIGNED FIELDS · 2 LAYERS");
    EXPECT_EQ(labelText(view.get(), "layer-count-whole-document"), "3 FIELDS");
    EXPECT_EQ(labelText(view.get(), "layer-count-layer-1"), "0 FIELDS");
    EXPECT_EQ(labelText(view.get(), "layered_help_line"),
              "Select every field that belongs to Layer 1. A field can belong to several layers.");
    saveScreen(view.get(), QStringLiteral("layered_editor_fields_fresh"));

    // An item in a layer without openers counts as assigned.
    view->_handleLayerMembershipsChanged({{QStringLiteral("salary"), {QStringLiteral("layer-1")}}});
    EXPECT_TRUE(view->duziButton()->isEnabled());
    EXPECT_EQ(labelText(view.get(), "layered_status"), "1 ASSIGNED FIELD · 2 LAYERS");
    EXPECT_EQ(labelText(view.get(), "layer-count-layer-1"), "1 FIELD");

    // Offline: the bar says so and the button stays disabled.
    connectivity.setOnline(false);
    EXPECT_EQ(labelText(view.get(), "layered_status"), "OFFLINE · RECONNECT TO DUZI");
    EXPECT_FALSE(view->duziButton()->isEnabled());
    saveScreen(view.get(), QStringLiteral("layered_editor_offline"));
}

// A tick box of the field list with the keyboard focus shows its ring
// whole: no side is cut off by its row or by the list, on the first row (no
// divider above) as on the others, with the application's style sheet on.
TEST_F(LayeredEditorTest, AFocusedTickBoxShowsItsWholeRing) {
    auto view = show();
    LayeredListView* list = view->listView();
    ASSERT_NE(list, nullptr);
    // Qt gives keyboard focus only to widgets in the active window, so without this the check for
    // hasFocus below would fail.
    QApplication::setActiveWindow(view.get());
    const QColor focus = QColor::fromRgba(palette::focus);
    // A tolerance of 40 per channel lets the ring blend a little with its surroundings at the
    // edges and still count as the focus colour.
    const auto isRing = [&focus](QColor c) {
        return std::abs(c.red() - focus.red()) <= 40 && std::abs(c.green() - focus.green()) <= 40 &&
               std::abs(c.blue() - focus.blue()) <= 40;
    };
    for (const char* item : {"name", "salary", "address"}) {
        SCOPED_TRACE(item);
        QWidget* row = list->findChild<QWidget*>(QStringLiteral("layer-membership-") + item);
        ASSERT_NE(row, nullptr);
        auto* check = row->findChild<QCheckBox*>();
        ASSERT_NE(check, nullptr);
        check->setFocus(Qt::TabFocusReason);
        QApplication::processEvents();
        ASSERT_TRUE(check->hasFocus());
        const QImage picture = list->grab().toImage();
        // The picture is taken of the list, so the box is mapped to the list's coordinates and not
        // to those of its row.
        const QRect box(check->mapTo(list, QPoint(0, 0)), check->size());
        // The box lies whole inside its row.
        EXPECT_TRUE(QRect(QPoint(0, 0), row->size()).contains(QRect(check->mapTo(row, QPoint(0, 0)), check->size())))
            << "box " << check->width() << "x" << check->height() << " in a row " << row->height() << " high";
        // Every side of the ring, along the middle half of each edge.
        struct Edge {
            const char* side;
            QPoint from;
            QPoint step;
        };
        // Each edge is followed one pixel inside the box and only along its middle half, which
        // leaves out the corners. With a box 20 wide, the top is read from x = 5 for 10 pixels.
        // QRect's bottom and right already lie on the last pixel, so stepping back by 1 mirrors
        // the +1 at top and left.
        const int w = box.width(), h = box.height();
        const Edge edges[] = {{"top", box.topLeft() + QPoint(w / 4, 1), {1, 0}},
                              {"bottom", box.bottomLeft() + QPoint(w / 4, -1), {1, 0}},
                              {"left", box.topLeft() + QPoint(1, h / 4), {0, 1}},
                              {"right", box.topRight() + QPoint(-1, h / 4), {0, 1}}};
        for (const Edge& e : edges) {
            const int length = e.step.x() ? w / 2 : h / 2;
            for (int i = 0; i < length; ++i) {
                const QPoint at = e.from + e.step * i;
                if (!isRing(picture.pixelColor(at))) {
                    ADD_FAILURE() << e.side << " edge open at " << at.x() << "," << at.y() << ": "
                                  << picture.pixelColor(at).name().toStdString();
                    // One gap is enough to report a side. The failure is not fatal, so the other
                    // sides and the picture saved below still follow.
                    break;
                }
            }
        }
        saveScreen(list, QStringLiteral("layered_field_list_tick_focus_%1").arg(QLatin1String(item)));
    }
}

TEST_F(LayeredEditorTest, OpenersThroughTheCard) {
    auto view = show();
    QLineEdit* input = view->openerInput();
    ASSERT_NE(input, nullptr);
    QTest::keyClicks(input, QStringLiteral("bob@"));
    QTest::keyClick(input, Qt::Key_Return);
    EXPECT_EQ(labelText(view.get(), "layer_opener_error"), "Enter a valid email or domain pattern.");
    // Asked for again because the cards are rebuilt as layers change, and the earlier pointer may
    // belong to a field that no longer exists.
    input = view->openerInput();
    input->clear();
    QTest::keyClicks(input, QStringLiteral("*"));
    QTest::keyClick(input, Qt::Key_Return);
    // Labels and remove buttons are named after the shown name, not the stored address, so "*" is
    // found under "Everyone".
    EXPECT_EQ(labelText(view.get(), "layer-permission-Everyone"), "Everyone");
    // The owner has a line of their own on the card although they are not among the layer's
    // permissions; after "Everyone" is removed the list is empty.
    EXPECT_EQ(labelText(view.get(), "layer-current-user-label-layer-1"), kOwner + " (you)");
    saveScreen(view.get(), QStringLiteral("layered_editor_openers"));
    auto* remove = view->findChild<QAbstractButton*>(QStringLiteral("remove-layer-permission-Everyone"));
    ASSERT_NE(remove, nullptr);
    EXPECT_EQ(remove->toolTip(), "Remove Everyone");
    remove->click();
    EXPECT_TRUE(view->state().layers[1].permissions.isEmpty());
}

// The state keeps the empty name as it is, and only the display puts something in its place: "this
// layer" in the help line and "Untitled layer" on the card.
TEST_F(LayeredEditorTest, AnEmptyNameShowsUntitledLayer) {
    auto view = show();
    auto* name = view->findChild<QLineEdit*>(QStringLiteral("layer-title-layer-1"));
    ASSERT_NE(name, nullptr);
    name->selectAll();
    QTest::keyClick(name, Qt::Key_Backspace);
    EXPECT_EQ(view->state().layers[1].name, "");
    EXPECT_EQ(labelText(view.get(), "layered_help_line"),
              "Select every field that belongs to this layer. A field can belong to several layers.");
    // The new layer becomes active, so the card of layer-1 turns from a text field into a plain
    // label under the same object name. That is why a QLineEdit is looked up above and a QLabel
    // below.
    view->_addLayer();
    EXPECT_EQ(labelText(view.get(), "layer-title-layer-1"), "Untitled layer");
    // Leading spaces are dropped from a typed name.
    view->_renameActiveLayer(QStringLiteral("  Payroll"));
    EXPECT_EQ(view->state().activeLayer().name, "Payroll");
}

TEST_F(LayeredEditorTest, TheRunHandsTheRequestAndClosesOnSuccess) {
    auto view = show();
    view->_handleLayerMembershipsChanged({{QStringLiteral("salary"), {QStringLiteral("layer-1")}}});
    view->openerInput()->setText(QStringLiteral("bob@corp.example"));
    // setText alone does not count as typing for Qt, so textEdited is emitted by hand; without it
    // the address would not reach the state.
    emit view->openerInput()->textEdited(QStringLiteral("bob@corp.example"));
    view->_addOpenerToActiveLayer();

    // A second press while the first run waits starts nothing.
    hold = std::make_unique<Hold>();
    view->duziButton()->click();
    ASSERT_TRUE(view->state().isBaking);
    EXPECT_FALSE(view->duziButton()->isEnabled());
    EXPECT_FALSE(view->workspace()->isEnabled());
    // Calls the method directly, past the disabled button, so the guard against a second run has
    // to sit in the method itself.
    view->_startLayeredBaking();
    EXPECT_EQ(requests.size(), 1u);
    saveScreen(view.get(), QStringLiteral("layered_editor_baking"));
    hold->release();
    // Closing follows once the released coroutine has gone on to its end, so it is awaited. The
    // request count is checked again afterwards, in case the second call had merely been waiting.
    ASSERT_TRUE(spinUntil([&] { return !closes.empty(); }));
    EXPECT_EQ(closes, std::vector<bool>({true}));
    EXPECT_EQ(requests.size(), 1u);

    const LayeredDuziRequest& r = requests.front();
    EXPECT_EQ(r.file(), "/tmp/report.csv");
    EXPECT_EQ(r.ttl(), "2592000");
    EXPECT_EQ(r.grantAccessText(), "*@corp.example");
    EXPECT_EQ(r.selectedFields(), QStringList({"salary"}));
    ASSERT_EQ(r.contentPermissions().front().second.size(), 1);
    EXPECT_EQ(r.contentPermissions().front().second[0].emailAddress(), QStringLiteral("bob@corp.example"));
    // A CSV file needs no confirmation that reads it in advance, so the request carries no bytes.
    EXPECT_FALSE(r.preReadContent());
}

// A run can fail in two ways. An exception is shown and reported. An answer of false is silent,
// because whoever answered false, such as the handoff with its dialogs, has already told the
// person.
TEST_F(LayeredEditorTest, FailuresOfTheRunKeepTheEditor) {
    struct Case {
        QString failure;
        bool answer;
        QString shown;  // "" for no bar
        bool reported;
    };
    // Both "Exception: " prefixes and the trailing blank are removed before the text is put behind
    // "Baking failed: ".
    const Case cases[] = {
        {QStringLiteral("Exception: Key generation failed: 500 - Exception: boom "), true,
         QStringLiteral("Baking failed: Key generation failed: 500 - boom"), true},
        {QString(), false, QString(), false},
    };
    for (const Case& c : cases) {
        messages.clear();
        reports.clear();
        duziFailure = c.failure;
        duziAnswer = c.answer;
        auto view = show();
        view->_handleLayerMembershipsChanged({{QStringLiteral("name"), {QStringLiteral("layer-1")}}});
        view->duziButton()->click();
        ASSERT_TRUE(spinUntil([&] { return !view->state().isBaking; }));
        EXPECT_TRUE(closes.empty());
        // The assignment survives the failure, so the person can press the button again at once.
        EXPECT_TRUE(view->duziButton()->isEnabled());
        if (c.shown.isEmpty()) {
            EXPECT_TRUE(messages.empty());
        } else {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].text, c.shown);
            EXPECT_EQ(messages[0].colour, barColor::error);
            EXPECT_EQ(messages[0].duration, std::chrono::milliseconds(8000));
        }
        EXPECT_EQ(!reports.isEmpty(), c.reported);
    }
}

// Leaving with nothing assigned closes at once; with an assignment the
// person is asked first, and "Cancel" there keeps the page.
TEST_F(LayeredEditorTest, LeavingWithLayersSetUpAsksFirst) {
    auto view = show();
    // Nothing is assigned yet, so the page closes within the click, with false as its result.
    view->findChild<QPushButton*>(QStringLiteral("layered_back_button"))->click();
    EXPECT_EQ(closes, std::vector<bool>({false}));
    closes.clear();
    view = show();
    view->_handleLayerMembershipsChanged({{QStringLiteral("name"), {QStringLiteral("layer-1")}}});
    // Both ways out have to ask. The second round also shows that a cancelled question leaves the
    // page able to ask again.
    for (const char* button : {"layered_back_button", "layered_cancel_button"}) {
        view->findChild<QPushButton*>(QString::fromLatin1(button))->click();
        // Looked up anew after each click because every press brings its own question.
        BarrierDialog* question = BarrierDialog::topmost(view.get());
        ASSERT_NE(question, nullptr) << button;
        EXPECT_EQ(question->findChild<QLabel*>(QStringLiteral("layered_leave_text"))->text(),
                  QStringLiteral("The layers you set up are not kept when you leave this page."));
        QTest::mouseClick(question->findChild<QPushButton*>(QStringLiteral("layered_leave_cancel")), Qt::LeftButton);
        QApplication::processEvents();
        EXPECT_TRUE(closes.empty()) << button;
        EXPECT_FALSE(view->isClosed()) << button;
    }
    view->findChild<QPushButton*>(QStringLiteral("layered_back_button"))->click();
    QTest::mouseClick(BarrierDialog::topmost(view.get())->findChild<QPushButton*>(QStringLiteral("layered_leave_confirm")),
                      Qt::LeftButton);
    // The confirmation is handled asynchronously, so the closing is awaited. The single false
    // below also proves that the two cancelled questions closed nothing.
    ASSERT_TRUE(spinUntil([&] { return view->isClosed(); }));
    EXPECT_EQ(closes, std::vector<bool>({false}));
}

// While a run is under way, Cancel closes without the question, although a field is assigned. The
// run goes on behind the closed page and its late failure must reach neither the message bar nor
// the report.
TEST_F(LayeredEditorTest, ClosingDuringARunLeavesTheOutcomeUnshown) {
    auto view = show();
    view->_handleLayerMembershipsChanged({{QStringLiteral("name"), {QStringLiteral("layer-1")}}});
    hold = std::make_unique<Hold>();
    duziFailure = QStringLiteral("too late");
    view->duziButton()->click();
    view->findChild<QPushButton*>(QStringLiteral("layered_cancel_button"))->click();
    EXPECT_EQ(closes, std::vector<bool>({false}));
    EXPECT_TRUE(view->isClosed());
    hold->release();
    QApplication::processEvents();
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(reports.isEmpty());
    // Still a single entry: the run that ended later did not close the page a second time.
    EXPECT_EQ(closes, std::vector<bool>({false}));
}

// A refusal of the workbook concerns its content and is nothing to report. The person gets the
// description with the cells named in the exception, in place of the "Baking failed" text used for
// other exceptions.
TEST_F(LayeredEditorTest, AWorkbookRefusalIsDescribedAndNotReported) {
    auto in = inputs(QStringLiteral("/tmp/book.xlsx"));
    const XlsxDuziException refusal(QStringLiteral("xlsx_multi_field_formula"),
                                    QStringLiteral("A formula depends on two protected columns"),
                                    {QStringLiteral("Sheet1!D2 uses B and C")});
    in.onDuzi = [refusal](LayeredDuziRequest) -> QCoro::Task<bool> {
        throw refusal;
        // Not reached, but needed to make the lambda a coroutine, so that the refusal arrives
        // through the awaited task like a failure of the real run.
        co_return false;
    };
    auto s = services({QStringLiteral("Sheet1!B")});
    // A workbook is confirmed before the request is made, with the selected columns. Bytes must
    // come back here, or the run would stop before reaching the refusal.
    s.confirmXlsx = [](LayeredDuziView&, QStringList fields) -> QCoro::Task<std::optional<QByteArray>> {
        EXPECT_EQ(fields, QStringList({"Sheet1!B"}));
        co_return QByteArray("workbook bytes");
    };
    auto view = show(std::move(in), std::move(s));
    view->_handleLayerMembershipsChanged({{QStringLiteral("Sheet1!B"), {QStringLiteral("layer-1")}}});
    view->duziButton()->click();
    ASSERT_TRUE(spinUntil([&] { return !view->state().isBaking; }));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, describeXlsxBlocker(refusal));
    EXPECT_TRUE(messages[0].text.contains(QStringLiteral("Sheet1!D2 uses B and C")));
    EXPECT_TRUE(reports.isEmpty());
}

TEST_F(LayeredEditorTest, ConfirmationsDecideAndSupplyTheBytes) {
    // A workbook: the confirmation's bytes become the request's pre-read
    // content; no bytes stop the run.
    for (const bool goOn : {false, true}) {
        requests.clear();
        auto s = services({QStringLiteral("Sheet1!B")});
        // An empty optional means the person declined. It differs from an empty byte array, which
        // would still be an answer.
        s.confirmXlsx = [goOn](LayeredDuziView&, QStringList) -> QCoro::Task<std::optional<QByteArray>> {
            if (!goOn) {
                co_return std::nullopt;
            }
            co_return QByteArray("read for the analysis");
        };
        auto view = show(inputs(QStringLiteral("/tmp/book.xlsx")), std::move(s));
        view->_handleLayerMembershipsChanged({{QStringLiteral("Sheet1!B"), {QStringLiteral("layer-1")}}});
        // The recorders belong to the fixture and carry over from one round to the next, so they
        // are emptied before the run that is to be judged.
        closes.clear();
        test::await(view->_startLayeredBaking());
        // Stopped: editable again; went on: the page closed after the duzi.
        EXPECT_EQ(view->state().isBaking, goOn);
        EXPECT_EQ(closes, goOn ? std::vector<bool>{true} : std::vector<bool>{});
        ASSERT_EQ(requests.size(), goOn ? 1u : 0u);
        if (goOn) {
            EXPECT_EQ(requests[0].preReadContent(), QByteArray("read for the analysis"));
        }
    }
    // A deck: the confirmation of what its selection leaves readable is
    // asked with the selected slides and decides alone.
    for (const bool goOn : {false, true}) {
        requests.clear();
        QStringList asked;
        auto s = services({QStringLiteral("Slide 2: Plans")});
        // Unlike the workbook's confirmation this one answers only yes or no and supplies no
        // bytes. asked records the fields, so the test also sees that the question was put when
        // the answer was no.
        s.confirmSelection = [goOn, &asked](LayeredDuziView&, QStringList fields) -> QCoro::Task<bool> {
            asked = fields;
            co_return goOn;
        };
        auto view = show(inputs(QStringLiteral("/tmp/deck.pptx")), std::move(s));
        view->_handleLayerMembershipsChanged({{QStringLiteral("Slide 2: Plans"), {QStringLiteral("layer-1")}}});
        closes.clear();
        test::await(view->_startLayeredBaking());
        EXPECT_EQ(asked, QStringList{QStringLiteral("Slide 2: Plans")});
        EXPECT_EQ(view->state().isBaking, goOn);
        EXPECT_EQ(requests.size(), goOn ? 1u : 0u);
    }
}

// In text mode the sections marked in the text take the place of assigned units, and each carries
// its own name and openers. No membership is set anywhere, yet the button is enabled.
TEST_F(LayeredEditorTest, TextModeSectionsBecomeLayers) {
    auto s = services();
    s.loader = [](QString) -> QCoro::Task<LayeredLoad> {
        LayeredLoad load;
        load.fileType = QStringLiteral("txt");
        load.text = QStringLiteral("salary 100, address Main St 1");
        co_return load;
    };
    auto view = show(inputs(QStringLiteral("/tmp/notes.txt")), std::move(s));
    TextRedactionController* c = view->redactionController();
    // Offsets count characters with an exclusive end: 0 to 10 is "salary 100", and 12 to 29 is
    // "address Main St 1" behind the comma and the blank.
    c->addRedaction(0, 10);
    EXPECT_EQ(labelText(view.get(), "layered_status"), "1 SECTION · READY TO LAYER");
    c->addRedaction(12, 29);
    EXPECT_EQ(labelText(view.get(), "layered_status"), "2 SECTIONS · READY TO LAYER");
    EXPECT_TRUE(view->duziButton()->isEnabled());
    saveScreen(view.get(), QStringLiteral("layered_editor_text_mode"));

    view->_handleTextRedactionFieldNameChanged(1, QStringLiteral("Salary"));
    // Sections are addressed by the number they got when added, starting at 1. The blanks around
    // this name must not make it count as different from the first.
    view->_handleTextRedactionFieldNameChanged(2, QStringLiteral(" Salary "));
    // The names are checked before the request is built, so requests stays empty, and the editor
    // can be used again afterwards.
    test::await(view->_startLayeredBaking());
    EXPECT_TRUE(requests.empty());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Each section needs a unique name. \"Salary\" is used more than once.");
    EXPECT_FALSE(view->state().isBaking);

    view->_handleTextRedactionFieldNameChanged(2, QStringLiteral("Address"));
    view->_handleTextRedactionPermissionsChanged(1, QStringLiteral("bob@corp.example"));
    // A comma-separated list becomes one entry per address. The domain rule is therefore the
    // second entry of the second section.
    view->_handleTextRedactionPermissionsChanged(2, QStringLiteral("carol@corp.example, *@partner.example"));
    test::await(view->_startLayeredBaking());
    ASSERT_EQ(requests.size(), 1u);
    const LayeredDuziRequest& r = requests[0];
    EXPECT_EQ(r.selectedFields(), QStringList({"Salary", "Address"}));
    ASSERT_EQ(r.contentPermissions()[1].second.size(), 2);
    EXPECT_EQ(r.contentPermissions()[1].second[1].emailAddress(), QStringLiteral("*@partner.example"));
    ASSERT_EQ(r.textRedactions().size(), 2);
    EXPECT_EQ(r.textRedactions()[0].fieldName(), "Salary");
    EXPECT_EQ(r.textRedactions()[1].fieldName(), "Address");
}

// The loader fails on its first call and works from the second on. One page goes through a failed
// load, a refused choice of another file and a successful retry, and is then made to fail again to
// be left by choosing a file.
TEST_F(LayeredEditorTest, FailureCardAndTryAgain) {
    auto attempts = std::make_shared<int>(0);
    auto s = services();
    s.loader = [attempts](QString) -> QCoro::Task<LayeredLoad> {
        if (++*attempts == 1) {
            throw std::runtime_error("disk went away");
        }
        LayeredLoad load;
        load.fileType = QStringLiteral("csv");
        load.items = {QStringLiteral("name")};
        co_return load;
    };
    // "Choose another file" asks for a file; the page stays until one was chosen.
    auto asked = std::make_shared<QStringList>();
    auto chosen = std::make_shared<bool>(false);
    s.chooseAnotherFile = [asked, chosen](QString file) -> QCoro::Task<bool> {
        asked->append(file);
        co_return *chosen;
    };
    auto view = show(inputs(), std::move(s));
    EXPECT_EQ(labelText(view.get(), "layered_failure_text"), LayeredDuziView::kReadFailure);
    // The card shows a fixed text, while the report gets the original message of the exception.
    EXPECT_EQ(reports, QStringList({"disk went away"}));
    EXPECT_FALSE(view->duziButton()->isEnabled());
    // Nothing around the card reads as a selection of the refused file.
    EXPECT_EQ(labelText(view.get(), "layered_status"), "FILE NOT PREPARED");
    EXPECT_EQ(labelText(view.get(), "layered_header_facts"), "1 MONTH");
    saveScreen(view.get(), QStringLiteral("layered_editor_failure_card"));
    auto* another = view->findChild<QPushButton*>(QStringLiteral("layered_choose_another"));
    ASSERT_TRUE(another);
    another->click();
    // The dialog is told which file was refused. Its answer is false in this round, so the page
    // and the card stay.
    EXPECT_EQ(*asked, QStringList({inputs().file}));
    EXPECT_TRUE(closes.empty());
    EXPECT_FALSE(view->isClosed());
    EXPECT_EQ(labelText(view.get(), "layered_status"), "FILE NOT PREPARED");
    view->findChild<QPushButton*>(QStringLiteral("layered_try_again"))->click();
    ASSERT_TRUE(spinUntil([&] { return !view->state().isLoading; }));
    EXPECT_FALSE(view->state().loadError);
    // services() offers three items of its own, but the loader's single one is what counts.
    EXPECT_EQ(view->state().items, QStringList({"name"}));
    EXPECT_EQ(labelText(view.get(), "layered_status"), "0 ASSIGNED FIELDS · 2 LAYERS");
    EXPECT_EQ(labelText(view.get(), "layered_header_facts"), "1 MONTH · 0 SELECTED");

    // A file chosen in the dialog: the page closes with no result.
    *attempts = 0;
    *chosen = true;
    view->_loadFileFields();
    ASSERT_TRUE(spinUntil([&] { return view->state().loadError.has_value(); }));
    // The card was built anew by the second failure, so the button is looked up again and the
    // earlier pointer is not used.
    view->findChild<QPushButton*>(QStringLiteral("layered_choose_another"))->click();
    ASSERT_TRUE(spinUntil([&] { return view->isClosed(); }));
    EXPECT_EQ(closes, std::vector<bool>({false}));
    EXPECT_EQ(asked->size(), 2);
}

// "Try again" from the keyboard: while the load runs the keys wait on the
// body (never on the action bar's Cancel, where a second Enter would leave
// the page); a load that fails again gives them to the new card's "Try
// again", one that succeeds to the first control of the workspace.
TEST_F(LayeredEditorTest, TryAgainByKeyboardKeepsTheKeysWhereTheRetryGoesOn) {
    auto attempts = std::make_shared<int>(0);
    auto gate = std::make_shared<Hold>();
    auto s = services();
    // Call 1 fails at once, call 2 waits at the gate and then fails, call 3 succeeds. The number
    // is copied before the wait, so the check after it goes by this call and not by the shared
    // counter.
    s.loader = [attempts, gate](QString) -> QCoro::Task<LayeredLoad> {
        const int attempt = ++*attempts;
        if (attempt == 2) {
            co_await qCoro(gate.get(), &Hold::released);
        }
        if (attempt <= 2) {
            throw std::runtime_error("disk went away");
        }
        LayeredLoad load;
        load.fileType = QStringLiteral("csv");
        load.items = {QStringLiteral("name"), QStringLiteral("salary")};
        co_return load;
    };
    auto view = show(inputs(), std::move(s));
    QApplication::setActiveWindow(view.get());
    QWidget* body = view->findChild<QWidget*>(QStringLiteral("layered_body"));
    // Accepts the area itself or something inside it, because the last check only requires that
    // the keys are somewhere in the body, not on a particular control.
    const auto focusedIn = [&](QWidget* area) {
        QWidget* w = QApplication::focusWidget();
        return w && (w == area || area->isAncestorOf(w));
    };
    auto* retry = view->findChild<QPushButton*>(QStringLiteral("layered_try_again"));
    ASSERT_TRUE(spinUntil([&] { return retry->isVisibleTo(view.get()); }));
    retry->setFocus(Qt::TabFocusReason);
    QTest::keyClick(retry, Qt::Key_Return);
    ASSERT_TRUE(view->state().isLoading);
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    // The pressed button disappears with its card. Unless the editor gave the focus a place, Qt
    // would pass it on to another control, so the loading view takes it.
    EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("layered_loading"));
    // A second Enter while it runs leaves nothing.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_TRUE(closes.empty());

    gate->release();
    ASSERT_TRUE(spinUntil([&] { return !view->state().isLoading; }));
    ASSERT_TRUE(view->state().loadError.has_value());
    // The second failure made a new card. The old pointer must not be used for the comparison,
    // since its button belonged to the first one.
    retry = view->findChild<QPushButton*>(QStringLiteral("layered_try_again"));
    EXPECT_EQ(QApplication::focusWidget(), retry);
    saveScreen(view.get(), QStringLiteral("layered_editor_failure_card_retried"));

    QTest::keyClick(retry, Qt::Key_Space);
    ASSERT_TRUE(spinUntil([&] { return !view->state().isLoading; }));
    EXPECT_FALSE(view->state().loadError);
    EXPECT_TRUE(focusedIn(body)) << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString()
                                                                   : std::string("(none)"));
    EXPECT_TRUE(closes.empty());
}

// Two loads overlap: the first is held while the second finishes, then the first delivers its
// result. The later call must win, whichever ends last.
TEST_F(LayeredEditorTest, AStaleLoadChangesNothing) {
    auto gate = std::make_shared<Hold>();
    auto calls = std::make_shared<int>(0);
    auto s = services();
    s.loader = [gate, calls](QString) -> QCoro::Task<LayeredLoad> {
        const int call = ++*calls;
        LayeredLoad load;
        load.fileType = QStringLiteral("pdf");
        if (call == 1) {
            co_await qCoro(gate.get(), &Hold::released);
            load.items = {QStringLiteral("stale")};
            // The late result also brings a document, so that a load which drops only the items
            // but still takes over the document is caught below.
            load.pdfDocument = std::make_shared<PdfPageLayout>();
        } else {
            load.items = {QStringLiteral("Page 1"), QStringLiteral("Page 2")};
        }
        co_return load;
    };
    // Built without show(), which waits until loading has ended. Here the first load is held at
    // the gate, and that wait would run out.
    auto view = std::make_unique<LayeredDuziView>(inputs(QStringLiteral("/tmp/a.pdf")), std::move(s));
    view->resize(1100, 720);
    view->show();
    ASSERT_TRUE(view->state().isLoading);
    // Starts the second load and waits for its end while the first is still held.
    test::await(view->_loadFileFields());
    EXPECT_EQ(view->state().items, QStringList({"Page 1", "Page 2"}));
    gate->release();
    QApplication::processEvents();
    EXPECT_EQ(view->state().items, QStringList({"Page 1", "Page 2"}));
    EXPECT_FALSE(view->state().pdfDocument);
    EXPECT_EQ(labelText(view.get(), "layer-count-whole-document"), "2 PAGES");
    EXPECT_EQ(labelText(view.get(), "layered_help_line"),
              "Select every page that belongs to Layer 1. A page can belong to several layers.");
    view->_handleLayerMembershipsChanged({{QStringLiteral("Page 2"), {QStringLiteral("layer-1")}}});
    EXPECT_EQ(labelText(view.get(), "layered_status"), "1 ASSIGNED PAGE · 2 LAYERS");
    saveScreen(view.get(), QStringLiteral("layered_editor_pages"));
}

// In a short list, all on the screen, the arrows leave no second Tab stop
// behind: Tab from the row reached leaves the list.
TEST_F(LayeredEditorTest, ArrowsInAShortListLeaveOneTabStop) {
    auto view = show();
    QApplication::setActiveWindow(view.get());
    auto* first = view->findChild<QWidget*>(QStringLiteral("layer-membership-name"))->findChild<QCheckBox*>();
    ASSERT_TRUE(spinUntil([&] { return first->isVisibleTo(view.get()); }));
    first->setFocus(Qt::TabFocusReason);
    // The arrow moves the focus and must also take the Tab stop along. If the first row kept its
    // own, the Tab below would land on a tick box again.
    QTest::keyClick(first, Qt::Key_Down);
    QWidget* second = QApplication::focusWidget();
    ASSERT_NE(second, first);
    QTest::keyClick(second, Qt::Key_Tab);
    QWidget* after = QApplication::focusWidget();
    ASSERT_NE(after, nullptr);
    EXPECT_FALSE(qobject_cast<QCheckBox*>(after)) << after->objectName().toStdString();
    int stops = 0;
    for (QCheckBox* box : view->findChildren<QCheckBox*>()) {
        // Counts the boxes that accept Tab, wherever the focus is at the moment, so a stop left
        // behind out of the way is found too.
        stops += (box->focusPolicy() & Qt::TabFocus) ? 1 : 0;
    }
    EXPECT_EQ(stops, 1);
}

// The word for a unit depends on the file type and appears in four places: title, count, status
// and help line. A type without a word of its own, such as json here, speaks of fields.
TEST_F(LayeredEditorTest, UnitsAreCalledWhatTheyAre) {
    struct Case {
        const char* type;
        const char* title;
        const char* assigned;
        const char* basic;
    };
    const Case cases[] = {
        {"pdf", "Pages", "1 ASSIGNED PAGE · 2 LAYERS", "Pages not assigned"},
        {"pptx", "Slides", "1 ASSIGNED SLIDE · 2 LAYERS", "Slides not assigned"},
        {"xlsx", "Columns", "1 ASSIGNED COLUMN · 2 LAYERS", "Columns not assigned"},
        {"json", "Fields", "1 ASSIGNED FIELD · 2 LAYERS", "Fields not assigned"},
    };
    for (const Case& c : cases) {
        auto s = services();
        const QString type = QString::fromLatin1(c.type);
        s.loader = [type](QString) -> QCoro::Task<LayeredLoad> {
            LayeredLoad load;
            load.fileType = type;
            load.items = {QStringLiteral("one"), QStringLiteral("two")};
            co_return load;
        };
        auto view = show(inputs(), std::move(s));
        EXPECT_EQ(labelText(view.get(), "layered_items_title"), c.title) << c.type;
        // Derives the expected count from the title: "Pages" loses its last letter, becomes "PAGE"
        // and gives "2 PAGES".
        EXPECT_EQ(labelText(view.get(), "layer-count-whole-document"),
                  QStringLiteral("2 %1S").arg(QString::fromLatin1(c.title).chopped(1).toUpper()))
            << c.type;
        view->_handleLayerMembershipsChanged({{QStringLiteral("two"), {QStringLiteral("layer-1")}}});
        EXPECT_EQ(labelText(view.get(), "layered_status"), c.assigned) << c.type;
        view->_selectLayer(kBasicAccessLayerId);
        EXPECT_TRUE(labelText(view.get(), "layered_help_line").startsWith(c.basic)) << c.type;
    }
}

// The editor by keyboard alone: the fields are one Tab stop whose arrows
// move from row to row (made as they come into view) and never leave the
// list; an added layer can be removed, and the cards keep the Tab order of
// the screen after every rebuild.
TEST_F(LayeredEditorTest, LayersAndFieldsByKeyboard) {
    // Thirty rows are more than the list shows at once, so the arrows have to reach rows that do
    // not exist yet when the walk begins.
    QStringList items;
    for (int i = 1; i <= 30; ++i) {
        items << QStringLiteral("field%1").arg(i);
    }
    auto view = show(inputs(), services(items));
    QApplication::setActiveWindow(view.get());
    // The tick boxes have no object name, so the name of the surrounding row is returned for them.
    // Comparing it tells which field has the focus.
    const auto focusName = [] {
        QWidget* w = QApplication::focusWidget();
        if (!w) {
            return QStringLiteral("(none)");
        }
        return w->objectName().isEmpty() && w->parentWidget() ? w->parentWidget()->objectName() : w->objectName();
    };
    auto* first = view->findChild<QWidget*>(QStringLiteral("layer-membership-field1"))->findChild<QCheckBox*>();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(spinUntil([&] { return first->isVisibleTo(view.get()); }));  // the body has faded in
    first->setFocus(Qt::TabFocusReason);
    for (int i = 2; i <= 30; ++i) {
        // The key goes to whatever has the focus at that moment, not to a known row, so one wrong
        // step stops the test at the field where it happened.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        ASSERT_EQ(focusName(), QStringLiteral("layer-membership-field%1").arg(i));
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);  // the last row keeps it
    EXPECT_EQ(focusName(), QStringLiteral("layer-membership-field30"));
    // Ticking changes the layers and with them the view. The focus must survive that, or the
    // person would lose their place at the end of the list.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_EQ(view->state().memberships.value(QStringLiteral("field30")), QStringList({"layer-1"}));
    EXPECT_EQ(focusName(), QStringLiteral("layer-membership-field30"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Home);
    EXPECT_EQ(focusName(), QStringLiteral("layer-membership-field1"));
    // Tab leaves the list for the layers panel, Shift+Tab comes back to the row.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_FALSE(focusName().startsWith(QStringLiteral("layer-membership-"))) << focusName().toStdString();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(focusName(), QStringLiteral("layer-membership-field1"));

    // Tab reads the screen in order: header, fields, layers, then the action bar.
    view->findChild<QPushButton*>(QStringLiteral("layered_back_button"))->setFocus(Qt::TabFocusReason);
    QStringList stops;
    // The limit of 20 ends the walk even if Tab goes in a circle and never reaches the duzi
    // button.
    for (int i = 0; i < 20 && focusName() != QStringLiteral("duzi_button"); ++i) {
        stops << focusName();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    const auto at = [&](const QString& name) { return stops.indexOf(name); };
    EXPECT_LT(at(QStringLiteral("layer-membership-field1")), at(QStringLiteral("add_layer_button")))
        << stops.join(QLatin1Char(' ')).toStdString();
    EXPECT_LT(at(QStringLiteral("add_layer_button")), at(QStringLiteral("layered_cancel_button")))
        << stops.join(QLatin1Char(' ')).toStdString();
    // indexOf gives -1 for a name that was not met, and -1 would pass the first comparison above.
    // This check rules that out; it asks for more than 0 because the back button is the first
    // stop.
    EXPECT_GT(at(QStringLiteral("layer-membership-field1")), 0) << stops.join(QLatin1Char(' ')).toStdString();

    // Add a layer from the keyboard, then remove it: memberships go with it.
    auto* add = view->findChild<QPushButton*>(QStringLiteral("add_layer_button"));
    add->setFocus(Qt::TabFocusReason);
    QTest::keyClick(add, Qt::Key_Space);
    ASSERT_EQ(view->state().layers.size(), 3);
    EXPECT_EQ(view->state().activeLayerId, QStringLiteral("layer-2"));
    // "field2" is in both layers and "field3" only in the new one. Removing layer-2 must leave the
    // first with layer-1 and take the second out of the map.
    view->_handleLayerMembershipsChanged({{QStringLiteral("field2"), {QStringLiteral("layer-1"), QStringLiteral("layer-2")}},
                                          {QStringLiteral("field3"), {QStringLiteral("layer-2")}}});
    QApplication::processEvents();  // the new cards are shown
    // The new card's controls come after "Add layer" in Tab order.
    add->setFocus(Qt::TabFocusReason);
    QTest::keyClick(add, Qt::Key_Tab);
    EXPECT_TRUE(focusName().startsWith(QStringLiteral("layer-header-")) || focusName().startsWith("layer-title-"))
        << focusName().toStdString();
    auto* remove = view->findChild<QToolButton*>(QStringLiteral("remove-layer-layer-2"));
    ASSERT_NE(remove, nullptr);
    remove->setFocus(Qt::TabFocusReason);
    QTest::keyClick(remove, Qt::Key_Space);
    EXPECT_EQ(view->state().layers.size(), 2);
    EXPECT_EQ(view->state().activeLayerId, QStringLiteral("layer-1"));
    EXPECT_EQ(view->state().memberships.value(QStringLiteral("field2")), QStringList({"layer-1"}));
    EXPECT_FALSE(view->state().memberships.contains(QStringLiteral("field3")));
    // Looked up without running the event loop in between, so the old button has to be out of the
    // view as soon as the key press returns.
    EXPECT_EQ(view->findChild<QToolButton*>(QStringLiteral("remove-layer-layer-2")), nullptr);
    // The keys stay in the layers panel, on the layer now active.
    EXPECT_EQ(focusName(), QStringLiteral("layer-header-layer-1"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);  // a header is no list: nothing moves
    // A scroll area can take the keyboard focus itself, which would put extra stops between the
    // controls.
    for (QScrollArea* frame : view->findChildren<QScrollArea*>()) {
        EXPECT_FALSE(frame->focusPolicy() & Qt::TabFocus) << frame->objectName().toStdString();
    }
    saveScreen(view.get(), QStringLiteral("layered_editor_keyboard"));
}

// A layer's remove button takes its own keys: Enter, the keypad's Enter and
// Space remove the layer (they never select it); the header row around it
// still selects its layer by key.
TEST_F(LayeredEditorTest, ALayersRemoveButtonTakesItsOwnKeys) {
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    };
    const Case cases[] = {{"Return", Qt::Key_Return, Qt::NoModifier},
                          {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier},
                          {"Space", Qt::Key_Space, Qt::NoModifier}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto view = show();
        QApplication::setActiveWindow(view.get());
        // Adding two layers makes layer-3 active. The header's key then selects layer-2, which
        // leaves layer-3 as an inactive layer to remove.
        view->_addLayer();
        view->_addLayer();
        ASSERT_EQ(view->state().activeLayerId, QStringLiteral("layer-3"));
        QApplication::processEvents();
        auto* header = view->findChild<QWidget*>(QStringLiteral("layer-header-layer-2"));
        ASSERT_NE(header, nullptr);
        header->setFocus(Qt::TabFocusReason);
        QTest::keyClick(header, c.key, c.modifiers);
        ASSERT_EQ(view->state().activeLayerId, QStringLiteral("layer-2"));
        QApplication::processEvents();

        auto* remove = view->findChild<QToolButton*>(QStringLiteral("remove-layer-layer-3"));
        ASSERT_NE(remove, nullptr);
        remove->setFocus(Qt::TabFocusReason);
        QTest::keyClick(remove, c.key, c.modifiers);
        QApplication::processEvents();
        EXPECT_EQ(view->state().layers.size(), 3);
        EXPECT_EQ(view->findChild<QToolButton*>(QStringLiteral("remove-layer-layer-3")), nullptr);
        // If the key had also reached the header around the button, layer-3 would have been
        // selected before it went, and the active layer would not be certain to be layer-2.
        EXPECT_EQ(view->state().activeLayerId, QStringLiteral("layer-2"));
    }
}

// Shows the blocked line at a small window size, then follows the permission editor that appears
// while Basic Access is active: created with the layer, kept through its own changes and dropped
// when another layer is selected.
TEST_F(LayeredEditorTest, NarrowAndBlockedHeader) {
    auto in = inputs();
    in.entries = {PermissionEntry::email(QStringLiteral("eve@x.example"), QStringLiteral("-"))};
    auto view = show(std::move(in), services(), QSize(760, 900));
    EXPECT_EQ(labelText(view.get(), "layered_blocked_line"), "BLOCKED eve@x.example");
    view->_selectLayer(kBasicAccessLayerId);
    EXPECT_EQ(labelText(view.get(), "layered_help_line"), "Fields not assigned to another layer remain in Basic Access.");
    saveScreen(view.get(), QStringLiteral("layered_editor_narrow_basic_access"));

    // The base openers come from the permission editor; the one editor
    // survives the rebuilds its own changes cause.
    PermissionEditor* editor = view->baseEditor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->inputs().entries, view->state().basePermissions);
    const QList<PermissionEntry> next = {PermissionEntry::email(QStringLiteral("dan@corp.example"))};
    // Calls the callback the way the permission editor does after an edit. The new list replaces
    // the old one as a whole, so the blocked entry for eve goes as well.
    editor->inputs().onChanged(next);
    EXPECT_EQ(view->state().basePermissions, next);
    EXPECT_EQ(view->state().layers[0].permissions, next);
    // The same object must still be there. Had the rebuild made a new editor, the one whose
    // callback is running would have been replaced in the middle of the person's edit.
    EXPECT_EQ(view->baseEditor(), editor);
    EXPECT_EQ(editor->inputs().entries, next);
    // Deferred work from the rebuild runs here, so an editor that was only waiting to be hidden or
    // deleted would be noticed by the next check.
    QApplication::processEvents();
    EXPECT_TRUE(editor->isVisible());
    EXPECT_EQ(labelText(view.get(), "layered_blocked_line"), "BLOCKED ");
    // With nobody blocked the label keeps its "BLOCKED " prefix but is hidden, so the text alone
    // does not tell whether the line is shown.
    EXPECT_FALSE(view->findChild<QLabel*>(QStringLiteral("layered_blocked_line"))->isVisible());
    // Another active layer lets it go.
    view->_selectLayer(QStringLiteral("layer-1"));
    QApplication::processEvents();
    EXPECT_EQ(view->baseEditor(), nullptr);
}

}  // namespace
}  // namespace tressel::test

#include "layered_duzi_view_test.moc"
