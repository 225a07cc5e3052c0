// The home screen's state: start-up against the local server, the intake of
// files, the form handlers and what they keep, the pending file, the custom
// cover and the sweeper of opened copies.
#include "workbench_fixture.h"

#include "foundation/preferences.h"
#include "shell/motion.h"
#include "support/scripted_responder.h"
#include "workbench/file_select_view.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <qcoro/qcorosignal.h>

namespace tressel::test {
namespace {

using Response = ScriptedResponder::Response;


// The test follows one view through its whole life: the loading screen, the values taken over at
// start-up, one run of the sweeper and the stop on destruction. The order matters, since the
// loading screen can only be seen before the event loop runs.
TEST_F(WorkbenchTest, StartUpLoadsFolderOpenersFlagsAndTheSweeper) {
    signIn();
    auto view = std::make_unique<MainView>(dependencies());
    EXPECT_EQ(view->screenKey(), "loading");
    view->resize(1000, 720);
    auto* line = view->findChild<QLabel*>(QStringLiteral("loading_line"));
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text(), QStringLiteral("Loading Tressel…"));
    EXPECT_TRUE(line->property("liveRegion").toBool());
    EXPECT_EQ(view->screens()->displayedKey().toString(), "loading");
    view->grab().save(screensFolder() + QStringLiteral("/workbench_loading.png"));
    view->show();
    // The screen and its options load separately, each with its own flag. Waiting for both keeps
    // the checks below from reading flags that have not arrived.
    ASSERT_TRUE(spinUntil([&] { return !view->state().isLoading && !view->state().optionsLoading; }));

    const MainViewState& s = view->state();
    EXPECT_EQ(view->screenKey(), "workbench");
    EXPECT_EQ(view->screens()->displayedKey().toString(), "workbench");
    EXPECT_EQ(view->screens()->displayed(), view->body());
    EXPECT_EQ(s.tresselDirectory, std::optional<QString>(h.pref(pref::kTresselDirectory)));
    // The default opener is a wildcard over the domain of the signed-in address. It is held twice,
    // as text for the field and as a single permission entry, and the two have to agree.
    EXPECT_EQ(s.grantAccessText, "*@corp.example");
    ASSERT_EQ(s.permissionEntries.size(), 1);
    EXPECT_EQ(s.permissionEntries.first(), PermissionEntry::email(QStringLiteral("*@corp.example")));
    // The local server turns every flag on.
    EXPECT_TRUE(s.groupsEnabled && s.shortcutsEnabled && s.pdfSectionRedactionEnabled);
    EXPECT_TRUE(s.wrappedFilesEnabled && s.ingredientsEnabled);
    EXPECT_FALSE(s.optionsFailed);
    // The line is built from the state alone. It names four of the flags; the one for ingredients
    // is not part of it.
    EXPECT_EQ(MainView::optionsLoadedLine(s),
              "Loaded 0 groups and 0 shortcuts (groups visible: true, shortcuts visible: true, PDF section redaction "
              "visible: true, wrapped files visible: true)");
    // One request each shows that start-up does not fetch the groups or shortcuts a second time
    // when the screen is shown.
    EXPECT_EQ(h.server.countRequests(QStringLiteral("GET /api/v1/groups")), 1);
    EXPECT_EQ(h.server.countRequests(QStringLiteral("GET /api/v1/shortcuts")), 1);

