// The Word viewer with the bundled page in the real web engine: documents
// built here, their flat text from the Word engine's own mapping, selections
// made in the page as a user makes them.
#include "viewers/docx_rendered_viewer.h"

#include "shell/webview/win_web_view.h"
#include "support/async.h"
#include "support/docx_builder.h"
#include "support/screens.h"
#include "viewer_fixture.h"
#include "word/word_xml_part.h"
#include "word/layered/word_text_mapping.h"

#include <QDir>
#include <QPushButton>
#include <QWebEnginePage>
#include <QWebEngineView>

namespace tressel {
namespace {

using test::DocxBuilder;
using test::documentXml;
using test::relationship;

const QString kBody = QStringLiteral(
    "<w:p><w:r><w:t>Alpha beta</w:t></w:r></w:p>"
    "<w:p><w:r><w:t>gamma</w:t></w:r><w:r><w:tab/></w:r><w:r><w:t>delta</w:t></w:r></w:p>"
    "<w:p><w:r><w:t>line</w:t><w:br/><w:t>next</w:t></w:r></w:p>"
    "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>A1</w:t></w:r></w:p></w:tc>"
    "<w:tc><w:p><w:r><w:t xml:space=\"preserve\">B1 </w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
    "<w:p><w:r><w:t xml:space=\"preserve\">See </w:t></w:r>"
    "<w:hyperlink r:id=\"rIdLink\"><w:r><w:t>the site</w:t></w:r></w:hyperlink></w:p>"
    "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
    "<w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\"/></w:sectPr>");

// Records what the web view host logs (the engine reports refused requests).
class RecordingHost : public WinWebViewHost {
public:
    void logWarning(const QString& message) override {
        warnings << message;
        WinWebViewHost::logWarning(message);
    }
    QStringList warnings;
};

// Holds one document in two forms: the packed bytes that the viewer draws, and the parsed part
// with its mapping, which gives the expected text and offsets. Both come from kBody, so a mismatch
// lies between the page and the Word engine.
class DocxViewerEngineTest : public test::ViewerWindow {
public:
    void SetUp() override {
        ViewerWindow::SetUp();
        window->resize(900, 760);
        previousHost = WinWebView::host();
        // host() gives a reference to the current host, so it is replaced here, before a test
        // opens a viewer; otherwise the view's early warnings would miss the recorder.
        WinWebView::host() = host;
        document = parseXmlPart(documentXml(kBody), QStringLiteral("word/document.xml"));
        mapping = WordTextMapper::extract(*document);
        bytes = DocxBuilder::minimal(kBody)
                    .documentRelationship(relationship(QStringLiteral("rIdLink"), QStringLiteral("hyperlink"),
                                                       QStringLiteral("https://example.com/page?x=1"), true))
                    .build();
    }
    void TearDown() override {
        // The viewer goes first, while the recording host is still in place to hear its disposal.
        // It is null when a test ended before open(), and deleting null does nothing.
        delete viewer.data();
        // The engine view's disposal ends with its profile folder deleted.
        const QDir profiles(WinWebView::stableFolder() + QStringLiteral("/EBWebView"));
        EXPECT_TRUE(test::spinUntil(
            [&] { return profiles.entryList({QStringLiteral("WV2Profile_*")}, QDir::Dirs).isEmpty(); }, 60000));
        WinWebView::host() = previousHost;
        ViewerWindow::TearDown();
    }

    // Gives the same text to the controller and the viewer, so that offsets mean the same in both.
    // A test can pass a text that differs from the document to make the page's alignment fail.
    void open(const QString& plainText) {
        controller.initialize(plainText);
        DocxRenderedViewerInputs in;
        in.controller = &controller;
        in.bytes = bytes;
        in.plainText = plainText;
        // Hands the range back unchanged, so the offsets a test sees are the page's own, not
        // widened or trimmed on the way.
        in.selectionAdjuster = [](int start, int end) -> QCoro::Task<std::optional<TextRange>> {
            co_return TextRange{start, end};
        };
        // The host's probe starts and drops a whole engine view within its own
        // fixed 5 s (tested with the host); on a machine busy with the whole
        // suite that alone can run out, so the engine here is taken as present.
        in.availabilityProbe = []() -> QCoro::Task<WebViewAvailability> { co_return WebViewAvailable{}; };
        // Generous limits: the machine may be busy; the limits themselves are
        // tested on a clock of their own.
        in.hostTimeLimit = std::chrono::seconds(120);
        in.readyTimeLimit = std::chrono::seconds(120);
        in.renderTimeLimit = std::chrono::seconds(120);
        in.outcomeNotifier = &notifier;
        in.diagnostics = [this](const QString& line) { lines << line; };
        viewer = place(new DocxRenderedViewer(std::move(in)));
    }

