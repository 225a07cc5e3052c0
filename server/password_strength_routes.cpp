// The password-strength check the registration form asks while the user
// types: a simple length-and-variety rule, and a short list of common
// passwords that stand in for a breach database. A password found in the
// list is never strong enough.
#include "server_context.h"

#include <QHttpServerResponse>

namespace tressel::server {

namespace {

// Both limits are compared with QString::size, which counts UTF-16 units, so a character such as
// an emoji counts as two.
constexpr qsizetype kMinimumLength = 10;
constexpr qsizetype kMaximumLength = 256;

// Common passwords and how many breaches they were seen in (stand-in figures).
const QHash<QString, int>& breachedPasswords() {
    // Built once, on the first call. Keys must be in lower case, because strength looks up the
    // lower-cased password: an entry with a capital letter would never match.
    static const QHash<QString, int> list = {
        {QStringLiteral("password"), 9545824},      {QStringLiteral("password1"), 2418984},
        {QStringLiteral("password123"), 2418984},   {QStringLiteral("123456"), 37359195},
        {QStringLiteral("123456789"), 7016669},     {QStringLiteral("12345678"), 2938592},
        {QStringLiteral("1234567890"), 3612197},    {QStringLiteral("qwerty"), 3946737},
        {QStringLiteral("qwertyuiop"), 1189453},    {QStringLiteral("iloveyou"), 1593388},
        {QStringLiteral("letmein"), 1118532},       {QStringLiteral("welcome"), 1015233},
        {QStringLiteral("monkey"), 1044163},        {QStringLiteral("dragon"), 1036405},
        {QStringLiteral("football"), 656000},       {QStringLiteral("baseball"), 534111},
        {QStringLiteral("sunshine"), 491215},       {QStringLiteral("princess"), 485678},
        {QStringLiteral("trustno1"), 330000},       {QStringLiteral("passw0rd"), 280000},
        {QStringLiteral("correcthorsebatterystaple"), 3645}, {QStringLiteral("correct horse battery staple"), 2},
        {QStringLiteral("changeme123"), 41000},     {QStringLiteral("administrator"), 122000},
    };
    return list;
}

Reply strength(const QHttpServerRequest& request) {
    const Json body = ServerContext::requireJsonObject(request);
    // The contains test has to come first, since the const body may not be indexed with a key it
    // lacks.
    if (!body.contains("password") || !body["password"].is_string()) {
        return {400, Json{{"error_message", "A password is required."}}};
    }
    const QString password = jsonText(body["password"]);
    if (password.size() > kMaximumLength) {
        return {400, Json{{"error_message", "Passwords can be at most 256 characters long."}}};
    }
    const QString email = jsonText(body.value("email", Json())).trimmed().toLower();
    const QString localPart = email.section(QLatin1Char('@'), 0, 0);

    Json suggestions = Json::array();
    bool strong = true;
    if (password.size() < kMinimumLength) {
        strong = false;
        suggestions.push_back("Use at least 10 characters.");
    }
    bool letters = false;
    bool others = false;
    for (const QChar c : password) {
        (c.isLetter() ? letters : others) = true;
    }
    // Both kinds are needed: "1234567890" is long enough but has no letter. An empty password has
    // neither, so it collects this suggestion as well as the one about length.
    if (!letters || !others) {
        strong = false;
        suggestions.push_back("Mix letters with digits, spaces or symbols.");
    }
    // The minimum of three keeps very short names from ruling out ordinary passwords. It also
    // covers a missing email, whose empty local part would count as contained in every password.
    if (localPart.size() >= 3 && password.toLower().contains(localPart)) {
        strong = false;
        suggestions.push_back("Avoid your email address in the password.");
    }
    // The whole password must match, whatever its case. "Password123" passes the length and
    // variety rules with 11 characters, yet is found as "password123" and refused; a password not
    // listed counts 0.
    const int breaches = breachedPasswords().value(password.toLower(), 0);
    if (breaches > 0) {
        strong = false;
        suggestions.push_back("This is a commonly used password.");
    }
    // A weak password is still a 200; 400 is kept for input that cannot be judged. Each rule that
    // clears strong adds a suggestion, so the list is empty exactly when the password is strong
    // enough.
    return {200, Json{{"is_strong_enough", strong},
                      {"feedback", Json{{"suggestions", suggestions}}},
                      {"breach_count", breaches}}};
}

}  // namespace

void registerPasswordStrengthRoutes(QHttpServer& server, ServerContext& context) {
    // strength asks for no account, so the form can use it before one exists.
    addJsonRoute(server, context, QLatin1String(kApiPrefix) + QStringLiteral("/password/strength"),
                 QHttpServerRequest::Method::Post, [](const auto& r) { return strength(r); });
}

}  // namespace tressel::server