    // The sweeper: 120 s, every 60 s, on "opened" of the working folder.
    CleanupService* cleanup = view->cleanupService();
    ASSERT_NE(cleanup, nullptr);
    EXPECT_EQ(cleanup->maxAge(), std::chrono::seconds(120));
    EXPECT_EQ(cleanup->interval(), std::chrono::seconds(60));
    EXPECT_TRUE(cleanup->enabled());
    EXPECT_TRUE(cleanup->isRunning());
    const QString old = QDir(workingFolder).filePath(QStringLiteral("opened/old.pdf"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(old).path()));
    {
        QFile f(old);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
        // The file is closed after writing and opened again for the time stamp, because a write
        // flushed later would set the modification time back to now. setFileTime itself needs an
        // open file.
        f.close();
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        // At 600 seconds the copy is well past the maximum age of 120 seconds.
        f.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-600), QFileDevice::FileModificationTime);
        // The copy is made read-only, so the deletion counted below also shows that the sweeper
        // copes with write-protected files.
        f.setPermissions(QFileDevice::ReadOwner);
    }
    // The sweep is called directly instead of waiting for the timer, which would take up to 60
    // seconds.
    EXPECT_EQ(await(cleanup->cleanupOldFiles()).deleted, 1);
    EXPECT_FALSE(QFile::exists(old));
    saveScreen(view.get(), QStringLiteral("workbench_empty"));

    // The view goes: the sweeper stops.
    view.reset();
    // The event list is held by the fixture and so outlives the view. The first entry gives the
    // interval in milliseconds, 60 s = 60000; the last one must be the cancellation, with no start
    // after it.
    ASSERT_FALSE(timerEvents->empty());
    EXPECT_EQ(timerEvents->front(), "start 60000");
    EXPECT_EQ(timerEvents->back(), "cancel");
}

TEST_F(WorkbenchTest, StoredWrapPreferenceDecidesTheCoverShown) {
    // The stored text is compared exactly: "raw" alone turns the cover off, while "Raw" and an
    // empty value count as wrapped. The flag ranks above the preference, so with wrapped files
    // switched off even a stored "wrapped" shows no cover.
    struct Case {
        QString stored;
        bool wrappedFlag;
        CoverSelection expected;
    };
    const QList<Case> cases = {
        {QStringLiteral("raw"), true, CoverSelection::none},
        {QStringLiteral("wrapped"), true, CoverSelection::instruction},
        {QStringLiteral("Raw"), true, CoverSelection::instruction},
        {QString(), true, CoverSelection::instruction},
        {QStringLiteral("wrapped"), false, CoverSelection::none},
    };
    for (const Case& c : cases) {
        // The preference has to be stored before the view is built, because the view reads it
        // during start-up.
        await(saveSharedPref(QString::fromLatin1(pref::kWrappedFilesOutput), c.stored));
        auto d = dependencies();
        const bool flag = c.wrappedFlag;
        d.featureFlags = [flag]() -> QCoro::Task<QMap<QString, bool>> {
            co_return QMap<QString, bool>{{QStringLiteral("wrapped_files"), flag}};
        };
        auto view = showView(std::move(d));
        EXPECT_EQ(view->state().coverSelection(), c.expected) << c.stored.toStdString() << " " << c.wrappedFlag;
    }
}

TEST_F(WorkbenchTest, AServerWithoutFlagsLeavesTheDefaults) {
    // The responder gives the same empty flag map whatever is requested, so every flag has to come
    // from its default. Groups, shortcuts and PDF sections default to off, wrapped files and
    // ingredients to on.
    ScriptedResponder responder([](const ScriptedResponder::Request&) {
        return Response::json(200, R"({"feature_flags": {}})");
    });
    TresselApiClient client(responder.apiUrl());
    auto d = dependencies();
    // The function refers to the local client. The view is declared later and therefore destroyed
    // first, so the client is still there for as long as the view may call it.
    d.featureFlags = [&client] { return client.getFeatureFlags(); };
    auto view = showView(std::move(d));
    const MainViewState& s = view->state();
    EXPECT_EQ(responder.count(QStringLiteral("/api/v1/feature_flags")), 1);
    EXPECT_FALSE(s.groupsEnabled || s.shortcutsEnabled || s.pdfSectionRedactionEnabled);
    EXPECT_TRUE(s.wrappedFilesEnabled && s.ingredientsEnabled);
    EXPECT_TRUE(s.groups.isEmpty() && s.shortcuts.isEmpty());
    EXPECT_EQ(s.coverSelection(), CoverSelection::instruction);
    // Without a signed-in address the openers default to the placeholder's.
    EXPECT_EQ(s.grantAccessText, "*@example.com");
}

