#pragma once

// What the sign-in screen knows across every rebuild of its forms: the step
// shown, a wait under way, the request generation and the flow message. The
// fields a user types live in the step that shows them.
#include "shell/app_router.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace tressel {

// The answer of the password-strength request.
struct HttpAnswer {
    int status = 0;
    QByteArray body;
};

// Sends the strength request (address, headers, JSON body); throws when no
// answer came.
using StrengthTransport =
    std::function<QCoro::Task<HttpAnswer>(QUrl url, QHash<QByteArray, QByteArray> headers, QByteArray body)>;

// The flow message under the current form.
struct InlineAuthMessage {
    QString title;
    QString message;
    int kind = 3;  // AuthStatusKind, danger by default

    friend bool operator==(const InlineAuthMessage&, const InlineAuthMessage&) = default;
};

// Where the e-mail-first sign-in stands.
enum class SignInDiscovery { email, discovering, password, enterprise, error };

struct LoginState {
    LoginViewMode mode = LoginViewMode::login;
    bool busy = false;
    // Every request that may be overtaken takes a generation; an answer for
    // an older one is dropped.
    int generation = 0;
    std::optional<InlineAuthMessage> flowMessage;
    // True while the screen makes its controls anew (the focus moves about
    // then without the user leaving a field).
    bool rebuilding = false;

    int nextGeneration() { return ++generation; }
    bool isCurrent(int requestGeneration) const { return requestGeneration == generation; }
};

}  // namespace tressel
