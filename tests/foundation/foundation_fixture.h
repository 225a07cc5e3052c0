#pragma once

// A sandbox for the working-folder and file helpers: preferences in memory
// and in a temporary settings file, the application-support folder and the
// working folders below one temporary folder, and a desktop that only
// records what it was asked to open.
#include "foundation/desktop_launcher.h"
#include "foundation/preferences.h"
#include "foundation/working_folder.h"

#include "support/async.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

namespace tressel::test {

class FoundationSandbox : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        PreferenceStores::install(std::make_shared<PreferenceStores>(
            std::make_shared<MemorySecureStore>(),
            std::make_shared<QSettings>(temp.filePath("prefs.conf"), QSettings::IniFormat)));
        setAppSupportRootForTesting(path("support"));
        DesktopLauncher::install([this](const QUrl& url) {
            launched.append(url);
            return launcherAnswer;
        });
    }

    void TearDown() override {
        DesktopLauncher::install({});
        setAppSupportRootForTesting(QString());
        PreferenceStores::install(nullptr);
    }

    QString path(const QString& relative) const { return QDir::cleanPath(temp.path() + "/" + relative); }

    // Writes a file (and its folders) below the sandbox; returns its path.
    QString writeFile(const QString& relative, const QByteArray& content = "content") const {
        const QString file = path(relative);
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile out(file);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly)) << file.toStdString();
        out.write(content);
        return file;
    }

    void storeWorkingFolder(const QString& folder) { await(saveSharedPref("tressel_directory", folder)); }
    QString storedWorkingFolder() { return await(getSharedPref("tressel_directory")); }

    QTemporaryDir temp;
    QList<QUrl> launched;
    bool launcherAnswer = true;
};

}  // namespace tressel::test
