#pragma once

// What the screen tests over a signed-in account share (the frame and
// settings tests here, the sign-in screen tests of tests/signin): an
// authentication service over the local server (with a single sign-on
// domain), a connectivity switch, the links handed to the desktop, and an
// account set up through the service.
#include "auth/auth_fixture.h"
#include "foundation/env_config.h"
#include "shell/connectivity_port.h"
#include "shell/theme.h"
#include "support/async.h"

#include <QApplication>

#include <gtest/gtest.h>

namespace tressel::test {

inline const QString kSignInConfig = QStringLiteral(
    R"({"identity": {"sso": [{"domain": "corp.example", "provider_public_id": "oidc-corp"}]}})");

class AccountScreen : public ::testing::Test {
protected:
    AccountScreen() : h(kSignInConfig) {
        AppTheme::apply(*qApp);
        EnvConfig::useServerForTesting(h.server.baseUrl());
    }

    // An account that has passed every gate, set up through the service.
    void setUpFinishedAccount(const QString& email, const QString& password, bool signOut = true) {
        AuthService& s = *h.service;
        ASSERT_TRUE(await(s.login(email, password, true)).success);
        ASSERT_TRUE(await(s.verify(email, h.verificationCode(email))));
        ASSERT_TRUE(std::holds_alternative<PinAccepted>(await(s.handlePin(email, QStringLiteral("4821")))));
        ASSERT_TRUE(await(s.eulaAccept(false)));
        ASSERT_TRUE(await(s.setupDirectory(h.chosenFolder())));
        ASSERT_TRUE(s.isAuthenticated());
        if (signOut) {
            await(s.logout());
            h.makeService();
        }
    }

    AuthHarness h;
    ManualConnectivity connectivity{true};
    QList<QUrl> launched;
    bool launcherWorks = true;
};

}  // namespace tressel::test
