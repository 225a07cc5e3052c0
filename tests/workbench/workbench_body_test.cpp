// The workbench body: its three faces, picks through the file dialog with
// their failures, the order of picks and drops, the inspection of a single
// selected file, the serve-after pickers, the form's availability rules and
// validation, connectivity, and the editor against the local server.
#include "workbench_fixture.h"

#include "shell/barrier_dialog.h"
#include "shell/connectivity_port.h"
#include "workbench/cover_page_control.h"
#include "workbench/file_select_view.h"
#include "workbench/permission_editor.h"
#include "workbench/selected_duzi_setup.h"
#include "workbench/workbench_widgets.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCalendarWidget>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QToolButton>

#include <qcoro/qcorosignal.h>

namespace tressel::test {
namespace workbench_body_tests {
namespace {

// What the body asked of the workbench, in order.
struct Recorded {
    QStringList calls;
    QList<QList<PermissionEntry>> permissions;
    // Holds the latest value handed on. It is empty before the first call and also after a call
    // that clears the moment, so a test for clearing needs the "openable" entry in calls as well.
    std::optional<QDateTime> openableAt;

    // Each callback captures this Recorded by pointer, so it has to outlive every body that was
    // given the actions and must not move. Each call adds one string; the prefix tells a single
    // pick ("file ") from a multiple one ("files ", paths joined by commas) and from a sealed file
    // ("vovi ").
    FileSelectActions actions() {
        FileSelectActions a;
        a.onPermissionsChanged = [this](QList<PermissionEntry> e) {
            calls << QStringLiteral("permissions");
            permissions << e;
        };
        a.onSaveAsShortcutChanged = [this](bool v) { calls << QStringLiteral("shortcut %1").arg(v); };
        a.onWrapBakesInPdfChanged = [this](bool v) { calls << QStringLiteral("wrap %1").arg(v); };
        a.onCoverSelectionChanged = [this](CoverSelection s) { calls << toString(s); };
        a.onIngredientsRequested = [this] { calls << QStringLiteral("ingredients"); };
        a.onIngredientsRemoved = [this] { calls << QStringLiteral("ingredients removed"); };
        a.onFileSelected = [this](QString p) { calls << QStringLiteral("file ") + p; };
        a.onVoviFileSelected = [this](QString p) { calls << QStringLiteral("vovi ") + p; };
        a.onMultipleFilesSelected = [this](QStringList p) { calls << QStringLiteral("files ") + p.join(QLatin1Char(',')); };
        a.onFileRemoved = [this](QString p) { calls << QStringLiteral("removed ") + p; };
        a.onClearSelection = [this] { calls << QStringLiteral("clear"); };
        a.onDuziPressed = [this] { calls << QStringLiteral("duzi"); };
        a.onLayeredDuziPressed = [this] { calls << QStringLiteral("layered"); };
        a.onDudivivPressed = [this] { calls << QStringLiteral("dudiviv"); };
        a.onTtlChanged = [this](QString t) { calls << QStringLiteral("ttl ") + t; };
        a.onFileTitleChanged = [this](QString t) { calls << QStringLiteral("title ") + t; };
        a.onOpenableAtChanged = [this](std::optional<QDateTime> at) {
            calls << QStringLiteral("openable");
            openableAt = at;
        };
        return a;
    }
};

// An action bar as the body asked for it. The action is kept so that a test can run it later, as a
// press on the bar's button would.
struct BarShown {
    QString text;
    QRgb background;
    QString actionLabel;
    QString actionKey;
    std::function<void()> action;
};

class WorkbenchBodyTest : public WorkbenchTest {
protected:
    // Builds a fresh set on each call, so a test can replace single functions such as canRead or
    // afterFrame without touching the others. The lambdas and the connectivity pointer refer to
    // the fixture, and now is read at the time of the call, not when the set is built.
    FileSelectView::Dependencies bodyDeps() {
        FileSelectView::Dependencies d;
        d.picker = std::make_shared<FilePickerService>(picker);
        d.showMessage = [this](const QString& text, QRgb background, bool withOk) {
            messages.push_back({text, background, withOk});
        };
        d.showActionMessage = [this](const QString& text, QRgb background, const QString& label, const QString& key,
                                     std::function<void()> action) {
            bars.push_back({text, background, label, key, std::move(action)});
        };
        d.workingFolder = []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
        d.connectivity = &connectivity;
        d.now = [this] { return now; };
        return d;
    }

    // The first path becomes the selected file and gives the title. No files means no selected
    // file and empty labels, one file is labelled by its name, and two give "2 files selected".
    // Tests change single fields afterwards to reach states this helper does not make.
    FileSelectInputs selection(const QStringList& files) {
        FileSelectInputs in;
        in.files = files;
        in.selectedFile = files.isEmpty() ? std::nullopt : std::optional<QString>(files.first());
        in.selectionLabel = files.isEmpty()           ? QString()
                            : files.size() == 1 ? QFileInfo(files.first()).fileName()
                                                : QStringLiteral("%1 files selected").arg(files.size());
        in.fileTitle = files.isEmpty() ? QString() : QFileInfo(files.first()).fileName();
        in.ttl = QStringLiteral("2592000");
        in.userEmail = QStringLiteral("ann@corp.example");
        in.permissionEntries = {PermissionEntry::email(QStringLiteral("*@corp.example"))};
        in.actions = recorded.actions();
        return in;
    }

