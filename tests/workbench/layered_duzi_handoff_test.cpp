// The workbench's side of the layered duzi against the local server: the
// editor opened for one file, owner defaults for fields without openers, the
// server's check of permissions and layers, and what follows its answer.
#include "workbench_fixture.h"

#include "api/key_ring.h"
#include "foundation/log_service.h"
#include "shell/snack_bar.h"
#include "workbench/layered_duzi_handoff.h"
#include "workbench/layered_duzi_view.h"

#include "services/duzi_service.h"

#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlQuery>

namespace tressel::test {
namespace {

// Replaces three of the handoff's outward calls with recorders: baking, the error dialog and the
// opening of the editor. Key generation and the permission check are left to the handoff unless a
// test sets its own. Tests either call handleDoLayeredDuziPressed themselves or press the button
// of a real editor, then read bakes, errors, logLines and editors to see how far the request came.
class LayeredHandoffTest : public WorkbenchTest {
protected:
    // KeyRing holds its client in static state, which outlives a single test. This body runs
    // before the base class is torn down, so the pointer is dropped while the client that h owns
    // still exists, and the next test starts without one.
    ~LayeredHandoffTest() override { KeyRing::useClient(nullptr); }

    // The recorders capture this, so a view built from the result must go before the fixture does.
    // Tests adjust the returned copy before they move it into showView.
    MainView::Dependencies handoffDependencies() {
        MainView::Dependencies d = dependencies();
        d.layered.log = &testLog;
        // bakeAnswer is read when the bake is called, not when the dependencies are built, so a
        // test can flip it between two duzis on the same view.
        d.layered.startBaking = [this](LayeredBakeArgs args) -> QCoro::Task<bool> {
            bakes.push_back(args);
            co_return bakeAnswer;
        };
        // Title and text are joined into one string, so a single comparison covers both, for
        // example "Invalid settings | Unknown layer path".
        d.layered.showError = [this](QWidget*, QString title, QString text) -> QCoro::Task<void> {
            errors << title + QStringLiteral(" | ") + text;
            co_return;
        };
        // The editor is only noted here, neither shown nor given an owner, so a test that gets one
        // this way has to delete it.
        d.layered.openEditor = [this](QWidget*, LayeredDuziView* editor) { editors << editor; };
        return d;
    }

    // The values are positional and must follow the order of LayeredDuziRequest::Values. The
    // domain rule is given twice, as grant text and as an entry, so that the two describe the same
    // openers. A test varies the path and the openers per field and nothing else.
    static LayeredDuziRequest request(const QString& path, ContentPermissions content) {
        return LayeredDuziRequest(LayeredDuziRequest::Values{
            path, QStringLiteral("2592000"), QStringLiteral("*@corp.example"),
            {PermissionEntry::email(QStringLiteral("*@corp.example"))}, std::move(content), {},
            std::nullopt, nullptr});
    }

    // The workbench with the editor opened over it for a small CSV, "salary"
    // put in Layer 1.
    struct OpenedEditor {
        // Owns the workbench, while the pointer to the editor below does not own the editor: it
        // turns null once the page deletes it, and that is how the tests notice that the page has
        // closed.
        std::unique_ptr<MainView> view;
        QPointer<LayeredDuziView> editor;
    };
    // Goes the way a person would: select the file, press the action, wait for the editor to load.
    // The assignment comes after loading, and it is what enables the editor's duzi button. If no
    // editor opened, the step is skipped and the null pointer is returned for the caller to assert
    // on.
    OpenedEditor openEditorOverTheWorkbench(MainView::Dependencies d) {
        d.layered.openEditor = {};  // the real page over the window
        // The unit names are handed over directly and have to match the header of the CSV written
        // below.
        d.layered.editorServices.initialItems = {QStringLiteral("name"), QStringLiteral("salary")};
        OpenedEditor opened{showView(std::move(d)), nullptr};
        opened.view->handleFileSelected(writeFile(QStringLiteral("people.csv"), "name,salary\nann,100\n"));
        opened.view->actions().onLayeredDuziPressed();
        opened.editor = opened.view->layeredHandoff()->editor();
        if (opened.editor && spinUntil([&] { return !opened.editor->state().isLoading; })) {
            opened.editor->_handleLayerMembershipsChanged({{QStringLiteral("salary"), {QStringLiteral("layer-1")}}});
        }
        return opened;
    }

