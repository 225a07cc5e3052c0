// Opening a sealed file from the workbench on the local server: the wait
// and the lookup, the open-time dialogs, the hand-off to the desktop, the
// refusal and error cards, runs that a newer selection overtakes, and the
// whole road from one account's duzi to another's opened copy.
#include "flows_fixture.h"

#include "foundation/desktop_launcher.h"
#include "pdf/wrapper_pdf.h"
#include "services/decrypt_service.h"
#include "shell/real_file_picker.h"
#include "support/launcher_stub.h"
#include "workbench/duzi_driver.h"
#include "workbench/file_select_view.h"
#include "workbench/open_flow.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPushButton>
#include <QTest>

namespace tressel::test {
namespace open_flow_tests {
namespace {

using namespace std::chrono_literals;

// Built without a direction, which makes it an allow rule. The bakes in this suite seal for bob,
// so he is the recipient, while alice is the owner and carol has no rule at all.
const PermissionEntry kBob = PermissionEntry::email("bob@corp.example");

// The helpers drive one MainView the way a user does and share the fixture's server, working
// folder and test clock. A view outlives account switches, so a test can seal as one account and
// open as another in the same window.
class OpenFlowTest : public FlowsTest {
protected:
    // Bakes `input` for `entries` through the workbench and gives the output.
    QString bake(MainView* view, const QString& input, const QList<PermissionEntry>& entries) {
        // The file is chosen first, then its permissions, then the bake is pressed. Nothing here
        // waits for the bake itself: the helper relies on card() to come back with the receipt.
        view->handleFileSelected(input);
        view->handlePermissionsChanged(entries);
        view->actions().onDuziPressed();
        AlertOverlay* receipt = card(view);
        // EXPECT is used because an ASSERT needs a function returning void. Without a receipt the
        // helper gives an empty path, and a caller that goes on with it fails at its own checks.
        EXPECT_NE(receipt, nullptr);
        const QString out = receipt ? receipt->content().bakedFile.value_or(QString()) : QString();
        // The path is copied out before this, since the receipt must not be used after its card is
        // dismissed. A receipt left standing could also be taken for the card of the next step.
        dismissCards(view);
        return out;
    }
    void switchAccount(const QString& email) {
        // The logout is awaited before the next sign-in starts, so the two sessions do not
        // overlap.
        await(h.service->logout());
        signIn(email);
    }
    // Hands the sealed file to the workbench and lets the wait pass.
    void open(MainView* view, const QString& sealed) {
        // Selecting the file only starts the wait. The clock stands still until the test moves it,
        // so without the advance no lookup would begin and a following card() would have nothing
        // to find. The helper does not wait for the open to end, which lets a test send a second
        // file into a running one.
        view->handleVoviFileSelected(sealed);
        h.clock->advance(100ms);
    }
    // The count covers the server's whole run, so a test takes a baseline first and compares the
    // difference.
    int keyRequests() { return h.server.countRequests("POST /api/v1/get_keys"); }
    QStringList openedFiles() {
        // Gives bare file names, not paths, and leaves hidden files out. A folder that does not
        // exist yet gives an empty list, so "nothing was opened" holds in that case too.
        return QDir(QDir(workingFolder).filePath("opened")).entryList(QDir::Files);
    }
};

// Three accounts meet one sealed file: alice seals it for bob, bob opens it and gets the original
// bytes, carol is refused. The file's opened copy is then aged on the test clock until the sweeper
// takes it.
TEST_F(OpenFlowTest, FromOneAccountsDuziToAnothersOpenedCopyAndItsSweep) {
    RecordedViewer viewer;
    signIn("alice@corp.example");
    auto view = showFlows();
    const QByteArray plain = "name,email\nann,ann@x.org\n";
    const QString csv = writeFile("people.csv", plain);
    // The selection enters through the body here to show that it reaches the workbench state;
    // bake() then selects the same file again through the view.
    view->body()->handleSelectedFiles({csv});
    ASSERT_EQ(view->state().selectedFiles, QStringList{csv});
    const QString sealed = bake(view.get(), csv, {kBob});
    ASSERT_FALSE(sealed.isEmpty());
    await(view->body()->loadRecentFiles());
    ASSERT_FALSE(view->body()->recentFiles().isEmpty());
    EXPECT_EQ(view->body()->recentFiles().first().path, sealed);
    // The server's row is found by the SHA-256 of the sealed file, so this shows that the file on
    // disk is the one that was registered.
    EXPECT_EQ(documentRow(sha256sum(sealed)).value("checksum").toString(), sha256sum(sealed));

    switchAccount("bob@corp.example");
    // Taken after the account switch, so the difference counts only what bob's open asks for.
    const int before = keyRequests();
    // The file is dropped instead of going through open(), because open() would advance the clock
    // at once and the state during the wait could not be seen.
    await(view->body()->handleDroppedFiles({sealed}));
    ASSERT_TRUE(view->state().openingVovi);
    // Ten passes of the event loop give a request that was queued too early the chance to go out.
    // Without them the count below would hold even if the wait were ignored.
    for (int i = 0; i < 10; ++i) {
        QApplication::processEvents();
    }
    // Nothing is asked before the wait has passed on the workbench's clock.
    EXPECT_EQ(keyRequests(), before);
    // The wait ends here. The progress card is read before card() is asked for the receipt,
    // because the progress belongs to the running open and the receipt to its end.
    h.clock->advance(100ms);
    ProgressOverlay* progress = progressCard(view.get());
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(textOf(progress, "progress_title"), "Opening " + QFileInfo(sealed).fileName());
    EXPECT_EQ(textOf(progress, "progress_message"), "Tressel is checking access before decrypting this Vovi locally.");
    AlertOverlay* receipt = card(view.get());
    ASSERT_NE(receipt, nullptr);
    ASSERT_EQ(receipt->content().kind, AlertOverlayContent::Kind::openReceipt);
    const QString opened = receipt->content().openedPath;
    EXPECT_EQ(QFileInfo(opened).absolutePath(), QDir(workingFolder).filePath("opened"));
    EXPECT_EQ(receipt->content().message, QFileInfo(opened).fileName() + " was handed to your default viewer.");
    EXPECT_EQ(receipt->content().viewerOpened, std::optional<bool>(true));
    // Comparing the whole list checks two things at once: there was exactly one hand-off, and it
    // was the opened copy as a local file URL, not the sealed file.
    EXPECT_EQ(viewer.urls, QList<QUrl>{QUrl::fromLocalFile(opened)});
    EXPECT_EQ(readAll(opened), plain);
    EXPECT_EQ(keyRequests(), before + 2);  // the lookup, then the open
    EXPECT_TRUE(view->state().selectedFiles.isEmpty());
    EXPECT_FALSE(view->state().openingVovi);
    saveScreen(view.get(), "workbench_opened_receipt");
    dismissCards(view.get());

    // Carol is named by no rule of this file, so the same sealed path that opened for bob must end
    // in a denied card, which keeps the path of the refused file.
    switchAccount("carol@corp.example");
    open(view.get(), sealed);
    AlertOverlay* denied = card(view.get());
    ASSERT_NE(denied, nullptr);
    EXPECT_EQ(denied->content().kind, AlertOverlayContent::Kind::denied);
    EXPECT_EQ(denied->content().title, "No key for this Vovi");
    EXPECT_EQ(denied->content().message, "This document was not shared with you");
    EXPECT_EQ(denied->content().path, std::optional<QString>(sealed));
    // The one URL is still bob's, so the refused open handed nothing to the desktop.
    EXPECT_EQ(viewer.urls.size(), 1);
    saveScreen(view.get(), "workbench_open_denied");
    dismissCards(view.get());

    // The sweeper removes the opened copy once it is old enough.
    ASSERT_TRUE(QFile::exists(opened));
    // At the first sweep the copy has aged about 60 seconds and must stay; the next advance brings
    // it to about 150 seconds and it must go. The sweeper's age limit therefore has to lie between
    // the two. Each sweep is awaited, so the file check sees its result.
    h.clock->advanceSeconds(60);
    await(view->cleanupService()->cleanupOldFiles());
    EXPECT_TRUE(QFile::exists(opened));
    h.clock->advanceSeconds(90);
    await(view->cleanupService()->cleanupOldFiles());
    EXPECT_FALSE(QFile::exists(opened));
}

// The owner of a file with restricted columns is asked whose view to open. The test cancels once,
// then opens bob's view as the owner, and last compares it with what bob gets when he opens the
// file himself.
TEST_F(OpenFlowTest, TheOwnerChoosesWhoseViewOfALayeredFileOpens) {
    RecordedViewer viewer;
    signIn("alice@corp.example");
    auto view = showFlows();
    const QString csv = writeFile("staff.csv", "name,email\nann,ann@x.org\n");
    BakingRun run;
    run.file = csv;
    run.grantAccessText = "bob@corp.example";
    run.ttl = "3600";
    run.selectedFields = {"email"};
    run.fieldPermissions = {{"email", "alice@corp.example"}};
    run.name = "Staff";
    run.permissionEntries = QList<PermissionEntry>{kBob};
    EXPECT_TRUE(await(view->duziDriver()->startBaking(run)));
    AlertOverlay* receipt = card(view.get());
    ASSERT_NE(receipt, nullptr);
    // Field openers first, then the opener text, each once.
    EXPECT_EQ(receipt->content().openers, (QStringList{"bob@corp.example", "alice@corp.example"}));
    const QString sealed = receipt->content().bakedFile.value_or(QString());
    dismissCards(view.get());

    // Cancelled: nothing is opened and the workbench is empty again.
    open(view.get(), sealed);
    // The dialog comes before anything is opened, so dialog() is asked here and not card().
    BarrierDialog* chooser = dialog(view.get());
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(chooser->objectName(), "user_view_selector_dialog");
    EXPECT_NE(chooser->findChild<QPushButton*>("view_choice_bob@corp.example"), nullptr);
    EXPECT_EQ(chooser->findChild<QLabel*>("view_notice_text"), nullptr);  // the server has nothing to tell
    saveScreen(view.get(), "workbench_open_view_choice");
    chooser->findChild<QPushButton*>("view_cancel_button")->click();
    // The emptied selection is the sign that the cancel was taken in. The extra passes after it
    // give a late card or copy time to appear before the test states that there is none.
    ASSERT_TRUE(spinUntil([&] { return view->state().selectedFiles.isEmpty(); }));
    for (int i = 0; i < 10; ++i) {
        QApplication::processEvents();
    }
    EXPECT_FALSE(cardShown(view.get()));
    EXPECT_TRUE(openedFiles().isEmpty());

    // As bob: the open service gets his address and gives his view.
    open(view.get(), sealed);
    chooser = dialog(view.get());
    ASSERT_NE(chooser, nullptr);
    // Opening a view takes two steps: the first click picks the recipient and the second one
    // confirms. Picking alone does not start the open.
    chooser->findChild<QPushButton*>("view_choice_bob@corp.example")->click();
    chooser->findChild<QPushButton*>("open_this_view_button")->click();
    AlertOverlay* asBob = card(view.get());
    ASSERT_NE(asBob, nullptr);
    ASSERT_EQ(asBob->content().kind, AlertOverlayContent::Kind::openReceipt);
    const QString preview = asBob->content().openedPath;
    // The copy's name carries a suffix derived from the chosen address, which marks it as bob's
    // view of the file.
    EXPECT_TRUE(QFileInfo(preview).fileName().contains(DecryptService::previewSuffix(QString("bob@corp.example"))))
        << preview.toStdString();
    // The header and the name column are unchanged. The withheld cell keeps its place as a quoted
    // marker, so the table still has two columns in each row.
    EXPECT_EQ(readAll(preview), "name,email\nann,\"[REDACTED]\"\n");
    dismissCards(view.get());

    // Bob opens it himself: no dialog, his granted column and nothing more.
    switchAccount("bob@corp.example");
    open(view.get(), sealed);
    AlertOverlay* bobs = card(view.get());
    ASSERT_NE(bobs, nullptr);
    ASSERT_EQ(bobs->content().kind, AlertOverlayContent::Kind::openReceipt);
    // The expected bytes are the same as in the owner's preview above, which shows that the
    // preview is what the recipient really gets.
    EXPECT_EQ(readAll(bobs->content().openedPath), "name,email\nann,\"[REDACTED]\"\n");
    dismissCards(view.get());
}

// A cover PDF has two checksums, its own and that of the sealed file inside it. The server knows
// the inner one, so a lookup under the PDF's own checksum would find no document.
TEST_F(OpenFlowTest, ACoverPdfIsLookedUpUnderItsSealedFileAndOpensWithoutANotice) {
    RecordedViewer viewer;
    signIn("alice@corp.example");
    auto view = showFlows();
    // The setting has to be in force before the bake, as it decides whether the output is a plain
    // sealed file or a cover ending in .vovi.pdf.
    await(view->handleWrapBakesInPdfChanged(true));
    const QString cover = bake(view.get(), writeFile("memo.txt", "memo"), {kBob});
    ASSERT_TRUE(cover.endsWith(".vovi.pdf")) << cover.toStdString();
    const QString embedded = await(calculatePreviewMetadataChecksum(cover));
    EXPECT_NE(embedded, sha256sum(cover));
    // The checksum computed from the path and the one read from the PDF's bytes must agree, and it
    // must differ from the hash of the whole PDF.
    EXPECT_EQ(WrapperPdf::embeddedVoviChecksumFromBytes(readAll(cover)), std::optional<QString>(embedded));
    EXPECT_FALSE(documentRow(embedded).isEmpty());
    // A PDF without a sealed file, and any other file, under their own checksums.
    for (const QString& other : {writeFile("plain.pdf", "%PDF-1.4\n%%EOF\n"), writeFile("x.vovi", "not sealed")}) {
        EXPECT_EQ(await(calculatePreviewMetadataChecksum(other)), sha256sum(other));
    }

    // The server has nothing to tell about a whole file opened in full, so
    // neither its owner nor a recipient meets a notice before the copy.
    for (const QString& account : {QString("alice@corp.example"), QString("bob@corp.example")}) {
        // Alice is still signed in from the bake, so the account is switched for the second round
        // only.
        if (account != "alice@corp.example") {
            switchAccount(account);
        }
        open(view.get(), cover);
        AlertOverlay* receipt = card(view.get());
        ASSERT_NE(receipt, nullptr) << account.toStdString();
        // Checked after the receipt has arrived: a notice would have to be answered before the
        // copy is opened, so by now it would be standing over the view.
        EXPECT_EQ(BarrierDialog::topmost(view.get()), nullptr) << account.toStdString();
        EXPECT_EQ(receipt->content().kind, AlertOverlayContent::Kind::openReceipt);
        EXPECT_EQ(readAll(receipt->content().openedPath), "memo");
        dismissCards(view.get());
    }
}

// One view goes through four opens that end differently: overtaken by a newer file, taken by no
// viewer, not handed over because of the type, and failed because the server is gone. The viewer's
// URL count is carried through the first three.
TEST_F(OpenFlowTest, ANewerFileOvertakesARunningOpenAndHandOffsFollowTheDesktop) {
    RecordedViewer viewer;
    signIn("alice@corp.example");
    auto view = showFlows();
    // The three files are sealed while alice is signed in, since the opens below run as bob, who
    // is their recipient.
    const QString first = bake(view.get(), writeFile("first.txt", "one"), {kBob});
    const QString second = bake(view.get(), writeFile("second.txt", "two"), {kBob});
    const QString script = bake(view.get(), writeFile("tool.sh", "echo hi"), {kBob});
    switchAccount("bob@corp.example");

    // The second file arrives while the first is being looked up.
    open(view.get(), first);
    // The first open has already passed its wait, so it is under way when this one replaces it.
    // The receipt that follows must hold "two"; a result of the older run must not reach the
    // screen.
    open(view.get(), second);
    AlertOverlay* receipt = card(view.get());
    ASSERT_NE(receipt, nullptr);
    EXPECT_EQ(readAll(receipt->content().openedPath), "two");
    // The overtaken run gets time to finish whatever it still does. One file in the folder and one
    // hand-off then show that it left neither a copy nor a second viewer.
    for (int i = 0; i < 20; ++i) {
        QApplication::processEvents();
    }
    EXPECT_EQ(openedFiles().size(), 1);
    EXPECT_EQ(viewer.urls.size(), 1);
    EXPECT_EQ(BarrierDialog::topmost(view.get()), nullptr);
    dismissCards(view.get());

    // No viewer takes the copy: the desktop's launcher runs and finds no
    // application for it.
    std::optional<LauncherStub> launcher;
    // Held in an optional so that the stub can be taken away in the middle of the test. While it
    // stands, the launcher is asked for the opened copy and reports that no application took it.
    launcher.emplace(h.dir.path(), 3);
    open(view.get(), first);
    receipt = card(view.get());
    ASSERT_NE(receipt, nullptr);
    EXPECT_EQ(launcher->asked(), QStringList{receipt->content().openedPath});
    launcher.reset();
    // The recorder listens again once the stub is gone. The later check that the count is still
    // one depends on this: a recorder that hears nothing would pass it for any hand-off.
    viewer.listen();
    const QString name = QFileInfo(receipt->content().openedPath).fileName();
    EXPECT_EQ(receipt->content().message,
              "No viewer accepted " + name + ". The opened copy is still available on this device.");
    EXPECT_EQ(receipt->content().viewerOpened, std::optional<bool>(false));
    saveScreen(view.get(), "workbench_open_no_viewer");
    dismissCards(view.get());

    // A type that is never handed over: the receipt names the copy only.
    open(view.get(), script);
    receipt = card(view.get());
    ASSERT_NE(receipt, nullptr);
    EXPECT_EQ(receipt->content().message, QFileInfo(receipt->content().openedPath).fileName());
    EXPECT_TRUE(receipt->content().openedPath.endsWith(".sh"));
    // The one URL is still that of the second file, so opening the script added no hand-off.
    EXPECT_EQ(viewer.urls.size(), 1);
    saveScreen(view.get(), "workbench_open_not_handed");
    dismissCards(view.get());

    // The server cannot be reached: no dialog, the open still runs and
    // reports its own failure.
    h.server.stop();
    open(view.get(), first);
    receipt = card(view.get());
    ASSERT_NE(receipt, nullptr);
    EXPECT_EQ(receipt->content().kind, AlertOverlayContent::Kind::error);
    // A status of 200 would say nothing about the failure, so that suffix must not reach the user.
    EXPECT_FALSE(receipt->content().message.contains("[Status: 200]"));
    EXPECT_FALSE(receipt->content().message.isEmpty());
    saveScreen(view.get(), "workbench_open_unreachable");
    dismissCards(view.get());
    // The same port is needed because the client keeps the address it was given.
    EXPECT_TRUE(h.server.restartOnSamePort());
}

// A file that is not a sealed file is refused before anything is asked of
// the server, and nothing is copied into the working folder; so is it when
// handed to the open service directly.
TEST_F(OpenFlowTest, AFileThatIsNotSealedIsRefusedBeforeAnyRequest) {
    signIn("bob@corp.example");
    auto view = showFlows();
    // The names have endings that the workbench accepts, so the refusal has to come from the
    // content: plain text, no bytes at all, a start of 5 bytes with 20 filler bytes after it, and
    // text under a cover's name. The explicit length 5 fixes how many bytes of the literal are
    // taken.
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"fake.vovi", "This is only text.\n"},
        {"empty.vovi", ""},
        {"short.vovi", QByteArray("TRVK\x01", 5) + QByteArray(20, 'x')},  // a header cut short
        {"fake.vovi.pdf", "Not a PDF at all.\n"},
    };
    // Hidden files are listed too, so a partial copy under a dot name would also be noticed.
    const auto received = [&] {
        return QDir(QDir(workingFolder).filePath("received")).entryList(QDir::Files | QDir::Hidden);
    };
    int shot = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = writeFile(c.name, c.bytes);
        // The whole request log is compared, not a count for one address, so a request of whatever
        // kind made by the refused open fails the test.
        const QStringList before = h.server.requestLog();
        open(view.get(), path);
        AlertOverlay* refusal = card(view.get());
        ASSERT_NE(refusal, nullptr);
        EXPECT_EQ(refusal->content().kind, AlertOverlayContent::Kind::error);
        EXPECT_EQ(refusal->content().title, "Not a sealed Tressel file");
        EXPECT_EQ(refusal->content().message, QString::fromLatin1(c.name) +
                                                  " is not a sealed Tressel file, so Tressel cannot open it. "
                                                  "Nothing was sent or copied.");
        for (int i = 0; i < 20; ++i) {
            QApplication::processEvents();
        }
        EXPECT_EQ(h.server.requestLog(), before);
        EXPECT_TRUE(received().isEmpty()) << received().join(", ").toStdString();
        EXPECT_TRUE(openedFiles().isEmpty());
        EXPECT_FALSE(view->state().openingVovi);
        // The card differs between the cases only by the file name, so the first one is enough for
        // the screenshots. The counter still moves on in each round.
        if (shot++ == 0) {
            for (const QSize size : {QSize(1100, 800), QSize(1440, 900)}) {
                view->window()->resize(size);
                QApplication::processEvents();
                saveScreen(view->window(), QStringLiteral("workbench_open_not_sealed_%1x%2")
                                               .arg(size.width())
                                               .arg(size.height()));
            }
        }
        dismissCards(view.get());