    // Inputs are set before the body is shown, and one round of events lets layout and queued work
    // run before the test looks at it. The caller owns the body; as a local it is gone before the
    // fixture's recorders that its callbacks write to.
    std::unique_ptr<FileSelectView> showBody(FileSelectView::Dependencies d, FileSelectInputs in) {
        auto body = std::make_unique<FileSelectView>(std::move(d));
        body->setInputs(std::move(in));
        body->resize(960, 1000);
        body->show();
        QApplication::processEvents();
        return body;
    }

    Recorded recorded;
    std::vector<BarShown> bars;
    ManualConnectivity connectivity{true};
    // The 12 seconds are there on purpose: the serve-after test expects the time picker to start
    // at 17:30 flat, so it would notice seconds being passed through.
    QDateTime now{QDate(2026, 12, 14), QTime(17, 30, 12)};
};

// Finds a child by object name. ASSERT_NE needs a function returning void, so this uses EXPECT_NE:
// a missing key is reported by name and null still goes back to the caller.
template <typename T = QWidget>
T* keyed(QWidget* root, const QString& key) {
    T* w = root->findChild<T*>(key);
    EXPECT_NE(w, nullptr) << key.toStdString();
    return w;
}

// Asks the form for its current key on every call, so the answer fits the style chosen last. It
// needs a body that has a form, which an empty selection or an opening Vovi does not give.
QAbstractButton* primaryOf(FileSelectView* body) {
    return body->form()->findChild<QAbstractButton*>(body->form()->primaryKey());
}

TEST_F(WorkbenchBodyTest, FacesFollowTheSelectionAndOpenMode) {
    auto body = showBody(bodyDeps(), selection({}));
    EXPECT_NE(body->emptyFace(), nullptr);
    EXPECT_EQ(body->form(), nullptr);
    saveScreen(body.get(), QStringLiteral("workbench_body_drop_pad"));

    FileSelectInputs opening = selection({file(QStringLiteral("letter.vovi"))});
    // The opening face wins although a file is selected: neither the drop pad nor the form may
    // exist while this flag is set.
    opening.openingVovi = true;
    body->setInputs(opening);
    EXPECT_EQ(body->emptyFace(), nullptr);
    EXPECT_EQ(body->form(), nullptr);
    EXPECT_EQ(keyed<QLabel>(body.get(), QStringLiteral("opening_vovi_title"))->text(),
              QStringLiteral("Opening letter.vovi"));
    saveScreen(body.get(), QStringLiteral("workbench_body_opening"));
    keyed<QAbstractButton>(body.get(), QStringLiteral("cancel_opening_vovi"))->click();
    // The whole list is compared, not just its end. This also proves that the two setInputs calls
    // before the click reported nothing back to the workbench.
    EXPECT_EQ(recorded.calls, QStringList{QStringLiteral("clear")});

    const QString pdf = writeFile(QStringLiteral("scan.PDF"), "%PDF-1.4");
    body->setInputs(selection({pdf}));
    ASSERT_NE(body->form(), nullptr);
    // QPointer turns null when its widget is deleted. A raw pointer could equal the address of a
    // newly built form, and the check for a replaced form below would then fail by chance.
    QPointer<SelectedDuziSetup> form = body->form();
    QPointer<PermissionEditor> editor = body->permissionEditor();
    // The cover control stands in "More options" while one file is selected.
    FileSelectInputs withCover = selection({pdf});
    withCover.showCoverControl = true;
    withCover.coverSelection = CoverSelection::instruction;
    body->setInputs(withCover);
    // Opening the panel leaves a mark on this form. It must still be open after the edits, which
    // shows the form was kept, and closed after the second file joins, which shows a new one was
    // built.
    keyed<QAbstractButton>(body.get(), QStringLiteral("duzi_more_options"))->click();
    EXPECT_NE(qobject_cast<CoverPageControl*>(body->coverOptions()), nullptr);
    saveScreen(body.get(), QStringLiteral("workbench_body_form"));
    // Edits of openers, expiry or name keep the form; another selection does not.
    FileSelectInputs edited = withCover;
    edited.ttl = QStringLiteral("3600");
    edited.permissionEntries.append(PermissionEntry::email(QStringLiteral("bob@x.org")));
    body->setInputs(edited);
    EXPECT_EQ(body->form(), form.data());
    EXPECT_EQ(body->permissionEditor(), editor.data());
    EXPECT_TRUE(body->form()->moreOptionsExpanded());
    body->setInputs(selection({pdf, file(QStringLiteral("b.txt"))}));
    EXPECT_NE(body->form(), form.data());
    EXPECT_FALSE(body->form()->moreOptionsExpanded());
}

TEST_F(WorkbenchBodyTest, AvailabilityAndOutputLine) {
    struct Case {
        QString path;
        bool layered;
        bool dudiviv;
    };
    // The suffix counts in either case, so report.DOCX and scan.PDF qualify. The dot in the folder
    // v1.2 must not be taken for a suffix of README. A .vovi.pdf still allows the layered style
    // but not dudiviv, unlike a plain PDF.
    const std::vector<Case> cases = {
        {QStringLiteral("/d/report.DOCX"), true, false},  {QStringLiteral("/d/archive.zip"), false, false},
        {QStringLiteral("/d/v1.2/README"), false, false}, {QStringLiteral("/d/scan.PDF"), true, true},
        {QStringLiteral("/d/scan.vovi.pdf"), true, false}, {QStringLiteral("/d/t.xlsx"), true, false},
    };
    auto d = bodyDeps();
    // The paths in this test name no files made by it, so metadata is answered with nothing
    // instead of being read from disk.
    d.readMetadata = [](QString) -> QCoro::Task<std::optional<LocalFileMetadata>> { co_return std::nullopt; };
    auto body = showBody(d, selection({}));
    for (const Case& c : cases) {
        body->setInputs(selection({c.path}));
        EXPECT_EQ(body->layeredDuziAvailable(), c.layered) << c.path.toStdString();
        EXPECT_EQ(body->dudivivAvailable(), c.dudiviv) << c.path.toStdString();
    }
    // Only a selected file counts; several take the first's verdict.
    FileSelectInputs none = selection({QStringLiteral("/d/a.pdf")});
    // The file list still holds a.pdf, which would allow dudiviv by the table above. The false
    // answer therefore comes from the missing selected file alone.
    none.selectedFile.reset();
    body->setInputs(none);
    EXPECT_FALSE(body->dudivivAvailable());
    FileSelectInputs filesOnly = selection({QStringLiteral("/d/a.pdf")});
    // The reverse state: selection() has set the selected file before the list is emptied. The
    // body then treats that one file as the whole selection.
    filesOnly.files = {};
    body->setInputs(filesOnly);
    EXPECT_EQ(body->selectedFiles(), QStringList{QStringLiteral("/d/a.pdf")});

    struct Output {
        const char* name;
        int files;
        CoverSelection cover;
        bool showCoverControl;
        bool wrappedFilesEnabled;
        bool wrapInPdf;
        QString expected;
    };
    // Several files decide the text before anything else. With the control shown the cover
    // decides: none gives .vovi although both wrap flags are on, ingredients gives .vovi.pdf
    // although both are off. With the control hidden both flags are needed, so the last row, with
    // wrappedFilesEnabled off and wrapInPdf on, stays .vovi.
    const std::vector<Output> outputs = {
        {"several", 2, CoverSelection::instruction, false, true, true, QStringLiteral("One Vovi per selected file")},
        {"wrapped without control", 1, CoverSelection::none, false, true, true,
         QStringLiteral("Readable wrapper (.vovi.pdf)")},
        {"control with none", 1, CoverSelection::none, true, true, true, QStringLiteral("Protected Vovi (.vovi)")},
        {"custom cover", 1, CoverSelection::ingredients, true, false, false,
         QStringLiteral("Readable wrapper (.vovi.pdf)")},
        {"nothing wraps", 1, CoverSelection::none, false, false, true, QStringLiteral("Protected Vovi (.vovi)")},
    };
    for (const Output& o : outputs) {
        FileSelectInputs in = selection(o.files == 1 ? QStringList{QStringLiteral("/d/a.pdf")}
                                                     : QStringList{QStringLiteral("/d/a.pdf"), QStringLiteral("/d/b.pdf")});
        in.coverSelection = o.cover;
        in.showCoverControl = o.showCoverControl;
        in.wrappedFilesEnabled = o.wrappedFilesEnabled;
        in.wrapInPdf = o.wrapInPdf;
        body->setInputs(in);
        EXPECT_EQ(body->outputFileName(), o.expected) << o.name;
        // The same text has to reach the form's inputs; a right answer from the body alone would
        // leave the user with an old line on screen.
        EXPECT_EQ(body->form()->inputs().outputDescription, o.expected) << o.name;
    }
}

TEST_F(WorkbenchBodyTest, JsonInspectionDeliversOnceAndDropsLateResults) {
    Gate gate;
    QStringList checked;
    int answered = 0;
    bool malformedAnswer = true;
    std::vector<std::function<void()>> frames;
    // Runs what the body queued for after the frame. The list is moved out first, so work that
    // queues more work adds to the next frame and does not change the vector being walked.
    auto nextFrame = [&] {
        auto pending = std::move(frames);
        frames.clear();
        for (auto& work : pending) {
            work();
        }
    };
    auto d = bodyDeps();
    d.afterFrame = [&](std::function<void()> work) { frames.push_back(std::move(work)); };
    // The check is split in two so a test can act in between: checked grows when it starts,
    // answered when it ends. The wait is for a signal, which only a later opening can end, so each
    // step below waits for checked to grow before it opens the gate. The verdict is read after the
    // wait.
    d.isMalformedJson = [&](QString path) -> QCoro::Task<bool> {
        checked << path;
        co_await qCoro(&gate, &Gate::opened);
        ++answered;
        co_return malformedAnswer;
    };
    // The array and the object are left open, which makes the text malformed. Its 11 characters
    // are the "11 bytes" expected as the size line further down.
    const QString json = writeFile(QStringLiteral("data.json"), "{\"a\": [1, 2");
    const QString other = writeFile(QStringLiteral("b.txt"), "hello");
    auto body = showBody(d, selection({}));
    body->setInputs(selection({json}));
    // Until the check delivers, a layered duzi is not offered.
    EXPECT_TRUE(body->jsonCheckPending());
    EXPECT_FALSE(body->layeredDuziAvailable());
    EXPECT_FALSE(body->form()->styleAvailable(DuziSetupStyle::layered));
    ASSERT_TRUE(spinUntil([&] { return checked.size() == 1; }));
    gate.open();
    ASSERT_TRUE(spinUntil([&] { return !body->jsonCheckPending(); }));
    EXPECT_TRUE(body->jsonMalformed());
    EXPECT_EQ(body->sizeText(), QStringLiteral("11 bytes"));
    EXPECT_TRUE(body->form()->inputs().jsonMalformed);
    // The warning bar comes after the frame.
    EXPECT_TRUE(messages.empty());
    nextFrame();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages.front().text, QStringLiteral("Warning: Malformed JSON - Layered Baking is unavailable for this file."));
    EXPECT_EQ(messages.front().background, palette::warning);
    saveScreen(body.get(), QStringLiteral("workbench_body_malformed_json"));

