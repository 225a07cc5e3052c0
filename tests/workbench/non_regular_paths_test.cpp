// A named pipe, a socket, a device or a folder given where a file belongs:
// every place the user can point the application at a path refuses it at
// once by its name, asks nothing of the server and copies nothing. No case
// may wait on a pipe: each runs under a watch that frees a stuck reader and
// fails the case.
#include "flows_fixture.h"

#include "services/decrypt_service.h"
#include "services/duzi_service.h"
#include "services/ingredients_picker_service.h"
#include "services/sealed_file_check.h"
#include "support/named_pipes.h"
#include "workbench/file_select_view.h"
#include "workbench/layered_editor_loading.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <chrono>
#include <functional>

namespace tressel::test {
namespace {

using namespace std::chrono_literals;

// One kind of thing that is not a regular file, made at `path` (the device
// is always /dev/null).
struct NonRegular {
    const char* kind;
    std::function<QString(const QString& path)> make;
};

std::vector<NonRegular> nonRegularKinds() {
    return {
        {"named pipe", [](const QString& p) { return replaceWithNamedPipe(p) ? p : QString(); }},
        {"socket", [](const QString& p) { return replaceWithSocket(p) ? p : QString(); }},
        {"device", [](const QString&) { return QStringLiteral("/dev/null"); }},
        {"folder", [](const QString& p) { return QDir().mkpath(p) ? p : QString(); }},
    };
}

QString refusalOf(const QString& path) {
    return QFileInfo(path).fileName() +
           QStringLiteral(" is not a regular file, so Tressel cannot open it. Nothing was sent or copied.");
}

class NonRegularPathsTest : public FlowsTest {
protected:
    QStringList copiedFiles() {
        QStringList found;
        for (const char* folder : {"received", "opened", "baked"}) {
            const QDir dir(QDir(workingFolder).filePath(QString::fromLatin1(folder)));
            found << dir.entryList(QDir::Files | QDir::Hidden | QDir::System);
        }
        return found;
    }
    // The refusal card over the window, without moving the workbench's clock.
    void expectRefusalCard(MainView* view, const QString& path) {
        AlertOverlay* refusal = card(view);
        ASSERT_NE(refusal, nullptr);
        EXPECT_EQ(refusal->content().kind, AlertOverlayContent::Kind::error);
        EXPECT_EQ(refusal->content().title, "Not a regular file");
        EXPECT_EQ(refusal->content().message, refusalOf(path));
        EXPECT_FALSE(view->state().openingVovi);
        EXPECT_TRUE(view->state().selectedFiles.isEmpty());
    }
};

// Handed in (a launch with --file-path, a second launch, Ctrl+O: the pending
// file), dropped, chosen in the file dialog, or chosen to be sealed.
TEST_F(NonRegularPathsTest, EveryWayIntoTheWorkbenchRefusesItByName) {
    signIn("bob@corp.example");
    auto view = showFlows();
    const struct {
        const char* way;
        const char* name;
        std::function<void(MainView*, const QString&)> hand;
    } ways[] = {
        {"handed in", "pipe.vovi", [this](MainView*, const QString& p) { files.setPendingFile(p); }},
        {"dropped", "pipe.vovi", [](MainView* v, const QString& p) { await(v->body()->handleDroppedFiles({p})); }},
        {"file dialog", "pipe.vovi",
         [this](MainView* v, const QString& p) {
             picker->single = Picked{QFileInfo(p).fileName(), p, std::nullopt};
             await(v->body()->handleFilePick(false));
         }},
        {"to seal", "pipe.csv", [](MainView* v, const QString& p) { v->handleFileSelected(p); }},
        {"to seal with others", "pipe.csv",
         [this](MainView* v, const QString& p) {
             // The regular file beside it is kept.
             v->handleMultipleFilesSelected({p, writeFile("kept.csv", "a,b\n")});
         }},
    };
    int shot = 0;
    for (const auto& way : ways) {
        for (const NonRegular& kind : nonRegularKinds()) {
            SCOPED_TRACE(std::string(way.way) + ", " + kind.kind);
            QTemporaryDir dir;
            const QString path = kind.make(dir.filePath(QString::fromLatin1(way.name)));
            ASSERT_FALSE(path.isEmpty());
            const NamedPipeRelease release(dir.path());
            const QStringList before = h.server.requestLog();
            way.hand(view.get(), path);
            const QString wayName = QString::fromLatin1(way.way);
            if (wayName == "file dialog" || (wayName == "dropped" && QFileInfo(path).isDir())) {
                // The dialog (and the pad, for a folder) tests what it is
                // given without waiting on it and refuses it as it refuses
                // any file it cannot read.
                EXPECT_FALSE(view->state().openingVovi);
                EXPECT_TRUE(view->state().selectedFiles.isEmpty());
                while (BarrierDialog* shown = BarrierDialog::topmost(view.get())) {
                    shown->finish(BarrierDialog::dismissed);
                    QApplication::processEvents();
                }
            } else if (wayName == "to seal with others") {
                AlertOverlay* refusal = card(view.get());
                ASSERT_NE(refusal, nullptr);
                EXPECT_EQ(refusal->content().message, refusalOf(path));
                EXPECT_EQ(view->state().selectedFiles, QStringList{file("kept.csv")});
                view->resetForm();
            } else {
                expectRefusalCard(view.get(), path);
            }
            if (shot++ == 0) {
                for (const QSize size : {QSize(1100, 800), QSize(1440, 900)}) {
                    view->resize(size);
                    QApplication::processEvents();
                    saveScreen(view.get(), QStringLiteral("workbench_not_regular_file_%1x%2")
                                               .arg(size.width())
                                               .arg(size.height()));
                }
            }
            dismissCards(view.get());
            // The open flow's wait passes: nothing was left to run.
            h.clock->advance(100ms);
            for (int i = 0; i < 10; ++i) {
                QApplication::processEvents();
            }
            EXPECT_FALSE(cardShown(view.get()));
            EXPECT_EQ(h.server.requestLog(), before);
            EXPECT_TRUE(copiedFiles().isEmpty()) << copiedFiles().join(", ").toStdString();
            EXPECT_FALSE(release.released()) << "a reader waited on the named pipe";
        }
    }
}

// Below the workbench: the open service, the first look at a file, the cover
// file and the layered editor's loader each refuse on their own.
TEST_F(NonRegularPathsTest, TheServicesBehindThemRefuseItToo) {
    signIn("bob@corp.example");
    for (const NonRegular& kind : nonRegularKinds()) {
        SCOPED_TRACE(kind.kind);
        QTemporaryDir dir;
        const NamedPipeRelease release(dir.path());
        const QStringList before = h.server.requestLog();

        const QString sealed = kind.make(dir.filePath("pipe.vovi"));
        ASSERT_FALSE(sealed.isEmpty());
        EXPECT_EQ(inspectSealedFileNow(sealed), SealedFileKind::notRegular);
        DecryptService service(workingFolder, sealed, "bob@corp.example");
        EXPECT_TRUE(await(service.decryptFile([](double) {})).isEmpty());
        EXPECT_EQ(service.error(), std::optional<QString>(refusalOf(sealed)));

        const QString input = kind.make(dir.filePath("people.csv"));
        DuziService sealing(workingFolder, input, "bob@corp.example");
        EXPECT_EQ(failureOf(sealing.duziFile("alice@corp.example", {}, {}, "*", std::nullopt, CoverChoice{},
                                             "people.csv", [](double) {})),
                  refusalOf(input).toStdString());

        const QString cover = kind.make(dir.filePath("cover.pdf"));
        QTemporaryDir staging;
        const IngredientsPickOutcome staged = await(IngredientsPickerService::stageAndValidate(
            cover, IngredientsPickerService::Options{PdfRedactTool(), staging.path()}));
        EXPECT_FALSE(staged.staged.has_value());
        if (cover != QStringLiteral("/dev/null")) {  // a device has no cover's type to begin with
            EXPECT_EQ(staged.error.value_or("<none>"), refusalOf(cover));
        }
        EXPECT_TRUE(QDir(staging.path()).isEmpty());

        for (const char* name : {"layers.docx", "layers.csv", "layers.txt", "layers.pdf"}) {
            const QString layered = kind.make(dir.filePath(QString::fromLatin1(name)));
            EXPECT_EQ(failureOf(loadLayeredFile(layered)), refusalOf(layered).toStdString()) << name;
        }

        EXPECT_EQ(h.server.requestLog(), before);
        EXPECT_TRUE(QDir(QDir(workingFolder).filePath("received")).isEmpty());
        EXPECT_FALSE(release.released()) << "a reader waited on the named pipe";
    }
}

}  // namespace
}  // namespace tressel::test