    QStringList logLines;
    // Declared after logLines because its callback appends to that list: members are destroyed in
    // reverse order, so the list outlives the log that writes to it.
    LogService testLog{true, [this](const LogService::Event& e) { logLines << e.message; }};
    std::vector<LayeredBakeArgs> bakes;
    bool bakeAnswer = true;
    QStringList errors;
    QList<QPointer<LayeredDuziView>> editors;
};

// Presses the same action with none, two and one file selected. Only the last press may open an
// editor, and the two-file press must leave exactly one warning.
TEST_F(LayeredHandoffTest, OneFileOpensTheEditorTwoFilesOnlyWarn) {
    signIn();
    auto view = showView(handoffDependencies());
    const QString a = writeFile(QStringLiteral("a.csv"), "name\n");
    const QString b = writeFile(QStringLiteral("b.csv"), "name\n");
    view->actions().onLayeredDuziPressed();  // nothing selected: nothing happens
    EXPECT_TRUE(messages.empty());

    view->handleMultipleFilesSelected({a, b});
    view->actions().onLayeredDuziPressed();
    EXPECT_TRUE(editors.isEmpty());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text,
              "Layered baking is only available for single files. Please select only one file.");
    EXPECT_EQ(messages[0].background, barColor::warning);

    // Removing b leaves a as the single file. The lifetime is changed before the press so that the
    // check below can tell a value taken from the workbench's current state from a default.
    view->handleFileRemoved(b);
    view->handleTtlChanged(QStringLiteral("604800"));
    view->actions().onLayeredDuziPressed();
    ASSERT_EQ(editors.size(), 1);
    const LayeredDuziView::Inputs& in = editors[0]->inputs();
    EXPECT_EQ(in.file, a);
    EXPECT_EQ(in.userEmail, "ann@corp.example");
    EXPECT_EQ(in.ttl, "604800");
    EXPECT_EQ(in.grantAccessText, view->state().grantAccessText);
    EXPECT_EQ(in.entries, view->state().permissionEntries);
    EXPECT_EQ(in.serveAfter, "Right away");
    // The reference in points into this editor, so the deletion has to stay after the last check.
    delete editors[0].data();
}

// Runs two duzis on one file. The first has an empty opener list for "salary" and succeeds, the
// second is answered with false by the baking step.
TEST_F(LayeredHandoffTest, EmptyOpenersDefaultToTheOwnerAndTheServerChecksTheLayers) {
    signIn();
    KeyRing::useClient(h.api.get());
    auto view = showView(handoffDependencies());
    const QString path = writeFile(QStringLiteral("people.csv"), "name,salary\nann,1\n");
    view->handleFileSelected(path);
    // Counted beforehand and compared as a difference, so that requests made earlier in the test
    // do not matter.
    const int validations = h.server.countRequests(QStringLiteral("POST /api/v1/validate_permissions"));

    // "salary" comes without openers and must end up with the signed-in address, while "name"
    // already has bob and must keep him.
    const bool ok = await(view->layeredHandoff()->handleDoLayeredDuziPressed(request(
        path, {{QStringLiteral("salary"), {}},
               {QStringLiteral("name"), {PermissionEntry::email(QStringLiteral("bob@corp.example"))}}})));
    EXPECT_TRUE(ok) << errors.join(QStringLiteral("; ")).toStdString();
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_EQ(h.server.countRequests(QStringLiteral("POST /api/v1/validate_permissions")), validations + 1)
        << h.server.requestLog().join(QStringLiteral("\n")).toStdString();
    EXPECT_TRUE(logLines.contains(
        QStringLiteral("Defaulting empty permissions for field \"salary\" to owner email: ann@corp.example")));

    ASSERT_EQ(bakes.size(), 1u);
    const LayeredBakeArgs& args = bakes[0];
    const ContentPermissions& content = args.request.contentPermissions();
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(content[0].second, QList<PermissionEntry>({PermissionEntry::email(QStringLiteral("ann@corp.example"))}));
    // The text form is built after the owner default is applied: the empty list of "salary" has
    // become ann's address here too, and the fields keep the order of the request.
    EXPECT_EQ(args.fieldPermissions,
              OrderedTextMap({{QStringLiteral("salary"), QStringLiteral("ann@corp.example")},
                              {QStringLiteral("name"), QStringLiteral("bob@corp.example")}}));
    // A success resets the workbench.
    EXPECT_TRUE(view->state().selectedFiles.isEmpty());

    // A failed duzi leaves the selection as it was.
    bakeAnswer = false;
    // The successful run above emptied the selection, so the file is selected again; otherwise the
    // last check could not show that a failure keeps it.
    view->handleFileSelected(path);
    EXPECT_FALSE(await(view->layeredHandoff()->handleDoLayeredDuziPressed(
        request(path, {{QStringLiteral("name"), {PermissionEntry::email(QStringLiteral("bob@corp.example"))}}}))));
    EXPECT_EQ(view->state().selectedFiles, QStringList({path}));
}

// There is no signIn, so the empty opener list of "name" has no owner address to fall back on. The
// refusal arrives as an exception from the awaited task, not as a dialog, hence failureOf.
TEST_F(LayeredHandoffTest, WithoutASignedInAddressNothingReachesTheServer) {
    auto view = showView(handoffDependencies());
    const QString path = writeFile(QStringLiteral("people.csv"), "name\n");
    view->handleFileSelected(path);
    // Counts by the method alone, so a POST to a different route would be noticed as well.
    const int before = h.server.countRequests(QStringLiteral("POST"));
    const QString failure = QString::fromStdString(
        failureOf(view->layeredHandoff()->handleDoLayeredDuziPressed(request(path, {{QStringLiteral("name"), {}}}))));
    EXPECT_TRUE(failure.contains(QStringLiteral("Layered child permissions currently support email grants only")))
        << failure.toStdString();
    EXPECT_EQ(h.server.countRequests(QStringLiteral("POST")), before);
    EXPECT_TRUE(bakes.empty());
}

// Stops the handoff at two points before baking: the server's answer is a refusal, or key
// generation throws. In both cases exactly one dialog is recorded, nothing is baked and the file
// stays selected.
TEST_F(LayeredHandoffTest, RefusedOrFailedChecksShowTheirDialogAndKeepTheEditor) {
    struct Case {
        const char* name;
        std::function<QCoro::Task<KeySet>(OrderedTextMap, QString, bool, std::optional<QList<PermissionEntry>>)> keys;
        std::function<QCoro::Task<ApiResponse>(Json, Json)> validate;
        QString shown;
    };
    auto someKeys = [](OrderedTextMap, QString, bool store,
                       std::optional<QList<PermissionEntry>>) -> QCoro::Task<KeySet> {
        EXPECT_FALSE(store);  // the check's key set is never stored
        KeySet keys;
        // The path carries a second part after a comma. validationLayers keeps only what stands
        // before it, here m/0'/0'/0'/1'.
        keys.child.push_back(ChildKey{QStringLiteral("name"), QStringLiteral("m/0'/0'/0'/1',x"), QString()});
        co_return keys;
    };
    const Case cases[] = {
        {"refused", someKeys,
         [](Json, Json) -> QCoro::Task<ApiResponse> {
             co_return ApiResponse::failure(QStringLiteral("Unknown layer path"));
         },
         QStringLiteral("Invalid settings | Unknown layer path")},
        {"failed",
         [](OrderedTextMap, QString, bool, std::optional<QList<PermissionEntry>>) -> QCoro::Task<KeySet> {
             throw std::runtime_error("Exception: Failed to generate keys: Exception: offline");
             // Never reached, but a co_return makes the lambda a coroutine. The exception is
             // therefore kept in the task and thrown where the handoff awaits it, not at the call
             // itself.
             co_return KeySet{};
         },
         {}, QStringLiteral("Validation failed | Failed to generate keys: offline")},
    };
    signIn();
    for (const Case& c : cases) {
        errors.clear();
        MainView::Dependencies d = handoffDependencies();
        d.layered.generateKeys = c.keys;
        // The "failed" case has an empty function here and keeps the default check.
        if (c.validate) {
            d.layered.validate = c.validate;
        }
        auto view = showView(std::move(d));
        const QString path = writeFile(QStringLiteral("people.csv"), "name\n");
        view->handleFileSelected(path);
        EXPECT_FALSE(await(view->layeredHandoff()->handleDoLayeredDuziPressed(
            request(path, {{QStringLiteral("name"), {PermissionEntry::email(QStringLiteral("bob@corp.example"))}}}))))
            << c.name;
        EXPECT_EQ(errors, QStringList({c.shown})) << c.name;
        EXPECT_TRUE(bakes.empty()) << c.name;
        EXPECT_EQ(view->state().selectedFiles, QStringList({path})) << c.name;
    }
}

// Four keys go in and two layers come out. "notes" is not among the selected fields and "address"
// has the path "unknown", so both are dropped. The path of "salary" is cut at its comma, from
// 7',7' to 7'.
TEST(LayeredValidationLayers, OnlySelectedFieldsWithKnownPaths) {
    KeySet keys;
    keys.child = {ChildKey{QStringLiteral("salary"), QStringLiteral("m/0'/0'/0'/7',7'"), QString()},
                  ChildKey{QStringLiteral("address"), QStringLiteral("unknown"), QString()},
                  ChildKey{QStringLiteral("notes"), QStringLiteral("m/0'/0'/0'/9'"), QString()},
                  ChildKey{QStringLiteral("name"), QStringLiteral("m/0'/0'/0'/8'"), QString()}};
    const auto out = LayeredDuziHandoff::validationLayers(
        keys, {QStringLiteral("salary"), QStringLiteral("address"), QStringLiteral("name")},
        {{QStringLiteral("salary"), QStringLiteral("bob@corp.example")}}, QStringLiteral("*@corp.example"));
    EXPECT_EQ(out.layers, Json::parse(R"([{"field":"salary","path":"m/0'/0'/0'/7'"},
                                          {"field":"name","path":"m/0'/0'/0'/8'"}])"));
    // Openers are keyed by path, not by field name. "name" has no entry in the field permissions
    // passed above, so it gets the general grant text "*@corp.example".
    EXPECT_EQ(out.layerOpeners, OrderedTextMap({{QStringLiteral("m/0'/0'/0'/7'"), QStringLiteral("bob@corp.example")},
                                                {QStringLiteral("m/0'/0'/0'/8'"), QStringLiteral("*@corp.example")}}));
}

// The key set of the check is thrown away; the paths it validates must be
// the ones the real duzi registers for the same fields.
TEST_F(LayeredHandoffTest, ValidatedKeyPathsAreTheOnesTheDuziRegisters) {
    signIn();
    KeyRing::useClient(h.api.get());
    MainView::Dependencies d = handoffDependencies();
    // Shared between the test and the callback, which has a copy of the pointer. It holds a JSON
    // null until the check has run.
    auto validated = std::make_shared<Json>();
    TresselApiClient* client = h.api.get();
    d.layered.validate = [validated, client](Json permissions, Json layers) -> QCoro::Task<ApiResponse> {
        *validated = layers;
        // The layers are copied out before they are moved on, and the server still gives the real
        // answer, so a refused path would make this test fail.
        co_return co_await client->validatePermissionsAndLayers(std::move(permissions), std::move(layers));
    };
    const QString folder = workingFolder;
    // Bakes with DuziService itself instead of the recorder, because only a real duzi registers
    // keys for the database query below.
    d.layered.startBaking = [folder](LayeredBakeArgs args) -> QCoro::Task<bool> {
        DuziService service(folder, args.request.file(), QStringLiteral("ann@corp.example"));
        auto duzi = service.duziLayered(args.request, NoCover(), QStringLiteral("people"), {}, std::nullopt);
        co_await std::move(duzi);
        co_return true;
    };
    auto view = showView(std::move(d));
    const QString path = writeFile(QStringLiteral("people.csv"), "name,salary,address\nann,1,Main St\n");
    view->handleFileSelected(path);
    ASSERT_TRUE(await(view->layeredHandoff()->handleDoLayeredDuziPressed(request(
        path, {{QStringLiteral("salary"), {PermissionEntry::email(QStringLiteral("bob@corp.example"))}},
               {QStringLiteral("address"), {PermissionEntry::email(QStringLiteral("carol@corp.example"))}}}))))
        << errors.join(QStringLiteral("; ")).toStdString();

    Json registered = Json::array();
    {
        // The connection and its query live in a block of their own: Qt requires that no handle to
        // a connection is left when removeDatabase is called.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("registered_keys"));
        db.setDatabaseName(h.server.dbPath());
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        // Rows without a field name do not belong to a layer. The order matters because JSON
        // arrays are compared element by element.
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT field, path FROM document_keys WHERE field IS NOT NULL "
                                          "ORDER BY document_id, position")));
        while (q.next()) {
            registered.push_back(Json{{"field", q.value(0).toString().toStdString()},
                                      {"path", q.value(1).toString().toStdString()}});
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("registered_keys"));
    // Two empty arrays would also be equal, so the count is checked on its own. "name" was not
    // selected, which leaves "salary" and "address".
    EXPECT_EQ(registered.size(), 2u);
    EXPECT_EQ(*validated, registered);
}