        // The service is built directly, past the workbench's own check, and must refuse by
        // itself. It reports this with an empty path and an error text, and the log and the
        // received folder stay as they were.
        DecryptService service(workingFolder, path, "bob@corp.example");
        const QString opened = await(service.decryptFile([](double) {}));
        EXPECT_TRUE(opened.isEmpty());
        EXPECT_TRUE(service.error().value_or(QString()).startsWith(QString::fromLatin1(c.name) +
                                                                   " is not a sealed Tressel file"));
        EXPECT_EQ(h.server.requestLog(), before);
        EXPECT_TRUE(received().isEmpty());
    }
}

// The refusal of a file handed in as Ctrl+O's dialog hands it
// is a card like every other: the keys reach it once the dialog has gone
// (Escape and Enter close it), Ctrl+O waits until it is closed, and it and
// its scrim follow the window's size. Keys go to the window, as the
// desktop delivers them; the test never moves the focus.
TEST_F(OpenFlowTest, TheNotSealedCardTakesKeysHoldsCtrlOAndFollowsTheWindow) {
    signIn("bob@corp.example");
    MainView::Dependencies d = flowDependencies();
    // With the real picker in place, Ctrl+O would open a true QFileDialog. That gives the check
    // for a second dialog something to find if the card failed to hold the key back.
    d.frame.menu.picker = std::make_shared<RealFilePicker>();
    auto view = showView(d);
    view->activateWindow();
    // Key events need an active window, so the test stops here if the platform does not grant one.
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    const QString path = writeFile("notes.vovi", "Only text.\n");
    // Looks through the top-level widgets for a visible file dialog. The cast on the last return
    // gives both returns the same type, which a lambda without a declared return type needs.
    const auto shownDialog = [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QFileDialog*>(w); dialog && dialog->isVisible()) {
                return dialog;
            }
        }
        return static_cast<QFileDialog*>(nullptr);
    };
    const auto press = [&](int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        // Keys go to the window that has the focus, as from the desktop. The view's own window
        // stands in when none has it.
        QWindow* window = QGuiApplication::focusWindow() ? QGuiApplication::focusWindow() : view->windowHandle();
        QTest::keyClick(window, Qt::Key(key), modifiers);
        QApplication::processEvents();
    };
    const struct {
        const char* name;
        int key;
    } closings[] = {{"Escape", Qt::Key_Escape}, {"Enter", Qt::Key_Return}};
    for (const auto& closing : closings) {
        SCOPED_TRACE(closing.name);
        // The path the file dialog hands on, as Ctrl+O's dialog does.
        files.setPendingFile(path);
        // The pending file is picked up through the event loop. The clock may advance only after
        // the open has begun its wait; an earlier advance would be lost and the wait would not
        // end.
        ASSERT_TRUE(spinUntil([&] { return view->state().openingVovi; }));
        h.clock->advance(100ms);
        AlertOverlay* refusal = card(view.get());
        ASSERT_NE(refusal, nullptr);
        EXPECT_EQ(refusal->content().title, "Not a sealed Tressel file");
        OverlaySurface* surface = nullptr;
        // Climbs from the card, starting with the card itself, to the surface that holds it. If
        // there is none, the pointer stays null and the size checks below use the card as its own
        // scrim.
        for (QWidget* w = refusal; w && !surface; w = w->parentWidget()) {
            surface = qobject_cast<OverlaySurface*>(w);
        }

        // Ctrl+O opens no second dialog over the card.
        press(Qt::Key_O, Qt::ControlModifier);
        for (int i = 0; i < 10; ++i) {
            QApplication::processEvents();
        }
        EXPECT_EQ(shownDialog(), nullptr);

        // The card and its scrim fill the window at every size.
        for (const QSize size : {QSize(1100, 800), QSize(1440, 900)}) {
            view->resize(size);
            QApplication::processEvents();
            QWidget* scrim = surface ? static_cast<QWidget*>(surface) : refusal;
            // The scrim is measured in its parent's coordinates and the card is mapped to the
            // view, so both must start at the window's corner and take its full size, at 1100x800
            // as well as at 1440x900.
            EXPECT_EQ(scrim->geometry(), QRect(QPoint(0, 0), size));
            EXPECT_EQ(refusal->mapTo(view.get(), QPoint(0, 0)), QPoint(0, 0));
            EXPECT_EQ(refusal->size(), size);
            saveScreen(view.get(), QStringLiteral("workbench_not_sealed_card_%1x%2_%3")
                                       .arg(size.width())
                                       .arg(size.height())
                                       .arg(QString::fromLatin1(closing.name).toLower()));
        }

        // Pressed after the resizes and after the held Ctrl+O, without giving the card the focus
        // again, so neither may have cost the card its keys.
        press(closing.key);
        EXPECT_TRUE(spinUntil([&] { return !cardShown(view.get()); }, 2000)) << "the card did not close";
        // Clears up after a round whose card did not close, so that the second key starts from an
        // empty view. A file dialog that is showing by now is rejected as well, or it would take
        // the keys of the next round.
        dismissCards(view.get());
        while (QFileDialog* stray = shownDialog()) {
            stray->reject();
            QApplication::processEvents();
        }
    }
}

