// The bakes of the workbench on the local server: the guards before a
// duzi, the progress card, the receipts of one file and of a batch, the
// error cards, the shortcut saved with a duzi and the reset afterwards.
#include "flows_fixture.h"

#include "api/tressel_api_client.h"
#include "sealing/sealing_tasks.h"
#include "support/pptx_builder.h"
#include "workbench/duzi_driver.h"

#include <QDir>
#include <QLineEdit>
#include <QFileInfo>
#include <QTest>

namespace tressel::test {
namespace duzi_driver_tests {
namespace {

using namespace std::chrono_literals;

const PermissionEntry kBob = PermissionEntry::email("bob@corp.example");

class DuziDriverTest : public FlowsTest {};

// The overlay surfaces laid over a window while it is watched.
class SurfaceCount : public QObject {
public:
    // The filter sits on the window, so it sees only surfaces that become direct children of that
    // window after this object was made. Qt removes the filter when the object is destroyed.
    explicit SurfaceCount(QWidget* window) { window->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override {
        // ChildAdded would come too early: the child is then still under construction, and the
        // cast to OverlaySurface would fail. By the time it is polished its full type is known.
        if (event->type() == QEvent::ChildPolished) {
            auto* surface = qobject_cast<OverlaySurface*>(static_cast<QChildEvent*>(event)->child());
            // A surface that was deleted leaves a null pointer in the list. It still counts, and a
            // new surface that happens to get the same address is not taken for the old one.
            if (surface && !seen.contains(surface)) {
                seen << surface;
            }
        }
        // Returning false lets the window handle the event as usual; the filter only watches.
        return false;
    }
    qsizetype count() const { return seen.size(); }
    QList<QPointer<OverlaySurface>> seen;
};

TEST_F(DuziDriverTest, OneFileIsBakedUnderTheCardAndTheReceiptShowsWhatRan) {
    signIn();
    auto view = showFlows();
    const QString input = writeFile("report.txt", "quarterly numbers");
    view->handleFileSelected(input);
    // Three blanks stand for a name the user cleared. The title registered with the server must
    // then fall back to the name of the file.
    view->handleFileTitleChanged("   ");
    view->handlePermissionsChanged({kBob});
    view->handleTtlChanged("604800");
    view->actions().onDuziPressed();

    ProgressOverlay* progress = progressCard(view.get());
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(textOf(progress, "progress_title"), "Baking file");
    EXPECT_EQ(textOf(progress, "progress_message"),
              "Tressel is encrypting this file locally and registering its openers.");
    saveScreen(view.get(), "workbench_baking_progress");

    AlertOverlay* receipt = card(view.get());
    ASSERT_NE(receipt, nullptr);
    const AlertOverlayContent& c = receipt->content();
    EXPECT_EQ(c.kind, AlertOverlayContent::Kind::duziReceipt);
    EXPECT_EQ(c.title, "Baked");
    EXPECT_EQ(c.message, "Saved to your Baked folder. Only the allowed openers can open the protected contents.");
    // A receipt for one file names the input and the output but no folder; for a batch it is the
    // other way round.
    EXPECT_EQ(c.originalFile, std::optional<QString>(input));
    ASSERT_TRUE(c.bakedFile);
    EXPECT_FALSE(c.bakedDirectory);
    EXPECT_EQ(QFileInfo(*c.bakedFile).absolutePath(), QDir(workingFolder).filePath("baked"));
    EXPECT_EQ(c.openers, QStringList{"bob@corp.example"});
    // 604800 seconds are 7 times 86400, so the receipt speaks of one week.
    EXPECT_EQ(c.expiry, std::optional<QString>("In 1 week"));
    EXPECT_EQ(c.availableFrom, std::optional<QString>("Right away"));
    // A blank display name bakes under the file's own name.
    const QVariantMap row = documentRow(sha256sum(*c.bakedFile));
    EXPECT_EQ(row.value("file_title").toString(), "report.txt");
    saveScreen(view.get(), "workbench_baked_receipt");

    // The form is reset; the expiry stays.
    const MainViewState& s = view->state();
    EXPECT_TRUE(s.selectedFiles.isEmpty());
    // Resetting does not leave the openers empty: Bob is replaced by the entry for everyone in the
    // domain of the signed-in user.
    EXPECT_EQ(s.permissionEntries, QList<PermissionEntry>{PermissionEntry::email("*@corp.example")});
    EXPECT_EQ(s.ttl, "604800");
    dismissCards(view.get());
    EXPECT_FALSE(cardShown(view.get()));
}

TEST_F(DuziDriverTest, BatchReceiptCountsTheFilesBakedAndNamesTheLastOutputsFolder) {
    signIn();
    auto view = showFlows();
    const QString a = writeFile("a.txt", "a");
    const QString c = writeFile("c.txt", "c");
    // A file gone after it was chosen passes the selection but its size cannot be read.
    const QString folder = file("gone-b.txt");
    const QString missing = file("gone.txt");
    struct Case {
        const char* name;
        QStringList files;
        QString title;
        QString message;
        std::optional<QString> warning;
        // One surface carries the whole batch, the receipt included.
        qsizetype surfaces = 1;
    };
    const QString all = "All files were saved to your Baked folder with their configured opener rules.";
    const QString some = "The baked files were saved to your Baked folder with their configured opener rules.";
    const std::vector<Case> cases = {
        {"all baked", {a, writeFile("b2.txt", "b"), c}, "3 files baked", all, std::nullopt},
        {"the middle one failed", {a, folder, c}, "2 of 3 files baked", some,
         QString("Warning: 1 file(s) failed to duzi.")},
        {"the last one failed", {a, c, missing}, "2 of 3 files baked", some,
         QString("Warning: 1 file(s) failed to duzi.")},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        bars.clear();
        // Made anew before each press, so it counts the surfaces of this case alone.
        SurfaceCount surfaces(view->window());
        view->handleMultipleFilesSelected(k.files);
        view->handlePermissionsChanged({kBob});
        view->actions().onDuziPressed();
        // The form is cleared at the end of the batch. Waiting for that first makes sure the card
        // read next is the receipt and not one from an earlier file.
        ASSERT_TRUE(spinUntil([&] { return view->state().selectedFiles.isEmpty(); }));
        AlertOverlay* receipt = card(view.get());
        ASSERT_NE(receipt, nullptr);
        // One card only: the middle files closed their progress cards silently.
        int shown = 0;
        // findChildren also returns cards that are hidden but not yet deleted, so only the visible
        // ones are counted.
        for (AlertOverlay* o : view->window()->findChildren<AlertOverlay*>()) {
            shown += o->isVisible() ? 1 : 0;
        }
        EXPECT_EQ(shown, 1);
        EXPECT_EQ(surfaces.count(), k.surfaces);
        EXPECT_EQ(receipt->content().title, k.title);
        EXPECT_EQ(receipt->content().message, k.message);
        EXPECT_FALSE(receipt->content().originalFile);
        EXPECT_FALSE(receipt->content().bakedFile);
        EXPECT_EQ(receipt->content().bakedDirectory, std::optional<QString>(QDir(workingFolder).filePath("baked")));
        EXPECT_EQ(receipt->content().openers, QStringList{"bob@corp.example"});
        QStringList texts;
        for (const TimedBar& bar : bars) {
            texts << bar.text;
        }
        QStringList expected;
        // Each file announces itself, the failing one included, and the warning comes after all of
        // them. With the middle file missing that makes three bars for the files and one for the
        // warning.
        for (int j = 0; j < k.files.size(); ++j) {
            expected << QStringLiteral("Baking file %1 of 3: %2").arg(j + 1).arg(QFileInfo(k.files[j]).fileName());
        }
        if (k.warning) {
            expected << *k.warning;
        }
        EXPECT_EQ(texts, expected);
        EXPECT_EQ(bars.front().duration, 2000ms);
        if (k.warning) {
            EXPECT_EQ(bars.back().background, palette::warning);
            EXPECT_TRUE(bars.back().withOk);
        }
        if (std::string(k.name) == "the middle one failed") {
            saveScreen(view.get(), "workbench_batch_receipt");
        }
        // The card has to go before the next case, which again expects exactly one visible card.
        dismissCards(view.get());
    }
}

TEST_F(DuziDriverTest, AMiddleFilesErrorCardIsReadBeforeTheNextFileStarts) {
    signIn();
    MainView::Dependencies d = flowDependencies();
    // Stands in for the worker's entry point. A request whose input ends in "broken.txt" is
    // answered with an error and the final "done" mark; the others run through the real entry
    // point, so only the second file fails.
    d.duzi.service.wholeFileEntry = [](WorkerMessage request, WorkerPort port, const QString& key) {
        if (QString::fromStdString(request["input"].get<std::string>()).endsWith("broken.txt")) {
            port.send({{"error", "disk full"}, {"done", true}});
            return;
        }
        isolateDuziStreamWithProgress(std::move(request), std::move(port), key);
    };
    auto view = showView(std::move(d));
    await(view->handleWrapBakesInPdfChanged(false));
    SurfaceCount surfaces(view->window());
    const QStringList files = {writeFile("a.txt", "a"), writeFile("broken.txt", "b"), writeFile("c.txt", "c")};
    view->handleMultipleFilesSelected(files);
    view->handlePermissionsChanged({kBob});
    view->actions().onDuziPressed();

    // The first file's card carried on to the second, which shows its error.
    AlertOverlay* error = card(view.get());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->content().kind, AlertOverlayContent::Kind::error);
    // The worker sends just "disk full"; the texts in front of it are added on the way to the
    // card.
    EXPECT_EQ(error->content().message, "Failed to duzi file: Encryption failed in isolate: disk full");
    EXPECT_EQ(surfaces.count(), 1);
    // Gives the third file ample chance to start by mistake. The count of two bars afterwards
    // shows that the batch is held until the card has been read.
    for (int i = 0; i < 20; ++i) {
        QApplication::processEvents();
    }
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(bars.size(), 2u);
    EXPECT_FALSE(view->state().selectedFiles.isEmpty());