    // A second file while the first one's check runs: the late result is dropped.
    messages.clear();
    // Passing through the empty selection is followed by a fresh check of the same path: checked
    // goes from 1 to 2.
    body->setInputs(selection({}));
    body->setInputs(selection({json}));
    ASSERT_TRUE(spinUntil([&] { return checked.size() == 2; }));
    body->setInputs(selection({json, other}));
    EXPECT_EQ(body->sizeText(), QString());
    gate.open();
    // A dropped result leaves nothing in the body to wait for, so the wait is on the stub's own
    // counter. The round of events after it gives a late delivery its chance to show up before the
    // checks.
    ASSERT_TRUE(spinUntil([&] { return answered == 2; }));
    QApplication::processEvents();
    EXPECT_EQ(body->sizeText(), QString());
    EXPECT_FALSE(body->jsonMalformed());
    EXPECT_TRUE(messages.empty());

    // Another file chosen before the frame: no bar for the old one.
    body->setInputs(selection({}));
    body->setInputs(selection({json}));
    ASSERT_TRUE(spinUntil([&] { return checked.size() == 3; }));
    gate.open();
    ASSERT_TRUE(spinUntil([&] { return body->jsonMalformed(); }));
    body->setInputs(selection({other}));
    // The malformed verdict for data.json has already been delivered, and b.txt was chosen after
    // that. Running the frame now shows that the bar depends on the selection at this moment, not
    // at the time of the verdict.
    nextFrame();
    EXPECT_TRUE(messages.empty());