TEST_F(WorkbenchTest, FlagLoadIsSingleFlightAndAFailureKeepsTheOldValues) {
    Gate gate;
    int calls = 0;
    bool fail = false;
    auto d = dependencies();
    // Every load stops at the gate, which lets the test look at the view while a load is under
    // way. The counter rises before the stop, so a second load would be seen even though it has
    // not finished.
    d.featureFlags = [&]() -> QCoro::Task<QMap<QString, bool>> {
        ++calls;
        // This waits for the next emission of the signal; one sent earlier is not remembered. The
        // test therefore makes sure that a load is waiting before it opens the gate.
        co_await qCoro(&gate, &Gate::opened);
        // The switch is read only after the gate has opened, so what counts is its value at that
        // moment, not at the start of the load.
        if (fail) {
            throw std::runtime_error("flags unreachable");
        }
        co_return QMap<QString, bool>{{QStringLiteral("pdf_section_redaction"), true},
                                      {QStringLiteral("wrapped_files"), false}};
    };
    auto view = std::make_unique<MainView>(std::move(d));
    view->show();
    ASSERT_TRUE(spinUntil([&] { return view->state().optionsLoading; }));
    // One further load is asked for from the view and one from the body while the first is still
    // held. Both are dropped and not queued: the count stays at 1 here and is only 2 after the
    // later reload.
    view->loadGroupsAndShortcuts();
    view->body()->inputs().onReloadOptions();
    EXPECT_EQ(calls, 1);
    gate.open();
    ASSERT_TRUE(spinUntil([&] { return !view->state().optionsLoading; }));
    EXPECT_TRUE(view->state().pdfSectionRedactionEnabled);
    EXPECT_FALSE(view->state().wrappedFilesEnabled);

    fail = true;
    view->body()->inputs().onReloadOptions();
    // The flag is set within the call itself, before any event is processed, so a second click
    // right after the first already finds a load running.
    EXPECT_TRUE(view->state().optionsLoading);
    EXPECT_FALSE(view->state().optionsFailed);
    gate.open();
    ASSERT_TRUE(spinUntil([&] { return !view->state().optionsLoading; }));
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(view->state().optionsFailed);
    EXPECT_TRUE(view->body()->inputs().optionsFailed);
    // The failed load overwrites nothing: both values are those of the first load, and each
    // differs from its default, so a fall back to the defaults would be noticed.
    EXPECT_TRUE(view->state().pdfSectionRedactionEnabled);
    EXPECT_FALSE(view->state().wrappedFilesEnabled);
}