    // Once read, the last file runs under a new surface that ends with the receipt.
    error->dismiss();
    ASSERT_TRUE(spinUntil([&] { return view->state().selectedFiles.isEmpty(); }));
    AlertOverlay* receipt = card(view.get());
    ASSERT_NE(receipt, nullptr);
    EXPECT_EQ(receipt->content().title, "2 of 3 files baked");
    // The first surface served a.txt and ended with the error of broken.txt; the second serves
    // c.txt and the receipt.
    EXPECT_EQ(surfaces.count(), 2);
    // Three announcements and one warning. This is an ASSERT because the next lines index into the
    // list.
    ASSERT_EQ(bars.size(), 4u);
    EXPECT_EQ(bars[2].text, "Baking file 3 of 3: c.txt");
    EXPECT_EQ(bars[3].text, "Warning: 1 file(s) failed to duzi.");
    dismissCards(view.get());
    EXPECT_FALSE(cardShown(view.get()));
}

TEST_F(DuziDriverTest, FailuresShowTheirCardsAndResetTheForm) {
    signIn();
    auto view = showFlows();
    struct Case {
        const char* name;
        QString file;
        QString ttl;
        bool customCover;
        QString title;
        QString textStart;
    };
    const std::vector<Case> cases = {
        {"a file whose size cannot be read", file("missing.txt"), "2592000", false, "Error",
         "Failed to duzi file: Unable to read file: No such file or directory"},
        {"the service refuses", writeFile("x.txt", "x"), "soon", false, "Error", "Failed to duzi file: "},
        {"an expiry out of range", writeFile("z.txt", "z"), "9223372036854775807", false, "Error",
         "Failed to duzi file: The expiry of 9223372036854775807 seconds is out of range: at most 100 years"},
        {"the custom cover fails", writeFile("y.txt", "y"), "2592000", true, "Cover page failed", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        view->handleFileSelected(k.file);
        // The expiry survives the reset of the form, so each case has to set its own or it would
        // inherit the one before.
        view->handleTtlChanged(k.ttl);
        if (k.customCover) {
            stageMissingCover(view.get());
            ASSERT_TRUE(view->state().stagedIngredients);
        }
        view->actions().onDuziPressed();
        AlertOverlay* shown = card(view.get());
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->content().kind, AlertOverlayContent::Kind::error);
        EXPECT_EQ(shown->content().title, k.title);
        EXPECT_TRUE(shown->content().message.startsWith(k.textStart)) << shown->content().message.toStdString();
        // The raw prefix of an exception's text must not reach the user.
        EXPECT_FALSE(shown->content().message.contains("Exception: "));
        EXPECT_FALSE(shown->content().message.isEmpty());
        // The form is cleared while the card is still open, since the card is dismissed only
        // further down.
        ASSERT_TRUE(spinUntil([&] { return view->state().selectedFiles.isEmpty(); }));
        // The distance from the first element is the index of the case, so the pictures are
        // numbered 0 to 3. This needs the loop to bind by reference, as a copy would have an
        // unrelated address.
        saveScreen(view.get(), QStringLiteral("workbench_duzi_error_%1").arg(&k - &cases[0]));
        dismissCards(view.get());
    }
}

// An engine's refusal reads on the card in the one form people are shown a
// refusal in: its message, ":" and a bullet line per detail.
TEST_F(DuziDriverTest, AnEnginesRefusalShowsItsDetailsAsBullets) {
    signIn();
    auto view = showFlows();
    BakingRun run;
    run.file = writeFile("deck.pptx", PptxBuilder::withSlides({"One"}).build());
    run.grantAccessText = "bob@corp.example";
    run.ttl = "3600";
    // The deck has a single slide, so "Slide 9" cannot be found and the engine refuses before it
    // writes any output.
    run.selectedFields = {"Slide 9"};
    run.fieldPermissions = {{"Slide 9", "bob@corp.example"}};
    run.name = "Deck";
    run.permissionEntries = QList<PermissionEntry>{kBob};
    // Calls the driver directly with a prepared run instead of going through the form. A refused
    // run gives false, and the await ends while the card is still open.
    EXPECT_FALSE(await(view->duziDriver()->startBaking(run)));
    AlertOverlay* shown = card(view.get());
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->content().kind, AlertOverlayContent::Kind::error);
    EXPECT_EQ(shown->content().message.toStdString(),
              "Failed to duzi file: Selected slide not found in presentation: Slide 9 \u2014 layered duzi aborted; "
              "no output written:\n\u2022 Slide 9");
    dismissCards(view.get());
}

TEST_F(DuziDriverTest, CoverAndSizeGuardsStopOrAskBeforeAnyKeyIsMade) {
    signIn();
    auto view = showFlows();
    const auto stageCover = [&] { stageMissingCover(view.get()); };
    // The number of key requests the server has seen shows whether a bake got under way; the
    // guards must stop it before the first one.
    const auto keysMade = [&] { return h.server.countRequests("POST /api/v1/generate_keys"); };

    // A custom cover with two files: a bar, nothing baked, nothing changed.
    view->handleMultipleFilesSelected({writeFile("one.txt", "1"), writeFile("two.txt", "2")});
    stageCover();
    ASSERT_EQ(view->state().selectedFiles.size(), 2);
    ASSERT_TRUE(view->state().stagedIngredients);
    view->actions().onDuziPressed();
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(bars[0].text, "Custom covers are added one file at a time. Select a single file to use one.");
    EXPECT_EQ(bars[0].background, palette::warning);
    EXPECT_EQ(bars[0].duration, 4000ms);
    EXPECT_EQ(view->state().selectedFiles.size(), 2);

    // A cover on a file over 50 MB: refused in a card a click outside closes.
    view->clearSelectedFiles();
    // One byte above the limit. The same limit without that byte passes further down, which fixes
    // the boundary: the limit itself is still allowed.
    view->handleFileSelected(sparseFile("big.bin", kCustomCoverSizeLimit + 1));
    stageCover();
    view->actions().onDuziPressed();
    AlertOverlay* tooLarge = card(view.get());
    ASSERT_NE(tooLarge, nullptr);
    EXPECT_EQ(tooLarge->content().title, "File too large for a cover");
    EXPECT_EQ(tooLarge->content().message,
              "This file is over 50 MB, so it can't take a cover page. Remove the custom cover to duzi it as a raw "
              ".vovi.");
    saveScreen(view.get(), "workbench_cover_too_large");
    // A point near the corner lies outside the card, so this stands for a click beside it.
    QTest::mouseClick(tooLarge, Qt::LeftButton, {}, QPoint(3, 3));
    ASSERT_TRUE(spinUntil([&] { return !cardShown(view.get()); }));
    // The refusal keeps the file and the cover, so the user can take off the cover and try again.
    EXPECT_EQ(view->state().selectedFiles.size(), 1);
    EXPECT_TRUE(view->state().stagedIngredients);
    EXPECT_EQ(keysMade(), 0);

    // Over 400 MB: the question, which a click outside does not close.
    view->clearSelectedFiles();
    view->handleFileSelected(sparseFile("huge.bin", kLargeFileThreshold + 1));
    view->actions().onDuziPressed();
    BarrierDialog* question = dialog(view.get());
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->titleLabel()->text(), "Large File Warning");
    EXPECT_EQ(textOf(question, "large_file_text"), largeFileWarningText(kLargeFileThreshold + 1));
    EXPECT_TRUE(textOf(question, "large_file_text").startsWith("You are about to duzi a large file! Your file is 400 MiB\n\n"));
    saveScreen(view.get(), "workbench_large_file_warning");
    QTest::mouseClick(question, Qt::LeftButton, {}, QPoint(3, 3));
    // The same click beside the dialog leaves this question open: it needs an answer from one of
    // its buttons.
    EXPECT_EQ(BarrierDialog::topmost(view.get()), question);
    question->findChild<QPushButton*>("large_file_cancel_button")->click();
    // Declining clears the selection, unlike the refused cover above, which keeps it.
    ASSERT_TRUE(spinUntil([&] { return view->state().selectedFiles.isEmpty(); }));
    EXPECT_EQ(keysMade(), 0);
    EXPECT_FALSE(cardShown(view.get()));
    // A declined file is a cancel, not a failure.
    EXPECT_EQ(bars.size(), 1u);