    // A well-formed file: the size line, no bar, layered once delivered.
    malformedAnswer = false;
    body->setInputs(selection({}));
    body->setInputs(selection({json}));
    ASSERT_TRUE(spinUntil([&] { return checked.size() == 4; }));
    // The file is well-formed, but the body cannot know that yet. While the check is pending the
    // layered style stays off whatever the answer will be.
    EXPECT_FALSE(body->layeredDuziAvailable());
    gate.open();
    ASSERT_TRUE(spinUntil([&] { return !body->jsonCheckPending(); }));
    EXPECT_TRUE(body->layeredDuziAvailable());
    EXPECT_TRUE(body->form()->styleAvailable(DuziSetupStyle::layered));
    nextFrame();
    EXPECT_TRUE(messages.empty());
}

TEST_F(WorkbenchBodyTest, AnUnreadableJsonFileCountsAsMalformed) {
    auto d = bodyDeps();
    d.readMetadata = [](QString) -> QCoro::Task<std::optional<LocalFileMetadata>> {
        throw std::runtime_error("the disk went away");
        // Never reached, but it makes the lambda a coroutine. The exception is then kept in the
        // task and comes out where the body awaits it; without this line it would be thrown by the
        // call itself.
        co_return std::nullopt;
    };
    auto body = showBody(d, selection({}));
    body->setInputs(selection({QStringLiteral("/nowhere/x.JSON")}));
    ASSERT_TRUE(spinUntil([&] { return !body->jsonCheckPending(); }));
    EXPECT_TRUE(body->jsonMalformed());
    // The failure still ends the pending state, so the form does not wait for ever, and the size
    // line stays empty because no metadata arrived.
    EXPECT_TRUE(body->sizeText().isEmpty());
}

TEST_F(WorkbenchBodyTest, PicksCancelFailRetryAndRefuse) {
    const QString readable = writeFile(QStringLiteral("a.pdf"), "%PDF");
    const QString sealed = writeFile(QStringLiteral("b.vovi"), "sealed");
    auto d = bodyDeps();
    // Readability depends only on the word "locked" in the path, so the picks below may name paths
    // that were never written to disk.
    d.canRead = [](QString path) -> QCoro::Task<bool> { co_return !path.contains(QLatin1String("locked")); };
    auto body = showBody(d, selection({}));

    // Cancelled: nothing at all.
    await(body->handleFilePick());
    EXPECT_TRUE(recorded.calls.isEmpty());
    EXPECT_TRUE(messages.empty() && bars.empty());

    // A pick of two PDFs and a sealed file takes the PDFs; one refused file is counted.
    picker->multiple = {{QStringLiteral("a.pdf"), readable, {}},
                        {QStringLiteral("b.vovi"), sealed, {}},
                        {QStringLiteral("locked.pdf"), QStringLiteral("/d/locked.pdf"), {}},
                        {QStringLiteral("c.PDF"), readable + QStringLiteral("2"), {}}};
    await(body->handleFilePick());
    // Four picks become two paths in the order picked: b.vovi is left out because ordinary files
    // are present, locked.pdf because it cannot be read. Only the unreadable one is counted in the
    // message, hence "1 file(s)".
    EXPECT_EQ(recorded.calls, QStringList{QStringLiteral("files ") + readable + QLatin1Char(',') + readable + QStringLiteral("2")});
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, QStringLiteral("1 file(s) were inaccessible and removed from selection"));
    EXPECT_TRUE(messages[0].withOk);