TEST_F(WorkbenchTest, IntakeOfRegularMixedAndSealedBatches) {
    // Each case states the outcome for a batch given to a view that already holds a.pdf, a
    // serve-after date and a staged cover. The colour and the opened path are compared only when a
    // message or an open is expected.
    struct Case {
        const char* name;
        QStringList given;
        QStringList selection;
        QString label;
        QString title;
        bool opening;
        QString message;  // after the next frame; empty: none
        QRgb background;
        QString opened;
    };
    const QString a = file(QStringLiteral("a.pdf"));
    const QString b = file(QStringLiteral("b.docx"));
    const QString c = file(QStringLiteral("c.txt"));
    const QString x = file(QStringLiteral("x.vovi"));
    // A sealed file is known by its ending, .vovi or .vovi.pdf, in upper or lower case. Without
    // the second form this one would pass as an ordinary PDF.
    const QString y = file(QStringLiteral("Y.VOVI.PDF"));
    // Regular files are added to the selection: {b, a, b} after {a} gives {a, b}. A batch with a
    // sealed file in it replaces the selection instead, so {c, x, b} leaves {c, b} without the
    // earlier a.pdf. A batch of sealed files alone keeps the first and opens it.
    const QList<Case> cases = {
        {"regular files join, duplicates by path are not added", {b, a, b}, {a, b}, "2 files selected",
         "a.pdf, b.docx", false, {}, 0, {}},
        {"mixed batch keeps exactly its regular files", {c, x, b}, {c, b}, "2 files selected", "c.txt, b.docx", false,
         "1 .vovi file(s) removed. Only regular files can be baked together.", palette::warning, {}},
        {"sealed files open only the first", {x, y, x}, {x}, "x.vovi", "x.vovi", true,
         "Multiple .vovi files selected. Only \"x.vovi\" will be decrypted.", palette::ink, x},
        {"one sealed file opens without a message", {y}, {y}, "Y.VOVI.PDF", "Y.VOVI.PDF", true, {}, 0, y},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto view = showView();
        view->handleMultipleFilesSelected({a});
        // The date is set after the file, because taking in files clears it. The same clearing is
        // what the batch below is checked for.
        view->handleOpenableAtChanged(QDateTime::currentDateTime().addDays(2));
        nextStage = IngredientsPickOutcome::ofStaged({QStringLiteral("/tmp/tr_ingredients_1/c.pdf"),
                                                      QStringLiteral("c.pdf"), QStringLiteral("pdf"), 1, true});
        picker->single = Picked{QStringLiteral("c.pdf"), file(QStringLiteral("c.pdf")), std::nullopt};
        await(view->handleIngredientsRequested());
        ASSERT_TRUE(view->state().stagedIngredients.has_value());
        // The preparation may have left entries of its own, so the records are emptied to hold
        // only what the batch causes.
        messages.clear();
        opens.clear();
        discarded.clear();

        view->handleMultipleFilesSelected(k.given);
        const MainViewState& s = view->state();
        EXPECT_EQ(s.selectedFiles, k.selection);
        EXPECT_EQ(s.selectionLabel, k.label);
        EXPECT_EQ(s.fileTitle, k.title);
        EXPECT_EQ(s.openingVovi, k.opening);
        EXPECT_FALSE(s.openableAt.has_value());
        EXPECT_FALSE(s.stagedIngredients.has_value());
        // Dropping the cover from the state is not enough: its staged copy on disk has to be
        // discarded too, and only once.
        EXPECT_EQ(discarded, QStringList{QStringLiteral("/tmp/tr_ingredients_1/c.pdf")});
        EXPECT_EQ(view->body()->inputs().files, k.selection);
        // Bars and the open wait for the next frame.
        EXPECT_TRUE(messages.empty());
        EXPECT_TRUE(opens.isEmpty());
        // Running the event loop once delivers what was put off to the next frame. The checks
        // above have shown that nothing happened before it.
        QApplication::processEvents();
        if (k.message.isEmpty()) {
            EXPECT_TRUE(messages.empty());
        } else {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].text, k.message);
            EXPECT_EQ(messages[0].background, k.background);
            EXPECT_TRUE(messages[0].withOk);
        }
        if (k.opened.isEmpty()) {
            EXPECT_TRUE(opens.isEmpty());
        } else {
            ASSERT_EQ(opens.size(), 1);
            EXPECT_EQ(opens[0].first, k.opened);
            // The open carries the generation that was current when it was requested. If the state
            // has moved on by then, the open can tell that its file is no longer the selected one.
            EXPECT_EQ(opens[0].second, s.openGeneration);
        }
    }
}

