#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace tressel {

class FilePickerService;

// Names inside the working folder and the application-support folder.
namespace folder {
inline constexpr const char* kWorkingFolder = "Tressel";
inline constexpr const char* kRaw = "raw";
inline constexpr const char* kBaked = "baked";
inline constexpr const char* kOpened = "opened";
inline constexpr const char* kReceived = "received";
inline constexpr const char* kWorkingSplit = "working_split";
inline constexpr const char* kWorkingZip = "working_zip";
}  // namespace folder

// The per-user application-support folder (the platform's application data
// location). Tests point it at a temporary folder; an empty path restores it.
QString appSupportRoot();
void setAppSupportRootForTesting(const QString& path);

// The working folder for a chosen folder: `base` joined with "Tressel".
// Throws std::invalid_argument when `base` is blank.
QString tresselSubdirPath(const QString& base);

// A stored folder path trimmed and cleaned ("." and ".." resolved, doubled
// separators collapsed); an empty text stays empty.
QString normalizeStoredDirPath(const QString& stored);

// The stored working folder, cleaned; none when none is stored.
QCoro::Task<std::optional<QString>> currentTresselDirectory();

// Makes sure `base`/`name` exists (an empty name means `base` itself),
// creating missing parents. False when it cannot be made.
bool checkDirectory(const QString& base, const QString& name = QString());

// True when a working folder is stored and it, its four sub-folders and the
// two scratch folders exist or could be made.
QCoro::Task<bool> checkTresselDirectory();

// Lets the user choose a new working folder with `picker` (a dialog over the
// desktop's pickers when none is given). Never throws.
QCoro::Task<void> selectNewDirectory(FilePickerService* picker = nullptr);

// The folder "Tressel" in the application-support folder, created when
// missing. Throws when it cannot be made.
QString getAppSupportDirectory();

// Empties the folder (creating it when missing) and returns it. Links inside
// it are removed, never followed. Throws on failure.
QString cleanWorkingDirectory(const QString& path);

// Shows the folder in the file manager and waits for the desktop's answer.
// Throws "Directory does not exist: …" for a missing folder and "No
// application could show the folder …" when none took it.
QCoro::Task<void> openDirectory(QString path);

// True when `path` is `folder` or lies below it, comparing cleaned absolute
// paths component by component.
bool isPathInside(const QString& path, const QString& folder);

}  // namespace tressel