    // Sealed files alone: the first is opened, without a message.
    recorded.calls.clear();
    messages.clear();
    // The mixed-case c.VOVI.pdf counts as sealed too. If it were taken for an ordinary PDF, the
    // result would be a "files" call, as in the pick before.
    picker->multiple = {{QStringLiteral("b.vovi"), sealed, {}}, {QStringLiteral("c.VOVI.pdf"), QStringLiteral("/d/c.vovi.pdf"), {}}};
    await(body->handleFilePick());
    EXPECT_EQ(recorded.calls, QStringList{QStringLiteral("vovi ") + sealed});
    EXPECT_TRUE(messages.empty());

    // A single pick of an unreadable file: the dialog, nothing selected.
    recorded.calls.clear();
    picker->single = Picked{QStringLiteral("locked.txt"), QStringLiteral("/d/locked.txt"), {}};
    // The argument false asks for one file, answered from the picker's single value. The await
    // returns while the dialog is still open, so the pick does not wait for the user to close it.
    await(body->handleFilePick(false));
    EXPECT_TRUE(recorded.calls.isEmpty());
    auto* dialog = body->window()->findChild<BarrierDialog*>(QStringLiteral("inaccessible_file_dialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->titleLabel()->text(), QStringLiteral("File Cannot Be Accessed"));
    const QString text = keyed<QLabel>(dialog, QStringLiteral("inaccessible_file_text"))->text();
    EXPECT_TRUE(text.startsWith(QStringLiteral("This file cannot be accessed and cannot be processed.\n\nThis often")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("• Downloads folder\n• Documents folder")));
    saveScreen(body->window(), QStringLiteral("workbench_body_inaccessible_dialog"));
    keyed<QAbstractButton>(dialog, QStringLiteral("inaccessible_file_ok"))->click();
    // Lets the dialog finish closing before the next pick. That pick shows that a refused file
    // does not block later ones.
    QApplication::processEvents();
    picker->single = Picked{QStringLiteral("a.pdf"), readable, {}};
    await(body->handleFilePick(false));
    EXPECT_EQ(recorded.calls, QStringList{QStringLiteral("file ") + readable});

    // A failing dialog: the error bar with "Try again", which asks again.
    recorded.calls.clear();
    // Throws on the first request and answers from the second on, so one object plays both the
    // failure and the retry. The counter proves that the retry asked the picker again and did not
    // reuse an earlier answer.
    class FailingPort : public ScriptedPicker {
    public:
        QCoro::Task<QList<Picked>> pickMultiple() override {
            ++asked;
            if (asked == 1) {
                throw std::runtime_error("no portal");
            }
            co_return multiple;
        }
        int asked = 0;
    };
    auto failing = std::make_shared<FailingPort>();
    failing->multiple = {{QStringLiteral("a.pdf"), readable, {}}};
    auto fd = bodyDeps();
    fd.picker = std::make_shared<FilePickerService>(failing);
    // A second body with its own picker service, while the recorder and the bars are still the
    // fixture's. This is why the recorded calls were cleared just above.
    auto second = showBody(fd, selection({}));
    await(second->handleFilePick());
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(bars[0].text, QStringLiteral("Tressel could not open the file picker. Your current selection is unchanged."));
    EXPECT_EQ(bars[0].background, palette::error);
    EXPECT_EQ(bars[0].actionLabel, QStringLiteral("Try again"));
    EXPECT_EQ(bars[0].actionKey, QStringLiteral("file_picker_retry_button"));
    EXPECT_TRUE(recorded.calls.isEmpty());
    bars[0].action();
    // The bar's action returns nothing that could be awaited, so the test spins until the repeated
    // pick has reached the recorder.
    ASSERT_TRUE(spinUntil([&] { return !recorded.calls.isEmpty(); }));
    EXPECT_EQ(failing->asked, 2);
    EXPECT_EQ(recorded.calls, QStringList{QStringLiteral("files ") + readable});
}

TEST_F(WorkbenchBodyTest, PicksAndDropsAreHandedOnInTheOrderTheyWereMade) {
    const QString slow = writeFile(QStringLiteral("slow.pdf"), "%PDF");
    const QString fast = writeFile(QStringLiteral("fast.pdf"), "%PDF");
    Gate gate;
    auto d = bodyDeps();
    // Only slow.pdf waits at the gate; fast.pdf is answered at once. Without ordering in the body
    // the later pick would therefore overtake the drop.
    d.canRead = [&](QString path) -> QCoro::Task<bool> {
        if (path == slow) {
            co_await qCoro(&gate, &Gate::opened);
        }
        co_return true;
    };
    auto body = showBody(d, selection({}));
    // Dropped files come as file URLs, yet the call recorded at the end holds the plain path, so
    // the body converts them on the way.
    body->handleDroppedFiles({QStringLiteral("file://") + slow});
    picker->multiple = {{QStringLiteral("fast.pdf"), fast, {}}};
    // Not awaited: this pick cannot finish until the gate opens further down, so awaiting it here
    // would hang the test. The two rounds of events give it every chance to come through too
    // early.
    body->handleFilePick();
    QApplication::processEvents();
    QApplication::processEvents();
    // The newer pick waits for the older drop.
    EXPECT_TRUE(recorded.calls.isEmpty());
    gate.open();
    ASSERT_TRUE(spinUntil([&] { return recorded.calls.size() == 2; }));
    EXPECT_EQ(recorded.calls, (QStringList{QStringLiteral("files ") + slow, QStringLiteral("files ") + fast}));
}

TEST_F(WorkbenchBodyTest, ServeAfterPickersAndTheirText) {
    QList<DatePickerRequest> dates;
    QList<QTime> times;
    std::optional<QDate> dateAnswer;
    std::optional<QTime> timeAnswer;
    auto d = bodyDeps();
    // Both stubs log the request and return whatever the answer variable holds at that moment. An
    // empty answer stands for a cancelled picker, so each step below only sets or resets the
    // variables.
    d.pickDate = [&](QWidget*, DatePickerRequest request) -> QCoro::Task<std::optional<QDate>> {
        dates << request;
        co_return dateAnswer;
    };
    d.pickTime = [&](QWidget*, QTime initial) -> QCoro::Task<std::optional<QTime>> {
        times << initial;
        co_return timeAnswer;
    };
    auto body = showBody(d, selection({QStringLiteral("/d/a.txt")}));
    // Cancelled at the date: no time picker, nothing stored.
    await(body->selectDateTime());
    ASSERT_EQ(dates.size(), 1);
    EXPECT_EQ(dates[0].first, QDate(2026, 12, 14));
    EXPECT_EQ(dates[0].last, QDate(2036, 1, 1));
    // No moment is stored yet, so the picker starts on today, which is also the earliest day it
    // offers.
    EXPECT_EQ(dates[0].initial, QDate(2026, 12, 14));
    EXPECT_TRUE(times.isEmpty());
    // A date, then a time earlier than now on today: kept as chosen.
    dateAnswer = QDate(2026, 12, 14);
    timeAnswer = QTime(9, 5, 44);
    await(body->selectDateTime());
    ASSERT_EQ(times.size(), 1);
    EXPECT_EQ(times[0], QTime(17, 30));
    // 09:05:44 is stored as 09:05:00, since seconds are dropped. The moment lies before the
    // fixture's 17:30 on the same day and is not moved forward.
    EXPECT_EQ(recorded.openableAt, QDateTime(QDate(2026, 12, 14), QTime(9, 5, 0)));
    // With a later moment set, the pickers start there.
    FileSelectInputs later = selection({QStringLiteral("/d/a.txt")});
    later.openableAt = QDateTime(QDate(2027, 12, 31), QTime(23, 7));
    body->setInputs(later);
    // The date answer is still set from the step before, so this cancels at the time picker. A
    // date without a time must not be reported.
    timeAnswer.reset();
    recorded.calls.clear();
    await(body->selectDateTime());
    EXPECT_EQ(dates.last().initial, QDate(2027, 12, 31));
    EXPECT_EQ(times.last(), QTime(23, 7));
    EXPECT_TRUE(recorded.calls.isEmpty());
    EXPECT_EQ(body->form()->inputs().serveAfterText, QStringLiteral("12/31/2027 at 23:07"));
    EXPECT_TRUE(body->form()->inputs().hasServeAfter);
    EXPECT_EQ(FileSelectView::formatDateTime(QDateTime(QDate(2027, 3, 7), QTime(9, 5))),
              QStringLiteral("03/07/2027 at 09:05"));
    keyed<QAbstractButton>(body.get(), QStringLiteral("duzi_more_options"))->click();
    saveScreen(body.get(), QStringLiteral("workbench_body_serve_after"));
    keyed<QAbstractButton>(body.get(), QStringLiteral("file_clear_date_desktop"))->click();
    EXPECT_EQ(recorded.calls.last(), QStringLiteral("openable"));
    // The recorder still held 09:05 on 14 December from the earlier pick, as the cancelled one
    // reported nothing. An empty value here can only come from the clear button's own call.
    EXPECT_FALSE(recorded.openableAt.has_value());
}

TEST_F(WorkbenchBodyTest, TheDatePickerTakesTheKeyboard) {
    QWidget window;
    window.resize(640, 480);
    window.show();
    // The keys below go to the focused widget, and Qt reports one only for an active window.
    QApplication::setActiveWindow(&window);
    const DatePickerRequest request{QDate(2026, 12, 14), QDate(2036, 1, 1), QDate(2026, 12, 20)};
    // The arrows move the day, Enter takes it.
    auto picked = pickDateInDialog(&window, request);
    QWidget* days = QApplication::focusWidget();
    ASSERT_NE(days, nullptr);
    ASSERT_NE(days->parentWidget(), nullptr);
    EXPECT_NE(qobject_cast<QCalendarWidget*>(days->parentWidget()), nullptr);
    QTest::keyClick(days, Qt::Key_Right);
    QTest::keyClick(days, Qt::Key_Down);
    QTest::keyClick(days, Qt::Key_Return);
    // The request starts on the 20th. Right moves one day to the 21st, Down one week to the 28th,
    // and Return accepts that day.
    EXPECT_EQ(await(std::move(picked)), QDate(2026, 12, 28));
    // Escape takes nothing.
    auto cancelled = pickDateInDialog(&window, request);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(await(std::move(cancelled)), std::nullopt);
}

TEST_F(WorkbenchBodyTest, ThePrimaryActionValidatesAndFollowsTheConnection) {
    FileSelectInputs in = selection({QStringLiteral("/d/a.pdf")});
    auto d = bodyDeps();
    // The path names no file made here, so metadata is answered with nothing and the disk stays
    // out of the test.
    d.readMetadata = [](QString) -> QCoro::Task<std::optional<LocalFileMetadata>> { co_return std::nullopt; };
    auto body = showBody(d, in);
    // Each style reaches its own workbench action.
    for (const auto& [card, call] : std::vector<std::pair<QString, QString>>{
             {QStringLiteral("duzi_style_layered"), QStringLiteral("layered")},
             {QStringLiteral("duzi_style_dudiviv"), QStringLiteral("dudiviv")},
             {QStringLiteral("duzi_style_standard"), QStringLiteral("duzi")}}) {
        // A PDF is used because it allows all three styles. The standard style comes last and so
        // stays chosen for the rest of the test.
        keyed<QAbstractButton>(body.get(), card)->click();
        primaryOf(body.get())->click();
        EXPECT_EQ(recorded.calls.last(), call);
    }
    // A display name emptied with the panel open fails the validation: no call.
    recorded.calls.clear();
    keyed<QAbstractButton>(body.get(), QStringLiteral("duzi_more_options"))->click();
    body->fileTitleController()->setText(QString());
    body->onDuziPressedWithValidation();
    // Setting the text from code must not report a title change either; the list would otherwise
    // hold a "title" entry.
    EXPECT_TRUE(recorded.calls.isEmpty());
    EXPECT_EQ(keyed<QLabel>(body.get(), QStringLiteral("file_title_error"))->text(),
              QStringLiteral("Display name must be populated."));
    // Puts the name back, so that the connection is the only thing left that can disable the
    // button in the steps below.
    body->fileTitleController()->setText(QStringLiteral("a.pdf"));

    // Offline: disabled with the reason; back online: enabled, nothing else moves.
    connectivity.setOnline(false);
    // Checked without running events first, so the form has to follow the connection directly
    // within setOnline.
    EXPECT_FALSE(primaryOf(body.get())->isEnabled());
    EXPECT_EQ(body->form()->inputs().duziUnavailableReason, QStringLiteral("Baking is unavailable while you are offline."));
    EXPECT_EQ(keyed<QLabel>(body.get(), QStringLiteral("duzi_unavailable_notice"))->text(),
              QStringLiteral("Baking is unavailable while you are offline."));
    saveScreen(body.get(), QStringLiteral("workbench_body_offline"));
    connectivity.setOnline(true);
    EXPECT_TRUE(primaryOf(body.get())->isEnabled());
    // The panel opened before going offline is still open, so a change of connection updates the
    // form and does not build a new one.
    EXPECT_TRUE(body->form()->moreOptionsExpanded());
    EXPECT_TRUE(recorded.calls.isEmpty());
}

TEST_F(WorkbenchBodyTest, ASparseFourGigabyteFileShowsTheFormAtOnce) {
    const QString big = file(QStringLiteral("big.bin"));
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Sets the length to 4 x 2^30 = 4294967296 bytes without writing them, which keeps the
        // test quick where the file system supports sparse files. The LL matters: 4 << 30 does not
        // fit into a 32-bit int.
        ASSERT_TRUE(f.resize(4LL << 30));
    }
    signIn();
    auto view = showView();
    view->handleMultipleFilesSelected({big});
    // Checked before events run: the form has to exist when the call returns, without waiting for
    // anything read from the file. The size line may come later, which is why it is waited for
    // below.
    ASSERT_NE(view->body()->form(), nullptr);
    QApplication::processEvents();
    EXPECT_TRUE(view->body()->form()->isVisible());
    ASSERT_TRUE(spinUntil([&] { return !view->body()->sizeText().isEmpty(); }));
    EXPECT_EQ(view->body()->sizeText(), QStringLiteral("4 GiB"));
}

// Groups and shortcuts made on the server reach the editor, and what the
// editor hands back is what the workbench keeps for the duzi.
class WorkbenchSharingTest : public WorkbenchTest {
protected:
    // The groups are handed to the base fixture at construction, so they are in place before the
    // test signs in and opens the view.
    WorkbenchSharingTest()
        : WorkbenchTest(QStringLiteral(R"({"groups": [
              {"id": "g-eng", "group_name": "Engineering", "organization": "corp.example",
               "members": ["bob@corp.example", "cy@corp.example"]},
              {"id": "g-law", "group_name": "Legal", "organization": "corp.example", "members": ["dee@corp.example"]}
            ]})")) {}
};

TEST_F(WorkbenchSharingTest, ServerGroupsAndShortcutsReachTheEditorAndTheWorkbench) {
    signIn();
    Shortcut board;
    board.shortcutName = QStringLiteral("Board");
    // One address that is let in and one pattern with the direction "-". The menu counts both,
    // hence "Board · 2", but only the first may turn up in the grant text at the end.
    board.permissionsJson = {PermissionEntry::email(QStringLiteral("chair@corp.example")),
                             PermissionEntry::email(QStringLiteral("*@corp.example"), QStringLiteral("-"))};
    // Made before the view is opened, as the view has to find it on its own: the test asks for no
    // refresh before it expects the shortcut in the editor.
    ASSERT_TRUE(await(h.service->apiClient().createShortcut(board)).has_value());
    auto view = showView();
    ASSERT_EQ(view->state().groups.size(), 2);
    const QString doc = file(QStringLiteral("plan.txt"));
    {
        QFile f(doc);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("plan");
    }
    view->handleMultipleFilesSelected({doc});
    PermissionEditor* editor = view->body()->permissionEditor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->inputs().groups.size(), 2);
    ASSERT_EQ(editor->inputs().shortcuts.size(), 1);
    EXPECT_EQ(editor->inputs().currentUserEmail, QStringLiteral("ann@corp.example"));