TEST_F(WorkbenchTest, ARegularFileHandedInDuringAnOpenReplacesTheSealedFile) {
    auto view = showView();
    const QString sealed = file(QStringLiteral("deal.vovi"));
    const QString regular = file(QStringLiteral("notes.txt"));
    view->handleVoviFileSelected(sealed);
    // Given on its own, a sealed file is opened within the call, with no event processing in
    // between, unlike one that arrives in a batch.
    ASSERT_EQ(opens.size(), 1);
    EXPECT_TRUE(view->state().openingVovi);
    // The brand has an action only while a sealed file is open or opening. Outside that mode the
    // function is empty, and clicking the brand does nothing.
    EXPECT_TRUE(static_cast<bool>(view->brandAction()));
    const int running = opens[0].second;
    EXPECT_EQ(view->state().openGeneration, running);

    view->handleFileSelected(regular);
    EXPECT_EQ(view->state().selectedFiles, QStringList{regular});
    EXPECT_FALSE(view->state().openingVovi);
    EXPECT_EQ(view->state().selectionLabel, "notes.txt");
    EXPECT_NE(view->state().openGeneration, running);  // the open stops at its next check
    EXPECT_FALSE(static_cast<bool>(view->brandAction()));

    // The header's brand leaves the selection only in open mode.
    auto* brand = view->findChild<QPushButton*>(QStringLiteral("app_brand_button"));
    ASSERT_NE(brand, nullptr);
    QTest::mouseClick(brand, Qt::LeftButton);
    EXPECT_EQ(view->state().selectedFiles, QStringList{regular});
    view->handleVoviFileSelected(sealed);
    saveScreen(view.get(), QStringLiteral("workbench_opening_in_frame"));
    QTest::mouseClick(brand, Qt::LeftButton);
    // In open mode the same click empties the selection and ends the opening, which is the way
    // back to the empty screen.
    EXPECT_TRUE(view->state().selectedFiles.isEmpty());
    EXPECT_FALSE(view->state().openingVovi);
}

