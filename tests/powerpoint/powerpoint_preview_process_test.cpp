// Slide previews drawn in a process of their own: the same previews as drawn
// in place, the kernel's limit on the process's processor time answered with
// stand-ins for the slides it did not send, and a reply that is believed only
// once every length and number in it has been checked.
#include "foundation/helper_process.h"
#include "powerpoint/powerpoint_preview_process.h"
#include "support/async.h"
#include "support/pptx_builder.h"
#include "support/scoped_environment.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <optional>
#include <string>

namespace tressel {
namespace powerpoint_preview_process_tests {
namespace {

using test::await;
using test::pptxSlideXml;
using test::PptxBuilder;

QString program() {
    return QStringLiteral(TRESSEL_BIN_DIR "/tressel_preview/tressel_preview");
}

using Settings = test::ScopedEnvironment;

// The processes whose command line names `path`.
int processesNaming(const QString& path) {
    int count = 0;
    const QByteArray needle = QFile::encodeName(path);
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        entry.toInt(&number);
        if (!number) {
            continue;
        }
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(needle)) {
            ++count;
        }
    }
    return count;
}

QString frame(qint64 x, qint64 y, qint64 cx, qint64 cy) {
    return QStringLiteral("<a:xfrm><a:off x=\"%1\" y=\"%2\"/><a:ext cx=\"%3\" cy=\"%4\"/></a:xfrm>")
        .arg(x)
        .arg(y)
        .arg(cx)
        .arg(cy);
}

QString box(const QString& color, qint64 x) {
    return QStringLiteral("<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"b\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr>"
                          "<p:spPr>%1<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom>"
                          "<a:solidFill><a:srgbClr val=\"%2\"/></a:solidFill></p:spPr></p:sp>")
        .arg(frame(x, 1000000, 2000000, 2000000), color);
}

// A text box of `letters` runs alternating Latin and Hebrew letters at 4000
// points: charged line by line, yet seconds of processor time to lay out
// (about 4.5 s for 5,000 at a load of 30).
QString alternatingScripts(int letters) {
    QString paragraph;
    for (int i = 0; i < letters; ++i) {
        paragraph += QStringLiteral("<a:r><a:rPr lang=\"he-IL\" sz=\"400000\"/><a:t>") +
                     (i % 2 ? QStringLiteral("\u05D0") : QStringLiteral("a")) + QStringLiteral("</a:t></a:r>");
    }
    return QStringLiteral("<p:sp><p:nvSpPr><p:cNvPr id=\"3\" name=\"t\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr>"
                          "<p:spPr>%1<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr>"
                          "<p:txBody><a:bodyPr anchor=\"ctr\"/><a:p>%2</a:p></p:txBody></p:sp>")
        .arg(frame(0, 0, 9144000, 5143500), paragraph);
}

// A deck of the given slides' shape trees.
QByteArray deckOf(const QStringList& slides) {
    QStringList titles;
    for (qsizetype i = 0; i < slides.size(); ++i) {
        titles << QStringLiteral("s%1").arg(i + 1);
    }
    PptxBuilder b = PptxBuilder::withSlides(titles);
    for (qsizetype i = 0; i < slides.size(); ++i) {
        b.set(QStringLiteral("ppt/slides/slide%1.xml").arg(i + 1), pptxSlideXml({}, slides[i]));
    }
    return b.build();
}

QByteArray previewPng(int height) {
    QImage image(960, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

class PreviewProcess : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    QString write(const QString& name, const QByteArray& bytes) {
        const QString path = dir_.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        return path;
    }

    std::optional<PowerPointPreviewDocument> render(const QString& path,
                                                    std::chrono::milliseconds timeout = std::chrono::minutes(5)) {
        return await(PowerPointPreviewProcess::render(path, {program(), timeout}));
    }

    QTemporaryDir dir_;
    Settings settings_;
};

// The process draws what the renderer draws in place, pixel for pixel, and a
// deck it cannot read gives nothing, as in place.
TEST_F(PreviewProcess, DrawsWhatTheRendererDrawsInPlace) {
    const QByteArray deck = deckOf({box(QStringLiteral("C00000"), 500000), box(QStringLiteral("0000F0"), 4000000),
                                    box(QStringLiteral("00A000"), 2000000)});
    const QString path = write(QStringLiteral("deck.pptx"), deck);
    const std::optional<PowerPointPreviewDocument> inPlace = PowerPointPreviewRenderer::renderBytes(deck);
    const std::optional<PowerPointPreviewDocument> drawn = render(path);
    ASSERT_TRUE(inPlace);
    ASSERT_TRUE(drawn);
    EXPECT_EQ(drawn->notDrawn, 0);
    EXPECT_EQ(drawn->workSteps, inPlace->workSteps);
    EXPECT_DOUBLE_EQ(drawn->aspectRatio, inPlace->aspectRatio);
    ASSERT_EQ(drawn->slides.size(), 3);
    for (qsizetype i = 0; i < 3; ++i) {
        const QImage made = QImage::fromData(drawn->slides[i], "PNG");
        EXPECT_EQ(made.size(), QSize(960, 540));
        EXPECT_EQ(made, QImage::fromData(inPlace->slides[i], "PNG")) << i;
    }
    EXPECT_FALSE(render(write(QStringLiteral("not-a-deck.pptx"), "PK not a zip")));
    EXPECT_FALSE(render(dir_.filePath(QStringLiteral("missing.pptx"))));
    EXPECT_EQ(processesNaming(dir_.path()), 0);
}

// Work that keeps the process busy past the kernel's limit on its processor
// time (lowered to a second here; the six text boxes take seconds each) is
// stopped by the kernel: the slides sent before are shown, the others get
// stand-ins as past the work limit, and no process is left. A process that
// runs past its time-out is killed, with the same answer: here one that
// sends the listings and the first slide's preview and then stops, whose
// time-out the test runs out once it has sent them.
TEST_F(PreviewProcess, TheKernelsProcessorLimitEndsWorkNoWeightForesaw) {
    const QString plain = box(QStringLiteral("C00000"), 500000);
    QString heavy;
    for (int i = 0; i < 6; ++i) {
        heavy += alternatingScripts(5000);
    }
    const QString path = write(QStringLiteral("scripts.pptx"), deckOf({plain, heavy, plain}));
    {
        Settings limited;
        limited.set("TRESSEL_PREVIEW_KERNEL_CPU_SECONDS", "1");
        const std::optional<PowerPointPreviewDocument> stopped = render(path);
        ASSERT_TRUE(stopped);
        ASSERT_EQ(stopped->slides.size(), 3);
        EXPECT_EQ(QImage::fromData(stopped->slides[0], "PNG").size(), QSize(960, 540));
        EXPECT_TRUE(stopped->slides[1].isEmpty());
        EXPECT_TRUE(stopped->slides[2].isEmpty());
        EXPECT_EQ(stopped->notDrawn, 2);
        EXPECT_EQ(processesNaming(path), 0);
    }

    const QByteArray picture = previewPng(540);
    const QString reply = write(QStringLiteral("reply"),
                                previewreply::begin(540, 16.0 / 9, 2, {0, 1}) + previewreply::slide(0, picture));
    const QString sent = dir_.filePath(QStringLiteral("sent"));
    const QString stalling = write(QStringLiteral("stalling-preview"),
                                   "#!/bin/sh\ncat '" + QFile::encodeName(reply) + "'\n: > '" + QFile::encodeName(sent) +
                                       "'\nkill -STOP $$\n");
    ASSERT_TRUE(QFile::setPermissions(stalling, QFile::ReadOwner | QFile::ExeOwner));
    HelperTimeoutsForTesting timeouts;
    auto running = PowerPointPreviewProcess::render(path, {stalling, std::chrono::hours(1)});
    ASSERT_TRUE(test::spinUntil([&] { return QFile::exists(sent); }, 60000));
    timeouts.expire();
    const std::optional<PowerPointPreviewDocument> late = await(std::move(running));
    ASSERT_TRUE(late);
    ASSERT_EQ(late->slides.size(), 2);
    EXPECT_EQ(late->slides[0], picture);
    EXPECT_TRUE(late->slides[1].isEmpty());
    EXPECT_EQ(late->notDrawn, 1);
    EXPECT_EQ(processesNaming(stalling), 0);
}

// The application as the drawing process's caller: a process of its own
// that asks for a deck's previews and waits for them until it is killed (by
// TheDrawingProcessEndsWithItsCaller, which starts it so).
TEST(PreviewCaller, RendersUntilKilled) {
    const QString deck = qEnvironmentVariable("TRESSEL_TEST_PREVIEW_CALLER_DECK");
    if (deck.isEmpty()) {
        GTEST_SKIP() << "the caller of PreviewProcess.TheDrawingProcessEndsWithItsCaller";
    }
    await(PowerPointPreviewProcess::render(deck, {program(), std::chrono::minutes(5)}));
}

// The application killed while a deck's previews are drawn: the drawing
// process ends with it.
TEST_F(PreviewProcess, TheDrawingProcessEndsWithItsCaller) {
    const QString deck =
        write(QStringLiteral("heavy.pptx"), deckOf({alternatingScripts(5000) + alternatingScripts(5000) +
                                                    alternatingScripts(5000)}));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TRESSEL_TEST_PREVIEW_CALLER_DECK"), deck);
    // Nothing on standard error from the caller's GUI library (a missing
    // runtime folder): a write to the dead caller's pipe is no part of this.
    QTemporaryDir runtime;
    ASSERT_TRUE(QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    QProcess caller;
    caller.setProcessEnvironment(environment);
    caller.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=PreviewCaller.*")});
    ASSERT_TRUE(caller.waitForStarted());
    // The drawing process (the caller names the deck only in its environment).
    EXPECT_TRUE(test::spinUntil([&] { return processesNaming(deck) == 1; }, 60000)) << processesNaming(deck);
    ::kill(pid_t(caller.processId()), SIGKILL);
    ASSERT_TRUE(caller.waitForFinished());
    EXPECT_TRUE(test::spinUntil([&] { return processesNaming(deck) == 0; })) << processesNaming(deck);
}


// The reply comes from a process that read outside input: it is taken only
// when every record is whole and agrees with what came before it; a reply cut
// short keeps what it told, with stand-ins for the rest; past the cap on the
// pictures' bytes, the rest are stand-ins.
TEST(PreviewReply, BelievesNothingUnchecked) {
    const QByteArray picture = previewPng(540);
    const QByteArray begun = previewreply::begin(540, 16.0 / 9, 2, {0, 1, 0});
    const QByteArray whole = begun + previewreply::slide(1, {}) + previewreply::slide(0, picture) +
                             previewreply::end(1234);
    {
        // Whole, and read a byte at a time.
        PowerPointPreviewReply reply;
        for (const char byte : whole) {
            ASSERT_TRUE(reply.take(QByteArray(1, byte)));
        }
        EXPECT_EQ(reply.state(), PowerPointPreviewReply::State::Ended);
        const std::optional<PowerPointPreviewDocument> document = reply.document();
        ASSERT_TRUE(document);
        EXPECT_EQ(document->slides, (QList<QByteArray>{picture, {}, picture}));
        EXPECT_EQ(document->notDrawn, 1);
        EXPECT_EQ(document->workSteps, 1234u);
    }
    {
        // Cut short inside the picture: the stand-ins of a run stopped.
        PowerPointPreviewReply reply;
        EXPECT_TRUE(reply.take(begun + previewreply::slide(1, {}) + previewreply::slide(0, picture).chopped(5)));
        EXPECT_EQ(reply.state(), PowerPointPreviewReply::State::Reading);
        ASSERT_TRUE(reply.document());
        EXPECT_EQ(reply.document()->notDrawn, 3);
    }
    {
        PowerPointPreviewReply reply(picture.size() - 1);
        EXPECT_FALSE(reply.take(whole));
        EXPECT_EQ(reply.state(), PowerPointPreviewReply::State::TooLarge);
        ASSERT_TRUE(reply.document());
        EXPECT_EQ(reply.document()->notDrawn, 3);
    }
    QByteArray hugeLength = previewreply::slide(0, picture);
    hugeLength[5] = char(0xff);
    hugeLength[6] = char(0xff);
    hugeLength[7] = char(0xff);
    hugeLength[8] = char(0x7f);
    struct Case {
        const char* name;
        QByteArray reply;
        PowerPointPreviewReply::State state;
    };
    const Case cases[] = {
        {"a slide before the listings", previewreply::slide(0, picture) + begun, PowerPointPreviewReply::State::Malformed},
        {"the listings twice", begun + begun, PowerPointPreviewReply::State::Malformed},
        {"a part out of the listing's order", previewreply::begin(540, 16.0 / 9, 2, {1, 0}),
         PowerPointPreviewReply::State::Malformed},
        {"more parts than listings", previewreply::begin(540, 16.0 / 9, 3, {0, 1}),
         PowerPointPreviewReply::State::Malformed},
        {"a part not listed", begun + previewreply::slide(2, picture), PowerPointPreviewReply::State::Malformed},
        {"a part told twice", begun + previewreply::slide(0, picture) + previewreply::slide(0, {}),
         PowerPointPreviewReply::State::Malformed},
        {"a height the aspect ratio does not give", previewreply::begin(720, 16.0 / 9, 1, {0}),
         PowerPointPreviewReply::State::Malformed},
        {"a picture of another size", begun + previewreply::slide(0, previewPng(541)),
         PowerPointPreviewReply::State::Malformed},
        {"bytes that are no picture", begun + previewreply::slide(0, QByteArray(4000, 'x')),
         PowerPointPreviewReply::State::Malformed},
        {"a length past the cap", begun + hugeLength, PowerPointPreviewReply::State::TooLarge},
        {"an end before every part", begun + previewreply::slide(0, picture) + previewreply::end(1),
         PowerPointPreviewReply::State::Malformed},
        {"bytes after the end", whole + "E", PowerPointPreviewReply::State::Malformed},
        {"a record of no known kind", begun + "Z", PowerPointPreviewReply::State::Malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PowerPointPreviewReply reply;
        EXPECT_FALSE(reply.take(c.reply));
        EXPECT_EQ(reply.state(), c.state);
        if (c.state == PowerPointPreviewReply::State::Malformed) {
            EXPECT_FALSE(reply.document());
        }
    }
}

// The kernel's limit grows with what the deck brings, from a floor that
// holds the costliest small decks the meter admits (about 10 s of processor
// time) to what the meter's whole budget takes; a test sets its own.
TEST(PreviewProcessLimit, FollowsWhatTheDeckBrings) {
    qunsetenv("TRESSEL_PREVIEW_KERNEL_CPU_SECONDS");
    const std::chrono::seconds small = powerPointPreviewKernelCpuLimit(4 * 1024, 1, 540);
    EXPECT_EQ(small, kKernelProcessorFloor);
    // 300 plain slides (9.3 s at a load of 40) and 100 phone photographs
    // (502 MB, 13 s of processor time) get well beyond it.
    EXPECT_GE(powerPointPreviewKernelCpuLimit(3 * 1024 * 1024, 300, 540), std::chrono::seconds(45));
    EXPECT_EQ(powerPointPreviewKernelCpuLimit(502'000'000, 100, 540), powerPointPreviewKernelCpuCeiling());
    EXPECT_EQ(powerPointPreviewKernelCpuLimit(4'000'000'000, 100'000, 16384), powerPointPreviewKernelCpuCeiling());
    EXPECT_LE(powerPointPreviewKernelCpuCeiling(), std::chrono::seconds(70));
    Settings settings;
    settings.set("TRESSEL_PREVIEW_KERNEL_CPU_SECONDS", "2");
    EXPECT_EQ(powerPointPreviewKernelCpuLimit(502'000'000, 100, 540), std::chrono::seconds(2));
    EXPECT_EQ(powerPointPreviewKernelCpuCeiling(), std::chrono::seconds(2));
}

}  // namespace
}  // namespace powerpoint_preview_process_tests
}  // namespace tressel