    // Exactly at both limits: no question, no refusal; the duzi runs (and
    // the fake staged cover then fails in the cover step).
    view->handleFileSelected(sparseFile("edge.bin", kCustomCoverSizeLimit));
    stageCover();
    view->actions().onDuziPressed();
    AlertOverlay* coverFailed = card(view.get());
    ASSERT_NE(coverFailed, nullptr);
    EXPECT_EQ(coverFailed->content().title, "Cover page failed");
    // The one request belongs to this file. Keys are made before the cover step, so they exist
    // even though the cover then fails.
    EXPECT_EQ(keysMade(), 1);
    dismissCards(view.get());

    view->handleFileSelected(sparseFile("edge400.bin", kLargeFileThreshold));
    view->actions().onDuziPressed();
    ASSERT_NE(progressCard(view.get()), nullptr);
    // At the threshold itself there is no question; the run goes straight to its progress card.
    EXPECT_EQ(BarrierDialog::topmost(view.get()), nullptr);
    // Sealing 400 MB takes seconds, more on a busy machine.
    AlertOverlay* baked = card(view.get(), 120000);
    ASSERT_NE(baked, nullptr);
    EXPECT_EQ(baked->content().title, "Baked");
    // Frees the roughly 400 MB of the output right away instead of leaving it for the rest of the
    // test.
    QFile::remove(*baked->content().bakedFile);
    dismissCards(view.get());
}

TEST_F(DuziDriverTest, SaveAsShortcutAsksForANameAndSavesOneShortcutAfterTheDuzi) {
    signIn();
    auto view = showFlows();
    const QString input = writeFile("plan.txt", "plan");
    const auto shortcutsSaved = [&] { return h.server.countRequests("POST /api/v1/shortcuts"); };
    const auto keysMade = [&] { return h.server.countRequests("POST /api/v1/generate_keys"); };

    // Cancel and a click outside: no duzi, nothing changed.
    for (const bool outside : {false, true}) {
        view->handleFileSelected(input);
        view->handlePermissionsChanged({kBob});
        view->handleSaveAsShortcutChanged(true);
        view->actions().onDuziPressed();
        BarrierDialog* asked = dialog(view.get());
        ASSERT_NE(asked, nullptr);
        EXPECT_EQ(asked->objectName(), "shortcut_name_dialog");
        if (outside) {
            QTest::mouseClick(asked, Qt::LeftButton, {}, QPoint(3, 3));
        } else {
            asked->findChild<QPushButton*>("shortcut_cancel_button")->click();
        }
        ASSERT_TRUE(spinUntil([&] { return BarrierDialog::topmost(view.get()) == nullptr; }));
        // A bake that started by mistake would need the event loop to reach the server, so a few
        // rounds are run before the requests are counted.
        for (int i = 0; i < 4; ++i) {
            QApplication::processEvents();
        }
        EXPECT_EQ(keysMade(), 0);
        // Cancelling keeps the file and the ticked option, so the user can press again without
        // filling in the form anew.
        EXPECT_EQ(view->state().selectedFiles, QStringList{input});
        EXPECT_TRUE(view->state().saveAsShortcut);
    }

    // A name: a batch of two bakes, and one shortcut is saved.
    view->handleMultipleFilesSelected({input, writeFile("plan2.txt", "plan 2")});
    view->handlePermissionsChanged({kBob});
    view->handleSaveAsShortcutChanged(true);
    view->actions().onDuziPressed();
    BarrierDialog* asked = dialog(view.get());
    ASSERT_NE(asked, nullptr);
    // The blanks around the name are typed on purpose; the stored shortcut must have them trimmed.
    QTest::keyClicks(asked->findChild<QLineEdit*>("shortcut_name_input"), "  Finance team ");
    asked->findChild<QPushButton*>("shortcut_save_button")->click();
    AlertOverlay* receipt = card(view.get());
    ASSERT_NE(receipt, nullptr);
    EXPECT_EQ(receipt->content().title, "2 files baked");
    // Keys are made once for each file, while the shortcut is saved once for the whole batch.
    EXPECT_EQ(keysMade(), 2);
    EXPECT_EQ(shortcutsSaved(), 1);
    // Reads the shortcut back from the server, which checks what was stored and not merely what
    // the view believes.
    const QList<Shortcut> shortcuts = await(h.service->apiClient().getShortcuts({}));
    ASSERT_EQ(shortcuts.size(), 1);
    EXPECT_EQ(shortcuts[0].shortcutName, "Finance team");
    EXPECT_EQ(shortcuts[0].permissionsJson, QList<PermissionEntry>{kBob});
    // The view's own list may be refreshed after the receipt has appeared, so it is waited for and
    // not read at once.
    ASSERT_TRUE(spinUntil([&] { return view->state().shortcuts.size() == 1; }));
    // The option and its name are used up by the save; otherwise the next bake would save a
    // shortcut again.
    EXPECT_FALSE(view->state().saveAsShortcut);
    EXPECT_FALSE(view->state().shortcutName);
    dismissCards(view.get());

    // No opener at all: no name is asked for and nothing is saved.
    view->handleFileSelected(input);
    // With an empty list there is nothing a shortcut could hold, so the ticked option is passed
    // over and the bake starts without the dialog.
    view->handlePermissionsChanged({});
    view->handleSaveAsShortcutChanged(true);
    view->actions().onDuziPressed();
    AlertOverlay* alone = card(view.get());
    ASSERT_NE(alone, nullptr);
    EXPECT_EQ(alone->content().title, "Baked");
    // Without any "+" rule or opener text, the receipt lists the owner.
    EXPECT_EQ(alone->content().openers, QStringList{"ann@corp.example"});
    // Still the one shortcut of the batch: this bake added none.
    EXPECT_EQ(shortcutsSaved(), 1);
    dismissCards(view.get());
}

}  // namespace
}  // namespace duzi_driver_tests
}  // namespace tressel::test
