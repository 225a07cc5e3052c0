// Sign-ins that run in the user's browser: social sign-in with PKCE and
// enterprise single sign-on, and the dispatch of their return links.
#include "auth/auth_record.h"
#include "auth/auth_service.h"
#include "auth/session_tokens.h"
#include "foundation/log_service.h"
#include "foundation/preferences.h"

namespace tressel {

namespace {

// Shown for a failed redemption, a login record without an email and a caught exception alike, so
// the user sees one text while the log keeps the particular cause.
const QString kSocialFailureText = QStringLiteral("Sign-in could not be completed. Please try again.");

}  // namespace

// Drops pending social sign-ins and enterprise nonces older than kFlowLifetimeSeconds. It runs
// when a sign-in starts and when a return link is handled, not on a timer, so an expired entry can
// stay in the maps until then but is gone before a return is matched. The comparison is strict: an
// entry aged exactly kFlowLifetimeSeconds still counts, one a second older does not.
void AuthService::pruneExpiredFlows() {
    const QDateTime now = collab_.clock->now();
    for (auto it = pendingSocialFlows_.begin(); it != pendingSocialFlows_.end();) {
        if (it.value()->createdAt.secsTo(now) > kFlowLifetimeSeconds) {
            // erase() returns the next entry, so the iterator advances by hand only when nothing
            // was removed.
            it = pendingSocialFlows_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = pendingEnterpriseNonces_.begin(); it != pendingEnterpriseNonces_.end();) {
        if (it.value().secsTo(now) > kFlowLifetimeSeconds) {
            it = pendingEnterpriseNonces_.erase(it);
        } else {
            ++it;
        }
    }
}

// Stores the outcome and signals only when it differs from the stored one. Two identical failures
// for the same address in a row therefore signal once, unless resetSocialLoginOutcome() clears the
// first in between.
void AuthService::publishOutcome(SocialLoginOutcome outcome) {
    if (socialLoginOutcome_ && *socialLoginOutcome_ == outcome) {
        return;
    }
    socialLoginOutcome_ = std::move(outcome);
    Q_EMIT socialLoginOutcomeChanged();
}

void AuthService::resetSocialLoginOutcome() {
    if (!socialLoginOutcome_) {
        return;
    }
    socialLoginOutcome_.reset();
    Q_EMIT socialLoginOutcomeChanged();
}

// Success here means only that the browser was opened. The result of the sign-in arrives later
// through handleSocialReturn() and is announced by publishOutcome().
QCoro::Task<LoginResult> AuthService::startSocialLogin(QString provider, QString email) {
    const QString trimmed = email.trimmed();
    QString nonce;
    try {
        pruneExpiredFlows();
        nonce = generateNonce();
        auto flow = std::make_shared<SocialFlow>();
        flow->codeVerifier = generateCodeVerifier();
        // Kept in lower case because abandonSocialFlows() compares it exactly with an address
        // normalised the same way.
        flow->email = trimmed.toLower();
        flow->createdAt = collab_.clock->now();
        // Registered before the browser opens, so that the return link, which carries this nonce,
        // finds its verifier and email.
        pendingSocialFlows_.insert(nonce, flow);
        if (!trimmed.isEmpty()) {
            co_await saveSharedPref(QString::fromLatin1(pref::kUsername), trimmed);
        }
        // Only the challenge derived from the verifier goes into the URL. The verifier stays in
        // the flow until redeemSocialCode() sends it along with the code, which ties the code to
        // the sign-in started here.
        const QUrl url = buildOauthStartUrl(relay_->apiBase(), api_->clientInfo(),
                                            codeChallengeFromVerifier(flow->codeVerifier), provider,
                                            socialReturnLink(nonce));
        log().i(QStringLiteral("Opening ") + provider + QStringLiteral(" sign-in in the browser"));
        if (collab_.openBrowser(url)) {
            co_return LoginResult::ok(QStringLiteral("Social login opened"));
        }
    } catch (const std::exception& e) {
        log().w(QStringLiteral("Could not start the social sign-in: "), e);
    }
    // Reached when the browser did not open or something threw; the flow can no longer be
    // completed, so it must not stay pending.
    pendingSocialFlows_.remove(nonce);
    co_return LoginResult::failed(QStringLiteral("Could not open the browser"));
}

void AuthService::abandonSocialFlows(std::optional<QString> exceptEmail) {
    const std::optional<QString> keep =
        exceptEmail ? std::optional<QString>(exceptEmail->trimmed().toLower()) : std::nullopt;
    for (auto it = pendingSocialFlows_.begin(); it != pendingSocialFlows_.end();) {
        if (!keep || it.value()->email != *keep) {
            it = pendingSocialFlows_.erase(it);
        } else {
            ++it;
        }
    }
    // A redemption already running cannot be erased from here, because its coroutine shares the
    // flow. It is marked instead; redeemSocialCode() looks at the mark after its waits and removes
    // the map entry itself.
    for (const auto& flow : std::as_const(inFlightSocialFlows_)) {
        if (!keep || flow->email != *keep) {
            flow->cancelled = true;
        }
    }
}

void AuthService::handleSocialReturn(const SocialReturn& socialReturn) {
    try {
        pruneExpiredFlows();
        if (const auto* invalid = std::get_if<InvalidSocialReturn>(&socialReturn)) {
            log().w(QStringLiteral("Ignoring unusable social return: ") + invalid->reason);
            return;
        }
        if (const auto* code = std::get_if<SocialCodeReturn>(&socialReturn)) {
            // take() removes the flow, so a nonce works once: the same link opened a second time
            // gets a null pointer and ends at the warning below.
            const auto flow = pendingSocialFlows_.take(code->nonce);
            if (flow) {
                inFlightSocialFlows_.insert(code->nonce, flow);
                // The returned task is not awaited. The redemption carries on after this function
                // returns, so it has to catch its own exceptions and report through
                // publishOutcome().
                redeemSocialCode(code->code, code->nonce, flow);
                return;
            }
        } else if (const auto* error = std::get_if<SocialErrorReturn>(&socialReturn)) {
            const auto flow = pendingSocialFlows_.take(error->nonce);
            if (flow) {
                log().w(QStringLiteral("The social sign-in was refused by the provider"));
                publishOutcome(SocialLoginError{error->errorDescription, flow->email});
                return;
            }
        }
        log().w(QStringLiteral("Ignoring a social return that matches no sign-in in progress"));
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Social return could not be handled: "), e);
    }
}

// Exchanges the code for a session, applies it and publishes the outcome. The service may be
// destroyed or the flow cancelled during any wait, hence the guarded pointer and the repeated
// checks of the cancelled mark. A cancelled flow publishes nothing and goes to
// dropCancelledSocialFlow() instead.
QCoro::Task<void> AuthService::redeemSocialCode(QString code, QString nonce, std::shared_ptr<SocialFlow> flow) {
    QPointer<AuthService> self(this);
    // Declared outside the try block so that the failure path below can still tell which session
    // this sign-in obtained.
    std::optional<QString> token;
    bool failed = false;
    try {
        // An abandoned sign-in stores nothing, so it cannot overwrite the
        // credentials of a sign-in that replaced it.
        std::function<bool()> stillWanted = [flow] { return !flow->cancelled; };
        auto redeeming = relay_->redeemOauthCode(code, flow->codeVerifier, stillWanted);
        const StytchAuthResult result = co_await std::move(redeeming);
        if (!self) {
            co_return;
        }
        if (result.success && result.data) {
            token = sessionTokenOf(*result.data);
        }
        if (flow->cancelled) {
            co_await dropCancelledSocialFlow(token);
        } else if (!result.success || !result.data) {
            log().w(QStringLiteral("Social sign-in could not be redeemed: ") + result.error.value_or(QString()));
            publishOutcome(SocialLoginError{kSocialFailureText, flow->email});
        } else {
            const AuthJson& user = userOfRecord(*result.data);
            // The address comes from the login record, not from what the user typed at the start,
            // since the provider account may belong to another address. A record without a user
            // yields an empty address and is handled as a failure.
            const QString address =
                result.data->contains("user") ? jsonTextMember(user, "email").value_or(QString()).trimmed().toLower()
                                              : QString();
            if (address.isEmpty()) {
                co_await dropCancelledSocialFlow(token, QStringLiteral("the login response carried no user email"));
                publishOutcome(SocialLoginError{kSocialFailureText, flow->email});
            } else {
                const auto applied = co_await applyLoginSuccess(result, address);
                if (!self) {
                    co_return;
                }
                // The sign-in may have been abandoned while the login was being applied, so the
                // mark is read again before anything is announced.
                if (flow->cancelled) {
                    co_await dropCancelledSocialFlow(token);
                } else if (!applied) {
                    publishOutcome(SocialLoginError{kSocialFailureText, flow->email});
                } else {
                    co_await saveSharedPref(QString::fromLatin1(pref::kUsername), address);
                    if (flow->cancelled) {
                        co_await dropCancelledSocialFlow(token);
                    } else {
                        publishOutcome(SocialLoginSuccess{address});
                    }
                }
            }
        }
    } catch (const std::exception& e) {
        log().w(QStringLiteral("Social sign-in could not be completed: "), e);
        // C++ does not allow co_await inside a catch handler, so the handler only records the
        // failure and the clean-up that has to wait follows after it.
        failed = true;
    }
    if (failed && self) {
        if (flow->cancelled) {
            try {
                co_await dropCancelledSocialFlow(token);
            } catch (const std::exception& dropError) {
                log().e(QStringLiteral("Dropping a social sign-in failed: "), dropError);
            }
        } else {
            publishOutcome(SocialLoginError{kSocialFailureText, flow->email});
        }
    }
    if (self) {
        inFlightSocialFlows_.remove(nonce);
    }
}

// Clears the stored credentials only when they can belong to the dropped sign-in: the stored
// session token is empty or equals `token`. Without a token there is nothing to compare, so the
// store is left alone.
QCoro::Task<void> AuthService::dropCancelledSocialFlow(std::optional<QString> token, QString reason) {
    log().w(QStringLiteral("Dropping a social sign-in: ") + reason);
    if (!token) {
        co_return;
    }
    const QString stored = co_await getSharedPref(QString::fromLatin1(pref::kSessionToken));
    if (!stored.isEmpty() && stored != *token) {
        co_return;  // a newer sign-in owns the stored session
    }
    co_await clearSessionCredentials();
    notify();
}

bool AuthService::openEnterprisePage(const QString& email, const QString& providerPublicId) {
    pruneExpiredFlows();
    const QString nonce = generateNonce();
    // Stored before the browser opens, with the time that pruneExpiredFlows() measures its age
    // from; completeEnterpriseSignIn() accepts only nonces found here.
    pendingEnterpriseNonces_.insert(nonce, collab_.clock->now());
    const QUrl url = buildSsoAuthorizeUrl(relay_->apiBase(), api_->clientInfo(), email, providerPublicId,
                                          enterpriseReturnLink(nonce));
    if (collab_.openBrowser(url)) {
        return true;
    }
    pendingEnterpriseNonces_.remove(nonce);
    return false;
}

QCoro::Task<LoginResult> AuthService::startEnterpriseLogin(QString email, QString providerPublicId) {
    const QString failure = QStringLiteral("Could not open enterprise login. Try again.");
    try {
        co_await saveSharedPref(QString::fromLatin1(pref::kUsername), email.trimmed());
        if (openEnterprisePage(email, providerPublicId)) {
            co_return LoginResult::ok(QStringLiteral("Enterprise login opened"));
        }
        co_return LoginResult::failed(failure);
    } catch (const std::exception& e) {
        log().w(QStringLiteral("Could not open enterprise login: "), e);
        co_return LoginResult::failed(failure);
    }
}

// Accepts a link only if its nonce was issued by openEnterprisePage() and has not expired, so
// tokens from a link that this application did not ask for are never stored.
QCoro::Task<EnterpriseSignInOutcome> AuthService::completeEnterpriseSignIn(QUrl link) {
    pruneExpiredFlows();
    const EnterpriseReturn parsed = parseEnterpriseReturn(link);
    if (parsed.nonce.isEmpty() || !pendingEnterpriseNonces_.contains(parsed.nonce)) {
        log().w(QStringLiteral("Ignoring an enterprise sign-in completion that this application did not start: ") +
                redactedUri(link));
        co_return EnterpriseSignInOutcome::ignored;
    }
    // Used up before the tokens are looked at: a link without tokens also ends the attempt, and
    // the user has to start again.
    pendingEnterpriseNonces_.remove(parsed.nonce);
    if (parsed.accessToken.isEmpty() || parsed.refreshToken.isEmpty()) {
        log().e(QStringLiteral("Enterprise sign-in returned without its authentication tokens"));
        co_return EnterpriseSignInOutcome::missingTokens;
    }
    QPointer<AuthService> self(this);
    try {
        // Both tokens are stored before checkAuthentication() runs, as it is handed neither of
        // them. If storing or checking throws, the outcome is notSignedIn.
        co_await saveSharedPref(QString::fromLatin1(pref::kAccessToken), parsed.accessToken);
        co_await saveSharedPref(QString::fromLatin1(pref::kRefreshToken), parsed.refreshToken);
        if (!self) {
            co_return EnterpriseSignInOutcome::notSignedIn;
        }
        if (co_await checkAuthentication()) {
            if (self) {
                completeFreshSignIn();
            }
            co_return EnterpriseSignInOutcome::signedIn;
        }
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Error re-checking authentication after SSO: "), e);
    }
    co_return EnterpriseSignInOutcome::notSignedIn;
}

// Routes a return link by its parsed kind. Whatever is not a social return is tried as an
// enterprise one, and its outcome goes to the callback, which may be empty. Social returns,
// unusable ones included, go to handleSocialReturn(), and their outcome is published by the
// service without calling the callback.
QCoro::Task<void> handleSsoCompleteLink(QUrl link, AuthService* service,
                                        std::function<void(EnterpriseSignInOutcome)> onEnterpriseOutcome) {
    const SocialReturn parsed = parseSocialReturn(link);
    if (!service) {
        log().w(QStringLiteral("Sign-in completion link dropped: no authentication service"));
        co_return;
    }
    if (std::holds_alternative<NotSocialReturn>(parsed)) {
        const EnterpriseSignInOutcome outcome = co_await service->completeEnterpriseSignIn(link);
        if (onEnterpriseOutcome) {
            onEnterpriseOutcome(outcome);
        }
        co_return;
    }
    service->handleSocialReturn(parsed);
}

}  // namespace tressel
