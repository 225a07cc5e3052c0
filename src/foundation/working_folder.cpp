/*
 * Locates, creates, empties and opens the folders the application works in. The chosen working
 * folder lives in a preference, which is trimmed and cleaned whenever it is read here, and
 * choosing a new one saves it first and then creates its sub-folders. Failures are told in two
 * ways: the check functions log and return false, while getAppSupportDirectory,
 * cleanWorkingDirectory and openDirectory throw. Paths are compared as lists of components, not as
 * text.
 */
#include "foundation/working_folder.h"

#include "foundation/crash_reporter.h"
#include "foundation/desktop_launcher.h"
#include "foundation/file_picker.h"
#include "foundation/log_service.h"
#include "foundation/preferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace tressel {

namespace {

// The shared override has no lock, so it has to be set while no other thread is asking for
// appSupportRoot().
QString& appSupportOverride() {
    static QString path;
    return path;
}

QString joined(const QString& base, const QString& name) {
    // Cleaning after the join absorbs a trailing separator in base: "/data/" and "raw" give
    // "/data//raw", then "/data/raw".
    return QDir::cleanPath(base + QLatin1Char('/') + name);
}

QStringList components(const QString& path) {
    // A relative path is taken from the current directory. "/a//b/../c/" becomes the list a, c,
    // and the root folder becomes an empty list. Links are not resolved, so two routes to one
    // folder compare as different.
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

// Creates the folder and its missing parents; the error text when it fails.
std::optional<QString> makeFolder(const QString& path) {
    if (path.isEmpty()) {
        return QStringLiteral("no folder given");
    }
    std::error_code error;
    // The error_code overload reports file system errors as a value, which lets callers choose
    // between logging and throwing.
    std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(path).toStdString()), error);
    if (error) {
        return QString::fromStdString(error.message());
    }
    // Success is judged by the result as well: a folder must really stand at the path before the
    // caller is told so.
    if (!QFileInfo(path).isDir()) {
        return QStringLiteral("not a folder");
    }
    return std::nullopt;
}

}  // namespace

