// A seal or an open whose server does not answer (a time-out, a lost
// connection) ends on a card that says so in words and offers "Try again":
// pressed once the server answers again, the same operation runs and
// finishes. The server that does not answer takes the connection and
// never replies, or nothing listens where it should; the one that answers
// is the real local server. A seal whose registration may have happened
// (its answer lost, and the server could not be asked since) offers no retry.
#include "flows_fixture.h"

#include "api/http_reply.h"
#include "support/answer_dropping_relay.h"
#include "support/scripted_responder.h"
#include "support/screens.h"
#include "workbench/duzi_receipts.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>

namespace tressel::test {
namespace retry_cards_tests {
namespace {

using namespace std::chrono_literals;

const PermissionEntry kBob = PermissionEntry::email("bob@corp.example");

class RetryCardsTest : public FlowsTest {
protected:
    // Until `answerAgain()`, every call of the key ring goes to a server
    // that never answers, with the time-outs lowered so that the test
    // reaches them at once.
    void stopAnswering() {
        silent_.setTimeouts({.standard = 300ms, .signOut = 300ms, .keys = 300ms});
        silent_.setSessionToken(h.api->sessionToken().value_or(QString()));
        KeyRing::useClient(&silent_);
    }
    void answerAgain() { KeyRing::useClient(h.api.get()); }
    // Until `answerAgain()`, every call of the key ring goes to a port
    // where nothing listens: each connection is refused.
    void refuseConnections() {
        QTcpServer nobody;
        ASSERT_TRUE(nobody.listen(QHostAddress::LocalHost));
        const quint16 port = nobody.serverPort();
        nobody.close();
        refusing_ = std::make_unique<TresselApiClient>(QStringLiteral("http://127.0.0.1:%1/api/v1").arg(port));
        refusing_->setSessionToken(h.api->sessionToken().value_or(QString()));
        KeyRing::useClient(refusing_.get());
    }

    static QPushButton* tryAgain(AlertOverlay* card) {
        return card ? card->findChild<QPushButton*>(QStringLiteral("alert_try_again_button")) : nullptr;
    }
    // The card's buttons, left to right.
    static QStringList buttonTexts(AlertOverlay* card) {
        QList<QPushButton*> buttons = card->findChildren<QPushButton*>();
        std::sort(buttons.begin(), buttons.end(), [card](QPushButton* a, QPushButton* b) {
            return a->mapTo(card, QPoint()).x() < b->mapTo(card, QPoint()).x();
        });
        QStringList texts;
        for (QPushButton* b : buttons) {
            if (b->isVisible()) {
                texts << b->text();
            }
        }
        return texts;
    }
    // A card of a different kind than `than`, or another card than it.
    AlertOverlay* nextCard(QWidget* view, AlertOverlay* than) {
        AlertOverlay* found = nullptr;
        spinUntil([&] {
            found = nullptr;
            for (AlertOverlay* c : view->window()->findChildren<AlertOverlay*>()) {
                if (c->isVisible() && c != than) {
                    found = c;
                }
            }
            return found != nullptr;
        }, 20000);
        return found;
    }
    int requests(const char* route) { return silent.count(route); }

    ScriptedResponder silent{[](const auto&) { return ScriptedResponder::Response::neverAnswer(); }};

private:
    TresselApiClient silent_{silent.apiUrl()};
    std::unique_ptr<TresselApiClient> refusing_;
};

TEST_F(RetryCardsTest, ASealThatGotNoAnswerIsRunAgainFromItsCard) {
    signIn("alice@corp.example");
    auto view = showFlows();
    const QString input = writeFile("pay.csv", "name,salary\nann,10\n");
    view->handleFileSelected(input);
    view->handlePermissionsChanged({kBob});

    stopAnswering();
    view->actions().onDuziPressed();
    AlertOverlay* failed = card(view.get(), 20000);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->content().kind, AlertOverlayContent::Kind::error);
    EXPECT_EQ(failed->content().message,
              "Failed to duzi file: The server did not answer within 300 milliseconds. Try again.");
    EXPECT_EQ(buttonTexts(failed), (QStringList{"Try again", "Done"}));
    EXPECT_EQ(requests("/api/v1/generate_keys_new"), 1);
    EXPECT_TRUE(QDir(workingFolder + "/baked").entryList(QDir::Files).isEmpty());
    // Tab goes as the buttons are shown: "Try again", then "Done".
    ASSERT_NE(tryAgain(failed), nullptr);
    QWidget* afterRetry = tryAgain(failed)->nextInFocusChain();
    while (afterRetry && afterRetry->focusPolicy() == Qt::NoFocus) {
        afterRetry = afterRetry->nextInFocusChain();
    }
    ASSERT_NE(afterRetry, nullptr);
    EXPECT_EQ(qobject_cast<QPushButton*>(afterRetry) ? qobject_cast<QPushButton*>(afterRetry)->text() : QString(),
              QStringLiteral("Done"));
    for (const QSize size : {QSize(1100, 800), QSize(1440, 900)}) {
        view->window()->resize(size);
        QApplication::processEvents();
        saveScreen(view->window(),
                   QStringLiteral("workbench_seal_no_answer_%1x%2").arg(size.width()).arg(size.height()));
    }

