// The runner's desktop entries and the sealed-file type, as `cmake --install`
// lays them out, checked with the desktop's own tools.
#include "support/async.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Installs the build tree into a temporary prefix and examines what landed there, calling the
// outside tools through run, which returns exit code and output as a ToolRun. The steps depend on
// their order: the install fills share, update-mime-database compiles the type database under it,
// and the xdg-mime queries then read that database through a prepared environment. Steps that
// later ones rely on use ASSERT and end the test, while independent checks use EXPECT so that one
// run reports them all.
struct ToolRun {
    // Stays -1 when a program does not start or runs out of time, so a comparison with 0 fails
    // then too.
    int exitCode = -1;
    QString output;
};

// An empty environment means the child inherits this process's own.
ToolRun run(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment = {}) {
    QProcess process;
    if (!environment.isEmpty()) {
        process.setProcessEnvironment(environment);
    }
    // Error output joins the normal output, so failure messages show it. A warning from xdg-mime
    // would also end up in the text compared below.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted() || !process.waitForFinished(120000)) {
        return {};
    }
    // The exit code means nothing after a crash, hence -1. Trimming drops the final newline, so
    // the output can be compared with a bare type name.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAll()).trimmed()};
}

TEST(DesktopEntries, InstalledEntriesValidateAndTheSealedTypeIsRecognised) {
    for (const char* tool : {"cmake", "desktop-file-validate", "update-mime-database", "xdg-mime"}) {
        ASSERT_FALSE(QStandardPaths::findExecutable(tool).isEmpty()) << tool << " is missing (scripts/bootstrap)";
    }
    QTemporaryDir prefix;
    ASSERT_TRUE(prefix.isValid());
    // The parent of the binary folder is the build tree that cmake installs from. Without --prefix
    // the files would go to the prefix set at configure time.
    const ToolRun install = run("cmake", {"--install", QStringLiteral(TRESSEL_BIN_DIR "/.."), "--prefix", prefix.path()});
    ASSERT_EQ(install.exitCode, 0) << install.output.toStdString();

    const QDir share(prefix.filePath("share"));
    ASSERT_TRUE(QFile::exists(prefix.filePath("bin/tressel")));
    // The desktop program the launcher starts, the window libraries, the
    // application module and the web engine module lie beside the executable,
    // where they are looked for.
    for (const char* library :
         {"bin/tressel-desktop", "bin/libtressel_window.so", "bin/libtressel_window_foundation.so",
          "bin/libtressel_window_services.so", "bin/libtressel_app.so", "bin/libtressel_webengine.so"}) {
        EXPECT_TRUE(QFile::exists(prefix.filePath(library))) << library;
    }
    // The typeface and its licence lie beside it too.
    for (const char* font : {"bin/assets/fonts/Geist-Regular.ttf", "bin/assets/fonts/GeistMono-Medium.ttf",
                             "bin/assets/fonts/Geist-OFL.txt"}) {
        EXPECT_TRUE(QFile::exists(prefix.filePath(font))) << font;
    }
    for (const char* entry : {"applications/tressel.desktop", "applications/tressel-url-handler.desktop"}) {
        const ToolRun validate = run("desktop-file-validate", {share.filePath(entry)});
        EXPECT_EQ(validate.exitCode, 0) << entry << ": " << validate.output.toStdString();
    }
    // The validator judges the form of an entry, not whether it names the right command and type,
    // so the text is checked as well.
    QFile entry(share.filePath("applications/tressel.desktop"));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(entry.readAll());
    EXPECT_TRUE(text.contains("Exec=tressel --file-path %f"));
    EXPECT_TRUE(text.contains("MimeType=application/vnd.tressel.vovi;"));
    QFile handler(share.filePath("applications/tressel-url-handler.desktop"));
    ASSERT_TRUE(handler.open(QIODevice::ReadOnly));
    const QString handlerText = QString::fromUtf8(handler.readAll());
    EXPECT_TRUE(handlerText.contains("Exec=tressel --url %u"));
    EXPECT_TRUE(handlerText.contains("NoDisplay=true"));
    EXPECT_TRUE(handlerText.contains("MimeType=x-scheme-handler/tresselapp;"));

    // Must run before the queries: xdg-mime looks types up in the compiled database, not in the
    // installed XML.
    const ToolRun update = run("update-mime-database", {share.filePath("mime")});
    ASSERT_EQ(update.exitCode, 0) << update.output.toStdString();

    QTemporaryDir files;
    ASSERT_TRUE(files.isValid());
    // The file is closed and flushed when the lambda returns, so the tool started next sees all
    // the bytes.
    auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile file(files.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return file.fileName();
    };
    // 4 + 1 + 48 + 32 = 85 bytes, with constant filler after the first five.
    const QByteArray sealed = QByteArray("TRVK") + char(1) + QByteArray(48, '\x5a') + QByteArray(32, '\x17');
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Puts the installed database in the user's place, with the system's types still behind it.
    environment.insert("XDG_DATA_HOME", share.path());
    environment.insert("XDG_DATA_DIRS", "/usr/share");
    // With no desktop named, xdg-mime uses its generic lookup instead of a desktop's own tool.
    environment.remove("XDG_CURRENT_DESKTOP");
    environment.remove("DESKTOP_SESSION");
    environment.remove("KDE_FULL_SESSION");
    environment.remove("GNOME_DESKTOP_SESSION_ID");
    const ToolRun byName = run("xdg-mime", {"query", "filetype", write("report.vovi", sealed)}, environment);
    EXPECT_EQ(byName.output, "application/vnd.tressel.vovi");
    // The same bytes without the .vovi ending, so the type has to come from the contents.
    const ToolRun byMagic = run("xdg-mime", {"query", "filetype", write("renamed.bin", sealed)}, environment);
    EXPECT_EQ(byMagic.output, "application/vnd.tressel.vovi");
}

}  // namespace