    // True in either end state. Tests wait for this and then assert which one was reached, so an
    // unwanted fallback fails at once with its log lines instead of using up the wait.
    bool settled() const {
        return viewer->state() == DocxViewerState::shown || viewer->state() == DocxViewerState::fallback;
    }

    // Runs `script` in the page and gives its answer.
    QVariant run(const QString& script) {
        // A missing view is a non-fatal failure with an invalid answer, because a gtest ASSERT
        // cannot be used in a function that returns a value.
        auto* engine = viewer->findChild<QWebEngineView*>();
        if (!engine) {
            ADD_FAILURE() << "no engine view";
            return {};
        }
        // The page answers through a callback, so the event loop has to be spun until done is set;
        // blocking here would keep the answer from arriving.
        bool done = false;
        QVariant answer;
        engine->page()->runJavaScript(script, [&](const QVariant& value) {
            answer = value;
            done = true;
        });
        EXPECT_TRUE(test::spinUntil([&] { return done; }, 60000));
        return answer;
    }

    // Selects from `from` (its first occurrence) to the end of `to` in the
    // drawn text, as a mouse would.
    void selectInPage(const QString& from, const QString& to) {
        // Each text must lie whole within one text node. The search for the second starts at the
        // node of the first and may end there. With each run drawn as one node, beta to gamma goes
        // from offset 6 of "Alpha beta" to offset 5 of "gamma". Old ranges are removed first
        // because the engine's selection holds a single range and would ignore another.
        run(QStringLiteral(R"JS(
            (function () {
              const walker = document.createTreeWalker(document.getElementById('tr-document'), NodeFilter.SHOW_TEXT);
              let a = null, b = null;
              for (let n = walker.nextNode(); n; n = walker.nextNode()) {
                if (!a && n.data.includes(%1)) a = n;
                if (a && !b && n.data.includes(%2)) b = n;
              }
              const range = document.createRange();
              range.setStart(a, a.data.indexOf(%1));
              range.setEnd(b, b.data.indexOf(%2) + %2.length);
              getSelection().removeAllRanges();
              getSelection().addRange(range);
            })();)JS")
                .arg(jsString(from), jsString(to)));
    }

    // Adds quotes without escaping, so callers pass plain words with no quote, backslash or line
    // break.
    static QString jsString(const QString& text) { return QLatin1Char('\'') + text + QLatin1Char('\''); }