QString appSupportRoot() {
    // An empty override means none is set. Without one, the platform's answer can itself be empty
    // when no location is known, which getAppSupportDirectory checks for.
    if (!appSupportOverride().isEmpty()) {
        return appSupportOverride();
    }
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

void setAppSupportRootForTesting(const QString& path) { appSupportOverride() = path; }

QString tresselSubdirPath(const QString& base) {
    // Without this check an empty base would join to "/Tressel", a folder at the root of the file
    // system.
    if (base.trimmed().isEmpty()) {
        throw std::invalid_argument("Invalid argument (base): must be a non-blank directory");
    }
    return joined(base, QLatin1String(folder::kWorkingFolder));
}

// For example, "  /data//x/../y/ " becomes "/data/y".
QString normalizeStoredDirPath(const QString& stored) {
    const QString trimmed = stored.trimmed();
    if (trimmed.isEmpty()) {
        return trimmed;
    }
    return QDir::cleanPath(trimmed);
}

QCoro::Task<std::optional<QString>> currentTresselDirectory() {
    const QString stored = normalizeStoredDirPath(co_await getSharedPref(QLatin1String(pref::kTresselDirectory)));
    // A stored text of nothing but spaces is empty after trimming and so counts as no working
    // folder.
    if (stored.isEmpty()) {
        co_return std::nullopt;
    }
    co_return stored;
}

bool checkDirectory(const QString& base, const QString& name) {
    const QString path = name.isEmpty() ? base : joined(base, name);
    // An existing folder returns here, before anything is created or logged. An empty path goes on
    // to makeFolder, which refuses it.
    if (!path.isEmpty() && QFileInfo(path).isDir()) {
        return true;
    }
    if (const auto error = makeFolder(path)) {
        log().e(QStringLiteral("Error creating directory %1: ").arg(base), *error);
        return false;
    }
    log().i(QStringLiteral("Created directory %1").arg(path));
    return true;
}

QCoro::Task<bool> checkTresselDirectory() {
    const QString stored = co_await getSharedPref(QLatin1String(pref::kTresselDirectory));
    log().d(QStringLiteral("checkTresselDirectory: tresselDirectoryStr: %1").arg(stored));
    const QString workingFolder = normalizeStoredDirPath(stored);
    if (workingFolder.isEmpty()) {
        co_return false;
    }
    // The working folder comes first; if it cannot be made, the sub-folders are not tried.
    if (!checkDirectory(workingFolder)) {
        log().e(QStringLiteral("The working folder %1 does not exist and cannot be made").arg(workingFolder));
        co_return false;
    }
    try {
        const QString support = appSupportRoot();
        // The two scratch folders sit directly under the support root, not in the "Tressel" folder
        // that getAppSupportDirectory makes there.
        const std::pair<QString, const char*> folders[] = {
            {workingFolder, folder::kRaw},        {workingFolder, folder::kBaked},
            {workingFolder, folder::kOpened},     {workingFolder, folder::kReceived},
            {support, folder::kWorkingSplit},     {support, folder::kWorkingZip},
        };
        // Every folder is attempted, so as much as possible is ready.
        bool ready = true;
        for (const auto& [base, name] : folders) {
            // checkDirectory has to stay on the left of &&. With ready first, one failure would
            // short-circuit the rest: if "raw" failed, "baked" would not be attempted.
            ready = checkDirectory(base, QLatin1String(name)) && ready;
        }
        co_return ready;
    } catch (const std::exception& error) {
        log().e(QStringLiteral("Error setting up Tressel directory: "), error);
    }
    co_return false;
}

QCoro::Task<void> selectNewDirectory(FilePickerService* picker) {
    try {
        // Lives in the coroutine's frame, so the default picker outlasts the awaits below. A
        // picker passed in has to stay alive until the task ends.
        std::unique_ptr<FilePickerService> ownPicker;
        if (!picker) {
            ownPicker = std::make_unique<FilePickerService>(desktopFilePicker());
            picker = ownPicker.get();
        }

        const QString key = QLatin1String(pref::kTresselDirectory);
        const QString stored = co_await getSharedPref(key);
        const QString current = normalizeStoredDirPath(stored);
        // Writes the cleaned form back once, so that "/data/x/" is stored as "/data/x" even if the
        // user then cancels.
        if (current != stored) {
            co_await saveSharedPref(key, current);
        }

        std::optional<QString> initial;
        if (!current.isEmpty()) {
            // A folder that has gone is not offered as the starting point, but it still counts as
            // the current one in the comparison below.
            if (QFileInfo(current).isDir()) {
                initial = current;
            } else {
                log().w(QStringLiteral("The stored working folder no longer exists: %1").arg(current));
            }
        }

        std::optional<QString> chosen;
        // Records the failure for after the handler, since a co_await cannot stand inside a catch
        // block.
        bool retry = false;
        try {
            chosen = co_await picker->pickDirectory(initial);
        } catch (const std::exception& error) {
            log().e(QStringLiteral("FilePicker error: "), error);
            retry = true;
        }
        if (retry) {
            bool failedAgain = false;
            try {
                // The second try names no starting folder, in case that folder was what made the
                // first one fail.
                chosen = co_await picker->pickDirectory(std::nullopt);
            } catch (const std::exception& error) {
                log().e(QStringLiteral("Second FilePicker attempt failed: "), error);
                failedAgain = true;
            }
            if (failedAgain) {
                co_return;
            }
        }
        // A cancelled or blank choice leaves the stored folder as it was.
        if (!chosen || chosen->trimmed().isEmpty()) {
            co_return;
        }

        // Confirming the current working folder keeps it; any other choice
        // gets its own "Tressel" inside.
        const QString workingFolder = (!current.isEmpty() && components(*chosen) == components(current))
                                          ? current
                                          : tresselSubdirPath(*chosen);
        // Saved before the check, because checkTresselDirectory reads the preference again. With
        // "/data/Tressel" current, choosing "/data/Tressel/" keeps it, while choosing "/other"
        // stores "/other/Tressel".
        co_await saveSharedPref(key, workingFolder);
        co_await checkTresselDirectory();
    } catch (const std::exception& error) {
        log().e(QStringLiteral("Error selecting a new working folder"), error);
        reportToCrashReporter(QStringLiteral("selectNewDirectory"), error);
    }
}

QString getAppSupportDirectory() {
    const QString root = appSupportRoot();
    // An empty root would otherwise put the folder at the root of the file system.
    if (root.isEmpty()) {
        throw std::runtime_error("The application-support folder is unknown");
    }
    const QString path = joined(root, QLatin1String(folder::kWorkingFolder));
    if (const auto error = makeFolder(path)) {
        throw std::runtime_error(QStringLiteral("Could not create %1: %2").arg(path, *error).toStdString());
    }
    return path;
}

QString cleanWorkingDirectory(const QString& path) {
    const QFileInfo info(path);
    // exists() follows links, so a link whose target is gone reports false. The isSymLink() test
    // keeps such a link from being treated as a missing folder; it fails the isDir() check below
    // instead.
    if (!info.exists() && !info.isSymLink()) {
        if (const auto error = makeFolder(path)) {
            throw std::runtime_error(QStringLiteral("Could not create %1: %2").arg(path, *error).toStdString());
        }
        return path;
    }
    if (!info.isDir()) {
        throw std::runtime_error(QStringLiteral("%1 is not a folder").arg(path).toStdString());
    }
    // Hidden and System bring in dot files, broken links and special files, which would otherwise
    // be left behind. NoDotAndDotDot keeps the folder itself and its parent out of the deletion.
    const QFileInfoList entries =
        QDir(path).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo& entry : entries) {
        const QString entryPath = entry.absoluteFilePath();
        // isDir() is also true for a link to a folder, so links are sorted out first and removed
        // as single files, leaving their targets alone.
        const bool removed = (entry.isDir() && !entry.isSymLink()) ? QDir(entryPath).removeRecursively()
                                                                   : QFile::remove(entryPath);
        if (!removed) {
            // The first failure ends the run; entries deleted before it stay deleted.
            throw std::runtime_error(QStringLiteral("Could not delete %1").arg(entryPath).toStdString());
        }
    }
    return path;
}