// Checks the deciding functions by themselves, with no view and no server. Tables give the inputs
// and the expected dialog, card or sentence.
TEST(OpenDecisions, DialogsRefusalCardsAndHandOffTexts) {
    PreviewMetadata owner;
    owner.isSuccess = true;
    owner.isOwner = true;
    owner.hasLayering = true;
    owner.authorizedUsers = QStringList{"bob@x.org"};
    // The variants are copies that differ from their base in the fields set here, so a changed
    // result can be traced to one of them. An unset message and an empty one are different inputs
    // with the same outcome: no notice.
    PreviewMetadata ownerFlat = owner;
    ownerFlat.hasLayering = false;
    ownerFlat.msg = "note";
    PreviewMetadata ownerFlatSilent = ownerFlat;
    ownerFlatSilent.msg = "";
    PreviewMetadata ownerNoUsers = owner;
    ownerNoUsers.authorizedUsers = QStringList{};
    PreviewMetadata recipient;
    recipient.isSuccess = true;
    recipient.isOwner = false;
    recipient.msg = "Full copy in 3 days";
    PreviewMetadata refused = recipient;
    refused.isSuccess = false;
    struct DialogCase {
        const char* name;
        PreviewMetadata metadata;
        QString path;
        OpenTimeDialog expected;
    };
    // An owner gets the chooser when there are layers and at least one recipient, and a notice
    // when there are no layers but a message. A recipient gets a notice only for a cover PDF, and
    // "/x/A.VOVI.PDF" shows that the ending is compared without regard to case. A refused lookup
    // gives no dialog, even for a cover.
    const std::vector<DialogCase> dialogs = {
        {"layered owner with recipients", owner, "a.vovi", OpenTimeDialog::viewChooser},
        {"layered owner, no recipients", ownerNoUsers, "a.vovi", OpenTimeDialog::none},
        {"owner without layers and a message", ownerFlat, "a.vovi", OpenTimeDialog::ownerNotice},
        {"owner with an empty message", ownerFlatSilent, "a.vovi", OpenTimeDialog::none},
        {"recipient of a cover PDF", recipient, "/x/A.VOVI.PDF", OpenTimeDialog::redactedNotice},
        {"recipient of a plain file", recipient, "/x/a.vovi", OpenTimeDialog::none},
        {"a refused lookup", refused, "/x/a.vovi.pdf", OpenTimeDialog::none},
    };
    for (const DialogCase& c : dialogs) {
        EXPECT_EQ(openTimeDialogFor(c.metadata, c.path), c.expected) << c.name;
    }
    // The log line never carries keys (they are not kept at all).
    EXPECT_EQ(owner.logLine(),
              "[PREVIEW] success: true, owner: true, layering: true, error: none, reason: none, status: none, "
              "recipients: bob@x.org, message: none");

    // The status, error and reason are the separate parts of an answer, while `formatted` is the
    // text already joined from them. Which of these the card uses depends on the status.
    struct RefusalCase {
        std::optional<int> status;
        std::optional<QString> error;
        std::optional<QString> reason;
        QString formatted;
        RefusalCard expected;
    };
    const QString unable = "We were unable to open the file at this time. Either the file is not yet openable or you "
                           "may not have permission to access this file.";
    // Statuses 403 and 410 choose the title, and the server's error, if there is one, replaces the
    // built-in sentence. Other refusals show the formatted text, except that a trailing "[Status:
    // 200]" is cut: "Tag mismatch (damaged) [Status: 200]" becomes "Tag mismatch (damaged)". With
    // no details at all the general sentence is shown.
    const std::vector<RefusalCase> refusals = {
        {403, std::nullopt, std::nullopt, "Unknown error",
         {true, "No key for this Vovi", "Access denied. You don't have permission to access this file."}},
        {403, QString("Not shared"), std::nullopt, "Not shared [Status: 403]", {true, "No key for this Vovi", "Not shared"}},
        {410, std::nullopt, std::nullopt, "Unknown error",
         {false, "This Vovi has expired", "This file has expired and can no longer be opened."}},
        {410, QString("Gone"), std::nullopt, "Gone [Status: 410]", {false, "This Vovi has expired", "Gone"}},
        {std::nullopt, std::nullopt, std::nullopt, "Unknown error", {false, "Vovi could not be opened", unable}},
        {400, QString("Bad cover"), QString("peel"), "Bad cover (peel) [Status: 400]",
         {false, "Vovi could not be opened", "Bad cover (peel) [Status: 400]"}},
        {200, QString("Tag mismatch"), QString("damaged"), "Tag mismatch (damaged) [Status: 200]",
         {false, "Vovi could not be opened", "Tag mismatch (damaged)"}},
    };
    for (const RefusalCase& c : refusals) {
        const RefusalCard card = refusalCardFor(c.status, c.error, c.reason, c.formatted);
        EXPECT_EQ(card.denied, c.expected.denied) << c.expected.text.toStdString();
        EXPECT_EQ(card.title, c.expected.title) << c.expected.text.toStdString();
        EXPECT_EQ(card.text, c.expected.text);
    }
    // A serve-after refusal names its time, in local time, and is not an access denial.
    const QDateTime later(QDate(2031, 5, 6), QTime(7, 8), Qt::LocalTime);
    const RefusalCard waiting = refusalCardFor(403, QString("This document cannot be opened yet"),
                                               QString("This document can be opened from 2031-05-06"),
                                               "x [Status: 403]", later.toUTC());
    // The status is 403, which alone would make this a denial. The given opening time takes
    // precedence over the status and over the server's own texts.
    EXPECT_FALSE(waiting.denied);
    EXPECT_EQ(waiting.title, "This Vovi cannot be opened yet");
    EXPECT_EQ(waiting.text, "It can be opened from 2031-05-06 07:08 (your local time).");
    // The local failure text is used when the server gave no details, as with "disk full". Once
    // there is a server error that text wins, and the "x" passed in the next two cases must not
    // appear.
    EXPECT_EQ(openFailureText(std::nullopt, std::nullopt, std::nullopt, "Unknown error", "disk full"),
              "Failed to open file: disk full");
    EXPECT_EQ(openFailureText(500, QString("HTTP Error"), std::nullopt, "HTTP Error [Status: 500]", "x"),
              "HTTP Error [Status: 500]");
    EXPECT_EQ(openFailureText(200, QString("No space"), std::nullopt, "No space [Status: 200]", "x"), "No space");

    // The expected sentences are put together with summary(), so this fixes where the restore note
    // stands, after the hand-off sentence in both outcomes, and not its wording.
    const DocxRestoreCount restored{2, 3, {}};
    EXPECT_EQ(openedHandoffMessage("a.docx", std::nullopt, true), "a.docx was handed to your default viewer.");
    EXPECT_EQ(openedHandoffMessage("a.docx", restored, true),
              "a.docx was handed to your default viewer. " + restored.summary());
    EXPECT_EQ(openedHandoffMessage("a.docx", restored, false),
              "No viewer accepted a.docx. The opened copy is still available on this device. " + restored.summary());
    // The two numbers are joined into "Pages 2 and 4" with the plural noun. An empty list adds no
    // sentence, so the message is the same as for a file with nothing withheld.
    const WithheldParts pages{"page", "pages", {2, 4}, {}, 0};
    EXPECT_EQ(openedHandoffMessage("a.pdf", std::nullopt, true, pages),
              "a.pdf was handed to your default viewer. Pages 2 and 4 were withheld: no key for them.");
    EXPECT_EQ(openedHandoffMessage("a.pdf", std::nullopt, true, WithheldParts{"page", "pages", {}, {}, 0}),
              "a.pdf was handed to your default viewer.");
}

}  // namespace
}  // namespace open_flow_tests
}  // namespace tressel::test