// The bake is only recorded here, so this covers the way from the editor's button through the
// check to the closing of the page, without a real duzi.
TEST_F(LayeredHandoffTest, ASuccessfulDuziFromTheEditorClosesItsPage) {
    signIn();
    KeyRing::useClient(h.api.get());
    auto [view, editor] = openEditorOverTheWorkbench(handoffDependencies());
    ASSERT_TRUE(editor);
    saveScreen(view->window(), QStringLiteral("layered_editor_over_the_workbench"));
    editor->duziButton()->click();
    ASSERT_TRUE(spinUntil([&] { return editor.isNull(); }));
    ASSERT_EQ(bakes.size(), 1u);
    EXPECT_EQ(bakes[0].request.selectedFields(), QStringList({"salary"}));
    EXPECT_TRUE(view->state().selectedFiles.isEmpty());
}

// The whole road with the workbench's own duzi driver: the editor's request
// is checked by the server, baked under the progress card, the receipt is
// shown, the editor closes and the workbench starts over.
TEST_F(LayeredHandoffTest, TheEditorsDuziRunsThroughTheWorkbenchDriver) {
    signIn();
    KeyRing::useClient(h.api.get());
    MainView::Dependencies d = handoffDependencies();
    // An empty function makes the handoff use the workbench's own driver, so bakes stays empty and
    // the result is looked for on disk.
    d.layered.startBaking = {};
    auto [view, editor] = openEditorOverTheWorkbench(std::move(d));
    ASSERT_TRUE(editor);
    editor->openerInput()->setText(QStringLiteral("bob@corp.example"));
    // QLineEdit::setText does not emit textEdited, which Qt reserves for edits by the user, so the
    // signal is sent by hand to bring the address to the editor.
    emit editor->openerInput()->textEdited(QStringLiteral("bob@corp.example"));
    editor->_addOpenerToActiveLayer();
    editor->duziButton()->click();
    // The server's check and the whole bake happen inside this wait, hence the explicit limit. If
    // it runs out, the recorded dialogs are printed as the likely reason.
    ASSERT_TRUE(spinUntil([&] { return editor.isNull(); }, 60000)) << errors.join(QStringLiteral("; ")).toStdString();
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_TRUE(view->state().selectedFiles.isEmpty());
    const QStringList baked = QDir(QDir(workingFolder).filePath(QStringLiteral("baked"))).entryList(QDir::Files);
    EXPECT_EQ(baked.size(), 1) << baked.join(QStringLiteral(", ")).toStdString();
    ASSERT_NE(view->duziDriver()->lastSurface(), nullptr);
    saveScreen(view->window(), QStringLiteral("layered_duzi_receipt"));
}

}  // namespace
}  // namespace tressel::test