QCoro::Task<void> openDirectory(QString path) {
    const QString folderPath = QDir::cleanPath(path);
    // Checked before launching, so a missing folder gets its own message rather than the one for a
    // desktop that could not show it.
    if (!QFileInfo(folderPath).isDir()) {
        log().e(QStringLiteral("Warning: Directory does not exist: %1").arg(folderPath));
        throw std::runtime_error(QStringLiteral("Directory does not exist: %1").arg(folderPath).toStdString());
    }
    auto launching = DesktopLauncher::launch(QUrl::fromLocalFile(folderPath));
    if (!co_await std::move(launching)) {
        log().e(QStringLiteral("Error opening directory: %1").arg(folderPath));
        throw std::runtime_error(
            QStringLiteral("No application could show the folder %1").arg(folderPath).toStdString());
    }
}

bool isPathInside(const QString& path, const QString& folder) {
    if (path.isEmpty() || folder.isEmpty()) {
        return false;
    }
    const QStringList inner = components(path);
    const QStringList outer = components(folder);
    // A shorter path cannot lie inside, and this check also keeps inner.at(i) within range in the
    // loop.
    if (inner.size() < outer.size()) {
        return false;
    }
    for (qsizetype i = 0; i < outer.size(); ++i) {
        // Whole names are compared, so "/data/Tressel2" is not inside "/data/Tressel", though its
        // text starts the same. Equal lists pass, which makes a folder count as inside itself.
        if (inner.at(i) != outer.at(i)) {
            return false;
        }
    }
    return true;
}

}  // namespace tressel