    // A group typed by name, then the shortcut from its menu.
    auto* input = keyed<QLineEdit>(editor, QStringLiteral("permission_principal_input"));
    // Typed in lower case although the group is called "Legal". The entry has to end up with the
    // id g-law and the server's spelling of the name.
    input->setText(QStringLiteral("legal"));
    QTest::keyClick(input, Qt::Key_Return);
    editor = view->body()->permissionEditor();
    auto* picker = keyed<QToolButton>(editor, QStringLiteral("use_shortcut_button"));
    ASSERT_EQ(picker->menu()->actions().size(), 1);
    EXPECT_EQ(picker->menu()->actions().first()->text(), QStringLiteral("Board · 2"));
    // Triggering the action has the effect of choosing it from the menu without opening a popup,
    // which would take over the input.
    picker->menu()->actions().first()->trigger();
    QApplication::processEvents();

    // Only used to print the entries, one per line, if the count below is wrong.
    QStringList kept;
    for (const PermissionEntry& e : view->state().permissionEntries) {
        kept << e.toString();
    }
    const QList<PermissionEntry>& entries = view->state().permissionEntries;
    // One entry for the typed group plus two from the shortcut. The shortcut is added after what
    // is already there and replaces nothing, so the group stays first.
    ASSERT_EQ(entries.size(), 3) << kept.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(entries[0].gid(), QStringLiteral("g-law"));
    EXPECT_EQ(entries[0].displayName(), QStringLiteral("Legal"));
    EXPECT_EQ(entries[1].emailAddress(), QStringLiteral("chair@corp.example"));
    EXPECT_EQ(entries[2].emailAddress(), QStringLiteral("*@corp.example"));
    EXPECT_EQ(entries[2].direction(), QStringLiteral("-"));
    // Of the three entries only the chair's address appears: the text leaves out both the group
    // and the entry with the direction "-".
    EXPECT_EQ(view->state().grantAccessText, QStringLiteral("chair@corp.example"));
    // The editor shows what the workbench kept.
    editor = view->body()->permissionEditor();
    EXPECT_EQ(editor->inputs().entries, entries);
    keyed<QAbstractButton>(editor, QStringLiteral("use_group_button"))->click();
    saveScreen(view.get(), QStringLiteral("workbench_form_with_groups"));
}

}  // namespace
}  // namespace workbench_body_tests
}  // namespace tressel::test