    // The words of the document that the Word engine maps [start, end) to.
    QString wordsAt(int start, int end) const {
        // Only text spans add to the result, so paragraph ends and tabs leave no trace: [6, 16)
        // covers "beta\ngamma" in the flat text but gives "betagamma". A span's from and to count
        // within the effective text of its own element.
        QString words;
        for (const SelectedRange& range : mapping->resolveSelection(start, end)) {
            for (const SelectedSpan& span : range.spans) {
                if (span.kind == SelectedSpan::Kind::Text) {
                    words += WordTextMapper::effectiveTextOf(span.element).mid(span.from, span.to - span.from);
                }
            }
        }
        return words;
    }

    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
    std::shared_ptr<WinWebViewHost> previousHost;
    XmlDocument document;
    std::unique_ptr<WordTextMapping> mapping;
    QByteArray bytes;
    TextRedactionController controller;
    DocxViewerOutcomeNotifier notifier;
    QStringList lines;
    QPointer<DocxRenderedViewer> viewer;
};

TEST_F(DocxViewerEngineTest, DrawsTheDocumentAndMarksWhatTheUserSelectsAtTheWordEnginesOffsets) {
    const QString flat = mapping->flatText();
    // Fixes the offsets used below. The tab and the line break count one character each, the
    // second cell has a tab before it, and the row adds a newline of its own, so beta starts at 6,
    // gamma at 11, next at 28 and B1 at 37.
    ASSERT_EQ(flat, QStringLiteral("Alpha beta\ngamma\tdelta\nline\nnext\nA1\n\tB1 \n\nSee the site\n"));
    open(flat);
    ASSERT_TRUE(test::spinUntil([&] { return settled(); }, 120000)) << lines.join(QLatin1Char('\n')).toStdString();
    ASSERT_EQ(viewer->state(), DocxViewerState::shown) << lines.join(QLatin1Char('\n')).toStdString();
    // The line carries the version of the drawing library, so this text has to change together
    // with the bundled one.
    EXPECT_TRUE(lines.contains(QStringLiteral("docx viewer: page ready (docx-preview 0.4.1)")));
    ASSERT_TRUE(notifier.value().has_value());
    EXPECT_EQ(notifier.value()->state, DocxViewerState::shown);
    EXPECT_TRUE(notifier.value()->renderMs.has_value());

    const struct {
        QString from;
        QString to;
        QString words;
    } marks[] = {
        {QStringLiteral("beta"), QStringLiteral("gamma"), QStringLiteral("betagamma")},
        {QStringLiteral("next"), QStringLiteral("B1"), QStringLiteral("nextA1B1")},
    };
    int number = 0;
    for (const auto& mark : marks) {
        SCOPED_TRACE(mark.words.toStdString());
        selectInPage(mark.from, mark.to);
        ASSERT_TRUE(test::spinUntil([&] { return viewer->pendingSelection().has_value(); }, 60000));
        const BridgeSelection selection = *viewer->pendingSelection();
        EXPECT_EQ(selection.start, flat.indexOf(mark.from));
        // The end is looked for from the start onwards. Beta to gamma gives 6 and 11 + 5 = 16;
        // next to B1 gives 28 and 37 + 2 = 39.
        EXPECT_EQ(selection.end, flat.indexOf(mark.to, selection.start) + mark.to.size());
        EXPECT_EQ(wordsAt(selection.start, selection.end), mark.words);
        ASSERT_TRUE(viewer->markButton()->isEnabled());
        QTest::mouseClick(viewer->markButton(), Qt::LeftButton);
        ++number;
        ASSERT_TRUE(test::spinUntil([&] { return controller.redactions().size() == number; }, 60000));
        EXPECT_EQ(messages->currentText(), QStringLiteral("Section %1 created").arg(number));
        clock->advance(std::chrono::seconds(2));
    }
    const QList<TextRedaction> sections = controller.redactions();
    // Unlike wordsAt, the stored text keeps the separators: 10 characters for [6, 16) and 11 for
    // [28, 39).
    EXPECT_EQ(sections[0].originalText(), QStringLiteral("beta\ngamma"));
    EXPECT_EQ(sections[1].originalText(), QStringLiteral("next\nA1\n\tB1"));

    // Both sections are painted over the drawing, and the selection is gone.
    ASSERT_TRUE(test::spinUntil(
        [&] {
            // Counts distinct section values and not marks, because a section that runs over
            // several lines or cells can be painted as several marks.
            return run(QStringLiteral("new Set(Array.from(document.querySelectorAll('.tr-mark'))"
                                      ".map(m => m.dataset.section)).size"))
                       .toInt() == 2;
        },
        60000));
    EXPECT_TRUE(run(QStringLiteral("getSelection().isCollapsed || getSelection().rangeCount === 0")).toBool());
    test::saveScreen(window.get(), QStringLiteral("docx_viewer_engine_two_marks"));
    EXPECT_EQ(viewer->state(), DocxViewerState::shown);
    EXPECT_TRUE(host->warnings.filter(QStringLiteral("blocked a request")).isEmpty())
        << host->warnings.join(QLatin1Char('\n')).toStdString();
}

// However narrow the view, the sheet starts in view at its left edge and its
// right edge is reached by scrolling.
TEST_F(DocxViewerEngineTest, TheSheetsLeftEdgeIsInViewAtEveryWidth) {
    // The last window is narrower than the sheet at full scale, so there the sheet cannot fit and
    // has to scroll.
    const struct {
        int width;
        int height;
    } sizes[] = {{1100, 800}, {1440, 900}, {560, 700}};
    open(mapping->flatText());
    ASSERT_TRUE(test::spinUntil([&] { return settled(); }, 120000)) << lines.join(QLatin1Char('\n')).toStdString();
    ASSERT_EQ(viewer->state(), DocxViewerState::shown);
    auto* engine = viewer->findChild<QWebEngineView*>();
    ASSERT_NE(engine, nullptr);
    for (const auto& size : sizes) {
        SCOPED_TRACE(size.width);
        window->resize(size.width, size.height);
        // The page has taken the view's new width.
        ASSERT_TRUE(test::spinUntil(
            [&] { return run(QStringLiteral("window.innerWidth")).toInt() == engine->width(); }, 60000));
        // Rectangles are measured from the view's edge, so the page is scrolled to its origin
        // first. The first letter is measured apart from the sheet, to show that the text itself
        // is in view and not just the paper.
        const QVariantMap placed = run(QStringLiteral(R"JS(
            (function () {
              window.scrollTo(0, 0);
              const sheet = document.querySelector('section.docx').getBoundingClientRect();
              const walker = document.createTreeWalker(document.getElementById('tr-document'), NodeFilter.SHOW_TEXT);
              let node = walker.nextNode();
              while (node && !node.data.includes('Alpha')) node = walker.nextNode();
              const range = document.createRange();
              range.setStart(node, 0);
              range.setEnd(node, 1);
              return { sheetLeft: sheet.left, sheetRight: sheet.right, first: range.getBoundingClientRect().left,
                       scrollWidth: document.scrollingElement.scrollWidth, view: window.innerWidth };
            })())JS"))
                                       .toMap();
        const double sheetLeft = placed.value(QStringLiteral("sheetLeft")).toDouble();
        const double first = placed.value(QStringLiteral("first")).toDouble();
        const double view = placed.value(QStringLiteral("view")).toDouble();
        // A centred sheet wider than the view would start left of the origin, where scrolling
        // cannot reach: 794 pixels in a 560-pixel view gives (560 - 794) / 2 = -117.
        EXPECT_GE(sheetLeft, 0.0);
        EXPECT_GE(first, sheetLeft);
        EXPECT_LT(first, view);
        EXPECT_GE(placed.value(QStringLiteral("scrollWidth")).toDouble(),
                  placed.value(QStringLiteral("sheetRight")).toDouble());
        test::saveScreen(window.get(), QStringLiteral("docx_viewer_engine_%1x%2").arg(size.width).arg(size.height));
    }
}

TEST_F(DocxViewerEngineTest, AFlatTextThatIsNotTheDocumentsFallsBack) {
    QString wrong = mapping->flatText();
    // Swaps one letter and keeps the length, so the mismatch lies in the content at offset 0 and
    // the log reads consumed 0/55.
    wrong[0] = QLatin1Char('O');
    open(wrong);
    ASSERT_TRUE(test::spinUntil([&] { return settled(); }, 120000)) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(viewer->fallbackReason(), WebViewFallbackReason::alignmentFailed);
    EXPECT_TRUE(lines.contains(
        QStringLiteral("docx viewer: alignment incomplete — consumed 0/%1, first mismatch at 0").arg(wrong.size())))
        << lines.join(QLatin1Char('\n')).toStdString();
}

TEST_F(DocxViewerEngineTest, FollowingALinkFallsBack) {
    open(mapping->flatText());
    ASSERT_TRUE(test::spinUntil([&] { return settled(); }, 120000)) << lines.join(QLatin1Char('\n')).toStdString();
    ASSERT_EQ(viewer->state(), DocxViewerState::shown);
    run(QStringLiteral("document.querySelector('#tr-document a[href]').click()"));
    ASSERT_TRUE(test::spinUntil([&] { return viewer->state() == DocxViewerState::fallback; }, 60000));
    EXPECT_EQ(viewer->fallbackReason(), WebViewFallbackReason::navigationAttempt);
    // The link's query, ?x=1, is left out of the logged address.
    EXPECT_TRUE(lines.contains(QStringLiteral("docx viewer: page navigated to https://example.com/page; falling back")))
        << lines.join(QLatin1Char('\n')).toStdString();
    // The notifier held the shown outcome before; the fallback has to replace it.
    EXPECT_EQ(notifier.value()->reason, WebViewFallbackReason::navigationAttempt);
    EXPECT_TRUE(host->warnings.filter(QStringLiteral("blocked a request")).isEmpty());
}

}  // namespace
}  // namespace tressel