    // The form was reset; the card still knows what to seal, and for whom.
    EXPECT_TRUE(view->state().selectedFiles.isEmpty());
    answerAgain();
    ASSERT_NE(tryAgain(failed), nullptr);
    QTest::mouseClick(tryAgain(failed), Qt::LeftButton);
    AlertOverlay* receipt = nextCard(view.get(), failed);
    ASSERT_NE(receipt, nullptr);
    ASSERT_EQ(receipt->content().kind, AlertOverlayContent::Kind::duziReceipt) << receipt->content().message.toStdString();
    const QString baked = receipt->content().bakedFile.value_or(QString());
    ASSERT_TRUE(QFileInfo::exists(baked));
    EXPECT_EQ(receipt->content().openers, QStringList{"bob@corp.example"});
    EXPECT_EQ(documentRow(sha256sum(baked)).value("checksum").toString(), sha256sum(baked));
    EXPECT_EQ(requests("/api/v1/generate_keys_new"), 1);  // the server that did not answer heard nothing more
    dismissCards(view.get());
}

TEST_F(RetryCardsTest, AnOpenThatGotNoAnswerIsRunAgainFromItsCard) {
    RecordedViewer viewer;
    signIn("alice@corp.example");
    auto view = showFlows();
    const QByteArray plain = "name,email\nann,ann@x.org\n";
    view->handleFileSelected(writeFile("people.csv", plain));
    view->handlePermissionsChanged({kBob});
    view->actions().onDuziPressed();
    AlertOverlay* receipt = card(view.get());
    ASSERT_NE(receipt, nullptr);
    const QString sealed = receipt->content().bakedFile.value_or(QString());
    ASSERT_FALSE(sealed.isEmpty());
    dismissCards(view.get());

    stopAnswering();
    view->handleVoviFileSelected(sealed);
    h.clock->advance(100ms);
    AlertOverlay* failed = card(view.get(), 20000);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->content().title, "Vovi could not be opened");
    EXPECT_TRUE(failed->content().message.startsWith("The server did not answer within 300 milliseconds. Try again."))
        << failed->content().message.toStdString();
    EXPECT_EQ(buttonTexts(failed), (QStringList{"Try again", "Done"}));
    EXPECT_TRUE(QDir(workingFolder + "/opened").entryList(QDir::Files).isEmpty());
    const int asked = requests("/api/v1/get_keys");
    EXPECT_GE(asked, 1);
    for (const QSize size : {QSize(1100, 800), QSize(1440, 900)}) {
        view->window()->resize(size);
        QApplication::processEvents();
        saveScreen(view->window(),
                   QStringLiteral("workbench_open_no_answer_%1x%2").arg(size.width()).arg(size.height()));
    }

