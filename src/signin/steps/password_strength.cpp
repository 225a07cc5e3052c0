/*
 * Asks the server how strong a typed password is and shows the result as a small mark and a
 * feedback box. Each edit calls passwordChanged, which clears the old verdict and starts a 500 ms
 * timer; the timer runs check, which sends the request through the injected transport and emits
 * changed as the state moves. A sequence number shared by passwordChanged and check makes answers
 * for older text fall away. The mark and the feedback do no checking: one is told its state, the
 * other reads the stored verdict.
 */
#include "signin/steps/password_strength.h"

#include "foundation/env_config.h"
#include "foundation/log_service.h"
#include "shell/theme.h"
#include "signin/auth_components.h"
#include "signin/steps/step_host.h"

#include <QFrame>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>
#include <qcoro/qcoronetworkreply.h>

namespace tressel {

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

StrengthTransport httpStrengthRequest() {
    // The parameters are taken by value because the coroutine goes on after the call expression
    // has ended, when references to the caller's temporaries would dangle.
    return [](QUrl url, QHash<QByteArray, QByteArray> headers, QByteArray body) -> QCoro::Task<HttpAnswer> {
        // The manager lives in the coroutine's frame and so outlasts the wait. It owns the reply,
        // and destroying it earlier would destroy the reply too.
        QNetworkAccessManager network;
        QNetworkRequest request(url);
        for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
            request.setRawHeader(it.key(), it.value());
        }
        // A check that does not answer within 10 s reads as unavailable.
        request.setTransferTimeout(10000);
        QNetworkReply* reply = network.post(request, body);
        co_await qCoro(reply).waitForFinished();
        // Without an HTTP response the attribute is an invalid variant and toInt gives 0, which
        // the test below takes as no answer.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray answer = reply->readAll();
        const auto error = reply->error();
        const QString errorText = reply->errorString();
        reply->deleteLater();
        // Qt also sets an error for HTTP statuses such as 400, but those are answers the caller
        // wants to read. A 400 is therefore returned with its body, while a refused connection has
        // status 0 and throws.
        if (status == 0 && error != QNetworkReply::NoError) {
            throw std::runtime_error(errorText.toStdString());
        }
        co_return HttpAnswer{status, answer};
    };
}

// The mark starts hidden to match State::none, and lets mouse events through so that it does not
// block the field it lies over.
StrengthMark::StrengthMark() {
    setObjectName(QStringLiteral("password_strength_mark"));
    setFixedSize(18, 18);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
}

void StrengthMark::setState(State state) {
    state_ = state;
    // The ring turns only while it shows.
    if (state == State::checking && !ring_) {
        // The mark is the ring's Qt parent, so a ring still turning is destroyed with it. The
        // explicit show is needed because a child added to a parent that is already visible stays
        // hidden.
        ring_ = new AuthLoadingMark(QStringLiteral("Checking password strength"), true, this);
        ring_->show();
    } else if (state != State::checking && ring_) {
        delete ring_;
        // Cleared so that the next check makes a new ring; a dangling pointer here would also be
        // deleted a second time.
        ring_ = nullptr;
    }
    setAccessibleName(state == State::strong     ? QStringLiteral("Password is strong enough")
                      : state == State::weak     ? QStringLiteral("Password is not strong enough")
                      : state == State::checking ? QStringLiteral("Checking password strength")
                                                 : QString());
    setVisible(state != State::none);
    // Going from strong to weak leaves the visibility as it was, so the repaint has to be asked
    // for.
    update();
}