// "Choose another file" on the layered editor's failure card: the screen
// then shows the new choice alone, whatever becomes of it; a cancelled
// dialog changes nothing (the editor's card stays over the refused file).
TEST_F(WorkbenchTest, ChoosingAnotherFileLeavesNoTextOfTheRefusedOne) {
    const QString refused = writeFile(QStringLiteral("refused.docx"), "not really a document");
    const QString next = writeFile(QStringLiteral("next.csv"), "name\nann\n");
    // A folder is made under a name that looks like a regular file, so it can be refused only for
    // what it is on disk and not for its ending.
    const QString folder = file(QStringLiteral("folder.csv"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // The chosen flag tells whether the dialog yielded a file, not whether that file was accepted.
    // The folder therefore counts as chosen although the selection ends up empty.
    struct Case {
        const char* name;
        std::optional<Picked> choice;
        bool chosen;
        QStringList selection;
        QString label;
        QString title;
    };
    const Case cases[] = {
        {"a regular file", Picked{QStringLiteral("next.csv"), next, std::nullopt}, true, {next}, "next.csv",
         "next.csv"},
        {"a folder, refused at once", Picked{QStringLiteral("folder.csv"), folder, std::nullopt}, true, {}, "", ""},
        {"cancelled", std::nullopt, false, {refused}, "refused.docx", "Typed title"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto view = showView();
        view->handleFileSelected(refused);
        // A typed title differs from the file name, so the cases show both outcomes: a new choice
        // replaces it, a cancelled dialog keeps it.
        view->handleFileTitleChanged(QStringLiteral("Typed title"));
        picker->single = c.choice;
        EXPECT_EQ(await(view->chooseAnotherFile(refused)), c.chosen);
        // Anything put off to the next frame is done before the labels are searched, so that a
        // late message or redraw cannot escape the check.
        QApplication::processEvents();
        const MainViewState& s = view->state();
        EXPECT_EQ(s.selectedFiles, c.selection);
        EXPECT_EQ(s.selectionLabel, c.label);
        EXPECT_EQ(s.fileTitle, c.title);
        EXPECT_EQ(view->body()->inputs().files, c.selection);
        // Nothing on the screen names the refused file unless it is still the selection.
        bool named = false;
        for (QLabel* label : view->findChildren<QLabel*>()) {
            // isVisibleTo leaves out labels that are hidden within the view, which may still hold
            // an old text without showing it.
            named = named || (label->isVisibleTo(view.get()) && label->text().contains(QStringLiteral("refused.docx")));
        }
        EXPECT_EQ(named, c.selection == QStringList{refused});
        if (c.selection.isEmpty()) {
            saveScreen(view.get(), QStringLiteral("workbench_another_file_refused"));
        }
    }
}

TEST_F(WorkbenchTest, RemoveClearAndResetKeepAndReplaceTheirFields) {
    signIn();
    auto view = showView();
    const QString a = file(QStringLiteral("a.pdf"));
    const QString b = file(QStringLiteral("b.pdf"));
    const QList<PermissionEntry> custom = {PermissionEntry::email(QStringLiteral("bob@x.org")),
                                           PermissionEntry::email(QStringLiteral("eve@x.org"), QStringLiteral("-")),
                                           PermissionEntry::group(QStringLiteral("g1"), QStringLiteral("Team"))};
    const QDateTime later = QDateTime::currentDateTime().addDays(3);
    // The order matters. New files join the old selection, so that is cleared first; taking in
    // files also resets the serve-after date and the title, so these two are set afterwards.
    auto prepare = [&] {
        view->clearSelectedFiles();
        view->handleMultipleFilesSelected({a, b});
        view->handlePermissionsChanged(custom);
        view->handleTtlChanged(QStringLiteral("7200"));
        view->handleOpenableAtChanged(later);
        view->handleSaveAsShortcutChanged(true);
        view->handleFileTitleChanged(QStringLiteral("Typed title"));
    };
    prepare();
    EXPECT_EQ(view->state().grantAccessText, "bob@x.org");

    // Removing files: no generation move; the texts follow what is left.
    int generation = view->state().openGeneration;
    view->handleFileRemoved(a);
    EXPECT_EQ(view->state().selectionLabel, "b.pdf");
    // The typed title is given up with the removal: the title follows the one file that is left,
    // and becomes empty with the last.
    EXPECT_EQ(view->state().fileTitle, "b.pdf");
    view->handleFileRemoved(b);
    EXPECT_TRUE(view->state().selectedFiles.isEmpty());
    EXPECT_EQ(view->state().selectionLabel, "");
    EXPECT_EQ(view->state().fileTitle, "");
    EXPECT_EQ(view->state().openGeneration, generation);
    EXPECT_EQ(view->state().permissionEntries, custom);

    // Clearing keeps the openers.
    prepare();
    generation = view->state().openGeneration;
    view->clearSelectedFiles();
    // Clearing moves the generation by one, so an open still under way for the old selection finds
    // itself out of date.
    EXPECT_EQ(view->state().openGeneration, generation + 1);
    EXPECT_TRUE(view->state().selectedFiles.isEmpty());
    EXPECT_EQ(view->state().permissionEntries, custom);
    EXPECT_EQ(view->state().grantAccessText, "bob@x.org");
    EXPECT_TRUE(view->state().saveAsShortcut);

    // A reset returns the openers to the default; expiry and serve-after stay.
    prepare();
    generation = view->state().openGeneration;
    view->resetForm();
    const MainViewState& s = view->state();
    EXPECT_EQ(s.openGeneration, generation + 1);
    EXPECT_TRUE(s.selectedFiles.isEmpty());
    EXPECT_EQ(s.selectionLabel, "");
    EXPECT_EQ(s.grantAccessText, "*@corp.example");
    EXPECT_EQ(s.permissionEntries, QList<PermissionEntry>{PermissionEntry::email(QStringLiteral("*@corp.example"))});
    // The shortcut choice is what sets a reset apart from a clearing, besides the openers:
    // clearing has kept it above, the reset turns it off.
    EXPECT_FALSE(s.saveAsShortcut);
    EXPECT_EQ(s.ttl, "7200");
    EXPECT_EQ(s.openableAt, std::optional<QDateTime>(later));
    EXPECT_TRUE(s.wrapBakesInPdf);
    // The next selection clears the serve-after date and replaces a typed title.
    view->handleMultipleFilesSelected({a});
    EXPECT_FALSE(view->state().openableAt.has_value());
    EXPECT_EQ(view->state().fileTitle, "a.pdf");
}

TEST_F(WorkbenchTest, APendingFileIsHandledOnceBeforeAndAfterTheScreenShows) {
    const QString regular = file(QStringLiteral("report.pdf"));
    const QString sealed = file(QStringLiteral("deal.vovi.pdf"));
    // The file is handed in before any view exists, so no one is there to be notified. It has to
    // wait until the view fetches it during start-up.
    files.setPendingFile(regular);
    auto view = showView();
    EXPECT_EQ(view->state().selectedFiles, QStringList{regular});
    // Taking the file also empties the store, so the same file cannot be handled a second time.
    EXPECT_FALSE(files.pendingFile().has_value());

    files.setPendingFile(sealed);
    // While the screen is shown, the file is taken within the call that sets it. No event loop and
    // no clock are needed.
    EXPECT_FALSE(files.pendingFile().has_value());
    EXPECT_EQ(view->state().selectedFiles, QStringList{sealed});
    EXPECT_TRUE(view->state().openingVovi);
    ASSERT_EQ(opens.size(), 1);
    EXPECT_EQ(opens[0].first, sealed);

    // A file that arrives while the screen is hidden waits for the check a
    // second after the first frame, which hands it on instead of dropping it.
    view->clearSelectedFiles();
    view->hide();
    files.setPendingFile(regular);
    EXPECT_TRUE(files.pendingFile().has_value());
    view->show();
    // The test clock is moved on by hand, so the delayed check runs without a real wait.
    h.clock->advance(std::chrono::seconds(1));
    EXPECT_FALSE(files.pendingFile().has_value());
    EXPECT_EQ(view->state().selectedFiles, QStringList{regular});
}

TEST_F(WorkbenchTest, CustomCoverPickKeepsOrReplacesTheStagedCover) {
    auto view = showView();
    view->handleMultipleFilesSelected({file(QStringLiteral("a.pdf"))});
    EXPECT_TRUE(view->state().showCoverControl());
    const StagedIngredients first{QStringLiteral("/tmp/tr_ingredients_a/cover.pdf"), QStringLiteral("cover.pdf"),
                                  QStringLiteral("pdf"), 2, false};
    const StagedIngredients second{QStringLiteral("/tmp/tr_ingredients_b/cover.txt"), QStringLiteral("cover.txt"),
                                   QStringLiteral("txt"), 1, true};
    // The dialog's answer stays the same for the next requests; what changes is the outcome of
    // staging, set through nextStage before each of them.
    picker->single = Picked{QStringLiteral("cover.pdf"), file(QStringLiteral("cover.pdf")), std::nullopt};

    nextStage = IngredientsPickOutcome::ofStaged(first);
    await(view->handleIngredientsRequested());
    ASSERT_EQ(picker->groups.size(), 1);
    EXPECT_EQ(picker->groups[0].label, "PDF or text");
    EXPECT_EQ(picker->groups[0].extensions, (QStringList{QStringLiteral("pdf"), QStringLiteral("txt")}));
    EXPECT_EQ(view->state().coverSelection(), CoverSelection::ingredients);
    EXPECT_EQ(view->body()->inputs().ingredientsName, std::optional<QString>(QStringLiteral("cover.pdf")));
    // The summary is put together from the staged record: 2 gives "2 pages", pdf gives "PDF", and
    // the false at the end adds "not text-searchable".
    EXPECT_EQ(view->body()->inputs().ingredientsSummary, std::optional<QString>(QStringLiteral("2 pages, PDF · not text-searchable")));

    // An error keeps the earlier cover.
    nextStage = IngredientsPickOutcome::ofError(QStringLiteral("The cover has too many pages."));
    await(view->handleIngredientsRequested());
    EXPECT_EQ(view->state().ingredientsError, std::optional<QString>(QStringLiteral("The cover has too many pages.")));
    EXPECT_EQ(view->state().stagedIngredients->stagedPath, first.stagedPath);
    // The earlier cover is still in use, so its staged copy must not be discarded when a new one
    // fails.
    EXPECT_TRUE(discarded.isEmpty());

    // A new cover discards the earlier staging folder.
    nextStage = IngredientsPickOutcome::ofStaged(second);
    await(view->handleIngredientsRequested());
    EXPECT_EQ(view->state().stagedIngredients->stagedPath, second.stagedPath);
    EXPECT_FALSE(view->state().ingredientsError.has_value());
    EXPECT_EQ(discarded, QStringList{first.stagedPath});

    // A cancelled or failing dialog changes nothing.
    picker->single.reset();
    await(view->handleIngredientsRequested());
    picker->fails = true;
    await(view->handleIngredientsRequested());
    // Three stagings have been asked for: the first cover, the one with too many pages and the
    // second cover. The cancelled and the failing dialog end before staging, so they leave the
    // count as it is.
    EXPECT_EQ(staged.size(), 3);
    EXPECT_EQ(view->state().stagedIngredients->stagedPath, second.stagedPath);

    // Choosing the instruction cover drops the custom one and saves "wrapped".
    view->handleCoverSelectionChanged(CoverSelection::instruction);
    EXPECT_EQ(discarded, (QStringList{first.stagedPath, second.stagedPath}));
    EXPECT_EQ(view->state().coverSelection(), CoverSelection::instruction);
    // The state changes within the call but the preference is saved in the background, so the
    // stored value has to be waited for.
    ASSERT_TRUE(spinUntil([&] { return h.pref(pref::kWrappedFilesOutput) == QLatin1String("wrapped"); }));
    view->handleCoverSelectionChanged(CoverSelection::none);
    ASSERT_TRUE(spinUntil([&] { return h.pref(pref::kWrappedFilesOutput) == QLatin1String("raw"); }));
    EXPECT_FALSE(view->state().wrapBakesInPdf);
}

TEST_F(WorkbenchTest, AFailedWrapSaveOnlyLogs) {
    auto d = dependencies();
    d.savePreference = [](QString, QString) -> QCoro::Task<void> {
        throw std::runtime_error("store is read-only");
        // This line is never reached, but its co_return makes the lambda a coroutine. Without it
        // the exception would leave the call directly instead of being delivered when the task is
        // awaited.
        co_return;
    };
    auto view = showView(std::move(d));
    await(view->handleWrapBakesInPdfChanged(false));
    // The choice stays in force for this view even though it could not be stored; a failed save
    // does not turn it back.
    EXPECT_FALSE(view->state().wrapBakesInPdf);
    EXPECT_EQ(view->state().coverSelection(), CoverSelection::none);
}

TEST_F(WorkbenchTest, AFailedStartUpStillLeavesLoadingAndStartsTheSweeper) {
    signIn();
    auto d = dependencies();
    // Only the key of the folder fails. The other preferences are read as empty, so whatever else
    // is missing afterwards would come from the start-up having stopped early.
    d.readPreference = [](QString key) -> QCoro::Task<QString> {
        if (key == QLatin1String(pref::kTresselDirectory)) {
            throw std::runtime_error("settings unreadable");
        }
        co_return QString();
    };
    auto view = showView(std::move(d));
    EXPECT_EQ(view->screenKey(), "workbench");
    EXPECT_FALSE(view->state().tresselDirectory.has_value());
    // The openers come from the signed-in address and not from the folder, so they are filled in
    // despite the failure.
    EXPECT_EQ(view->state().grantAccessText, "*@corp.example");
    EXPECT_EQ(view->state().permissionEntries.size(), 1);
    ASSERT_NE(view->cleanupService(), nullptr);
    EXPECT_TRUE(view->cleanupService()->isRunning());
}

}  // namespace
}  // namespace tressel::test