    answerAgain();
    ASSERT_NE(tryAgain(failed), nullptr);
    QTest::mouseClick(tryAgain(failed), Qt::LeftButton);
    for (int i = 0; i < 10; ++i) {
        QApplication::processEvents();
    }
    h.clock->advance(100ms);
    AlertOverlay* opened = nextCard(view.get(), failed);
    ASSERT_NE(opened, nullptr);
    ASSERT_EQ(opened->content().kind, AlertOverlayContent::Kind::openReceipt) << opened->content().message.toStdString();
    EXPECT_EQ(readAll(opened->content().openedPath), plain);
    EXPECT_EQ(viewer.urls, QList<QUrl>{QUrl::fromLocalFile(opened->content().openedPath)});
    EXPECT_EQ(requests("/api/v1/get_keys"), asked);
    dismissCards(view.get());
}

TEST_F(RetryCardsTest, ALostConnectionOffersTryAgainOnTheSealAndTheOpen) {
    RecordedViewer viewer;
    signIn("alice@corp.example");
    auto view = showFlows();
    view->handleFileSelected(writeFile("people.csv", "name,email\nann,ann@x.org\n"));
    view->handlePermissionsChanged({kBob});
    view->actions().onDuziPressed();
    AlertOverlay* receipt = card(view.get());
    ASSERT_NE(receipt, nullptr);
    const QString sealed = receipt->content().bakedFile.value_or(QString());
    ASSERT_FALSE(sealed.isEmpty());
    dismissCards(view.get());
    const QString lostWords = HttpReply::connectionLostText({}).section(QStringLiteral(" ("), 0, 0);

    refuseConnections();
    view->handleFileSelected(writeFile("pay.csv", "name,salary\nann,10\n"));
    view->handlePermissionsChanged({kBob});
    view->actions().onDuziPressed();
    AlertOverlay* sealFailed = card(view.get(), 20000);
    ASSERT_NE(sealFailed, nullptr);
    EXPECT_TRUE(sealFailed->content().message.contains(lostWords)) << sealFailed->content().message.toStdString();
    EXPECT_EQ(buttonTexts(sealFailed), (QStringList{"Try again", "Done"}));
    dismissCards(view.get());

    view->handleVoviFileSelected(sealed);
    h.clock->advance(100ms);
    AlertOverlay* openFailed = card(view.get(), 20000);
    ASSERT_NE(openFailed, nullptr);
    EXPECT_TRUE(openFailed->content().message.contains(lostWords)) << openFailed->content().message.toStdString();
    EXPECT_EQ(buttonTexts(openFailed), (QStringList{"Try again", "Done"}));
    answerAgain();
    dismissCards(view.get());
}

TEST_F(RetryCardsTest, ASealRunAgainFromItsCardSaysWhenItCanBeOpened) {
    signIn("alice@corp.example");
    auto view = showFlows();
    const QDateTime from(QDate(2040, 1, 2), QTime(3, 4), Qt::UTC);
    view->handleFileSelected(writeFile("later.csv", "name,salary\nann,10\n"));
    view->handlePermissionsChanged({kBob});
    view->handleOpenableAtChanged(from);

    stopAnswering();
    view->actions().onDuziPressed();
    AlertOverlay* failed = card(view.get(), 20000);
    ASSERT_NE(failed, nullptr);
    ASSERT_NE(tryAgain(failed), nullptr) << failed->content().message.toStdString();
    // The form goes on to other seals meanwhile: "Open right away".
    view->handleOpenableAtChanged(std::nullopt);
    answerAgain();
    QTest::mouseClick(tryAgain(failed), Qt::LeftButton);
    AlertOverlay* receipt = nextCard(view.get(), failed);
    ASSERT_NE(receipt, nullptr);
    ASSERT_EQ(receipt->content().kind, AlertOverlayContent::Kind::duziReceipt) << receipt->content().message.toStdString();
    EXPECT_EQ(receipt->content().availableFrom, formatReceiptAvailableFrom(from));
    EXPECT_EQ(receipt->content().openers, QStringList{"bob@corp.example"});
    EXPECT_EQ(receipt->content().expiry, formatReceiptExpiry(view->state().ttl));
    dismissCards(view.get());
}

// The registration's answer is lost and the server cannot be asked whether
// it holds the document: the sealed file is kept (it is registered here),
// and the card says so without offering a retry that could register it twice.
TEST_F(RetryCardsTest, ASealWhoseRegistrationIsUnknownKeepsItsFileAndOffersNoRetry) {
    using Fate = AnswerDroppingRelay::Fate;
    signIn("alice@corp.example");
    auto view = showFlows();
    AnswerDroppingRelay relay(h.server.port(), [](const AnswerDroppingRelay::Seen& request, int) {
        const bool dropped = request.path == "/api/v1/register" || request.path == "/api/v1/get_document_id";
        return dropped ? Fate::dropAnswer : Fate::pass;
    });
    TresselApiClient throughRelay(relay.apiUrl());
    throughRelay.setSessionToken(h.api->sessionToken().value_or(QString()));
    KeyRing::useClient(&throughRelay);
    view->handleFileSelected(writeFile("ledger.csv", "name,salary\nann,10\n"));
    view->handlePermissionsChanged({kBob});
    view->actions().onDuziPressed();
    AlertOverlay* unknown = card(view.get(), 20000);
    answerAgain();
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->content().title, "Registration not confirmed");
    EXPECT_EQ(buttonTexts(unknown), QStringList{"Done"});
    test::saveScreen(view->window(), QStringLiteral("workbench_registration_not_confirmed"));
    const QStringList baked = QDir(workingFolder + "/baked").entryList(QDir::Files);
    ASSERT_EQ(baked.size(), 1);
    const QString kept = workingFolder + "/baked/" + baked.first();
    EXPECT_EQ(unknown->content().message, registrationUnknownText(kept));
    EXPECT_EQ(documentRow(sha256sum(kept)).value("checksum").toString(), sha256sum(kept));
    EXPECT_EQ(relay.count("POST /api/v1/register"), 1);
    dismissCards(view.get());
}

TEST_F(RetryCardsTest, ARefusalInWordsOffersNoRetry) {
    // The server answered: its refusal is final, and the card offers only "Done".
    signIn("carol@corp.example");
    auto view = showFlows();
    view->handleFileSelected(writeFile("notes.txt", "notes"));
    view->handlePermissionsChanged({PermissionEntry::group("no-such-group", std::nullopt)});
    view->actions().onDuziPressed();
    AlertOverlay* refused = card(view.get(), 20000);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->content().kind, AlertOverlayContent::Kind::error);
    EXPECT_EQ(tryAgain(refused), nullptr) << refused->content().message.toStdString();
    EXPECT_EQ(buttonTexts(refused), QStringList{"Done"});
    dismissCards(view.get());
}

}  // namespace
}  // namespace retry_cards_tests
}  // namespace tressel::test