// Draws the two final states; while checking, the ring is a child widget that paints itself.
void StrengthMark::paintEvent(QPaintEvent*) {
    if (state_ != State::strong && state_ != State::weak) {
        return;
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool strong = state_ == State::strong;
    p.setPen(QPen(QColor::fromRgba(strong ? palette::success : palette::error), 2.2, Qt::SolidLine, Qt::RoundCap,
                  Qt::RoundJoin));
    if (strong) {
        // The points fit the fixed 18 by 18 size with room for the pen: the tick runs from x 3.5
        // to 14.5, and half of the 2.2 pen widens that to 2.4 and 15.6.
        const QPointF tick[] = {{3.5, 9.5}, {7.5, 13.5}, {14.5, 4.5}};
        p.drawPolyline(tick, 3);
    } else {
        p.drawLine(QPointF(4.5, 4.5), QPointF(13.5, 13.5));
        p.drawLine(QPointF(13.5, 4.5), QPointF(4.5, 13.5));
    }
}

PasswordStrength::PasswordStrength(StrengthTransport request, std::shared_ptr<AuthClock> clock,
                                   std::function<QString()> email, QObject* parent)
    : QObject(parent), request_(std::move(request)), clock_(std::move(clock)), email_(std::move(email)) {}

// Sets the stored verdict without emitting changed, so a display that relies on the signal is not
// told.
void PasswordStrength::reset(bool strongEnough) {
    strongEnough_ = strongEnough;
    suggestions_.clear();
    breachCount_ = 0;
    checking_ = false;
}

// The verdict drops to not strong at once, so an earlier password's approval cannot carry over to
// the new text during the pause. Three quick edits take sequences 1, 2 and 3 and replace the timer
// twice, so one request goes out. If the request for 1 had already been sent, its answer no longer
// matches 3 and is ignored.
void PasswordStrength::passwordChanged(const QString& password) {
    debounce_.reset();
    const int sequence = ++sequence_;
    strongEnough_ = false;
    checking_ = !password.isEmpty();
    suggestions_.clear();
    breachCount_ = 0;
    QPointer<PasswordStrength> self(this);
    debounce_ = clock_->startTimer(std::chrono::milliseconds(500), [self, password, sequence] {
        if (self) {
            auto task = self->check(password, sequence);
            Q_UNUSED(task);
        }
    });
}

// Runs one check for one sequence number. An empty password is settled locally and sends nothing.
// Otherwise changed is emitted when the check starts and again when it settles, unless a newer
// edit or the object's end makes the result useless.
QCoro::Task<void> PasswordStrength::check(QString password, int sequence) {
    if (sequence != sequence_) {
        co_return;
    }
    if (password.isEmpty()) {
        strongEnough_ = false;
        suggestions_.clear();
        breachCount_ = 0;
        checking_ = false;
        emit changed();
        co_return;
    }
    checking_ = true;
    emit changed();
    QPointer<PasswordStrength> self(this);
    // Failing to check counts as not strong enough, so an outage does not let a password through.
    // The lambda uses this directly, so callers must have tested self after the wait.
    auto unavailable = [this] {
        strongEnough_ = false;
        suggestions_ = {QStringLiteral("Unable to check password strength")};
        breachCount_ = 0;
        checking_ = false;
        emit changed();
    };
    log().d(QStringLiteral("Checking password strength (length %1)").arg(password.size()));
    try {
        const QByteArray body = QByteArray::fromStdString(
            Json{{"password", password.toStdString()}, {"email", email_().toStdString()}}.dump());
        const QUrl url(EnvConfig::apiUrl() + QStringLiteral("/password/strength"));
        // The local copy keeps the callable alive in this frame. A coroutine lambda reads its
        // captures from the closure object, and request_ would go with this object if it were
        // destroyed during the wait.
        auto request = request_;
        QHash<QByteArray, QByteArray> headers;
        headers.insert(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json"));
        auto sent = request(url, headers, body);
        const HttpAnswer answer = co_await std::move(sent);
        // Tested before any member is written: the object may be gone, or a newer edit may own the
        // verdict.
        if (!self || sequence != sequence_) {
            co_return;
        }
        if (answer.status == 200) {
            // With exceptions turned off, broken JSON gives a discarded value, which is not an
            // object. It therefore takes the same throw as a wrong top-level type and ends as
            // unavailable.
            const Json json = Json::parse(answer.body.toStdString(), nullptr, false);
            if (!json.is_object()) {
                throw std::runtime_error("the strength answer is not a JSON object");
            }
            QStringList tips;
            // Each level is checked before the next is read, because operator[] on a const JSON
            // object does not handle a missing key. A missing or odd feedback part gives no tips
            // but keeps the verdict.
            if (json.contains("feedback") && json["feedback"].is_object() &&
                json["feedback"].contains("suggestions") && json["feedback"]["suggestions"].is_array()) {
                for (const Json& s : json["feedback"]["suggestions"]) {
                    tips << (s.is_string() ? QString::fromStdString(s.get<std::string>())
                                           : QString::fromStdString(s.dump()));
                }
            }
            const Json strong = json.value("is_strong_enough", Json(false));
            const Json breaches = json.value("breach_count", Json(0));
            // Wrong types fall to the cautious side: the string "true" is not a boolean and counts
            // as not strong. A breach count that is not an integer counts as 0.
            strongEnough_ = strong.is_boolean() && strong.get<bool>();
            breachCount_ = breaches.is_number_integer() ? static_cast<int>(breaches.get<qint64>()) : 0;
            // The server never calls a breached password strong enough; the
            // screen follows it.
            if (breachCount_ > 0) {
                strongEnough_ = false;
            }
            suggestions_ = tips;
            checking_ = false;
            emit changed();
            co_return;
        }
        if (answer.status == 400) {
            const Json json = Json::parse(answer.body.toStdString(), nullptr, false);
            QString message = QStringLiteral("Invalid password");
            if (json.is_object() && json.contains("error_message") && json["error_message"].is_string()) {
                message = QString::fromStdString(json["error_message"].get<std::string>());
            }
            strongEnough_ = false;
            suggestions_ = {message};
            breachCount_ = 0;
            checking_ = false;
            emit changed();
            co_return;
        }
        log().w(QStringLiteral("Password strength check answered %1").arg(answer.status));
        unavailable();
    } catch (const std::exception& e) {
        if (!self) {
            co_return;
        }
        log().e(QStringLiteral("Password strength check failed: "), e);
        // An older request's failure is logged but must not overwrite the state of the check that
        // replaced it.
        if (sequence == sequence_) {
            unavailable();
        }
    }
}

// Returns a new widget without a parent, so the caller must take ownership. The result is null for
// an empty password, during a check, or when there is no tip, breach or approval to show.
QWidget* PasswordStrength::feedback(const QString& password) const {
    const bool show = !password.isEmpty() && !checking_ &&
                      (!suggestions_.isEmpty() || breachCount_ > 0 || strongEnough_);
    if (!show) {
        return nullptr;
    }
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("password_strength_feedback"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 8, 0, 0);
    column->setSpacing(4);
    const QRgb colour = strongEnough_ ? palette::success : palette::warning;
    auto* bar = new QFrame;
    bar->setFixedHeight(3);
    bar->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(cssColor(colour)));
    column->addWidget(bar);
    QString verdict;
    // A breach is tested first because setStrongEnough can raise the flag without touching the
    // count; a count of 3 is then still reported as a breach.
    if (breachCount_ > 0) {
        verdict = QStringLiteral("FOUND IN THE BREACH CHECK · CHOOSE ANOTHER PASSWORD");
    } else if (strongEnough_) {
        verdict = QStringLiteral("STRONG · NOT FOUND IN THE BREACH CHECK");
    } else {
        verdict = QStringLiteral("USE A LONGER, UNIQUE PASSWORD");
    }
    auto* verdictLabel = wrappedTextLabel(verdict, QStringLiteral("color: %1; font-size: 11px; font-weight: 600;").arg(cssColor(colour)));
    verdictLabel->setObjectName(QStringLiteral("password_strength_verdict"));
    column->addWidget(verdictLabel);
    if (breachCount_ > 0) {
        auto* breach = wrappedTextLabel(QStringLiteral("This password appears in %1 known data breaches.").arg(breachCount_),
                                 QStringLiteral("color: %1; font-size: 12px;").arg(cssColor(palette::error)));
        breach->setObjectName(QStringLiteral("password_breach_line"));
        column->addWidget(breach);
    }
    if (!suggestions_.isEmpty()) {
        auto* tips = wrappedTextLabel(suggestions_.join(QStringLiteral(" · ")),
                               QStringLiteral("color: %1; font-size: 12px;").arg(cssColor(palette::body)));
        tips->setObjectName(QStringLiteral("password_suggestions"));
        column->addWidget(tips);
    }
    return box;
}

}  // namespace tressel
