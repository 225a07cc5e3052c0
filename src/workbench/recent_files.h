#pragma once

// The recent sealed files of the drop pad: those baked on this device (the
// working folder's "baked") and those received ("received"), newest first,
// at most six of each.
#include "viewers/file_inspection.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

namespace tressel {

enum class WorkbenchRecentKind { baked, received };
enum class WorkbenchRecentState { loading, ready, error };

// The working folder's sub-folder of the kind: "baked" or "received".
QString recentFolderName(WorkbenchRecentKind kind);

struct WorkbenchRecentFile {
    QString path;
    QString name;
    QString subtitle;  // "Baked · 1/5/2027"
    WorkbenchRecentKind kind = WorkbenchRecentKind::baked;

    bool operator==(const WorkbenchRecentFile&) const = default;
};

// One sealed file found in a kind's folder.
struct RecentCandidate {
    QString path;
    QDateTime modified;
    WorkbenchRecentKind kind = WorkbenchRecentKind::baked;
};

inline constexpr int kRecentFilesPerKind = 6;

// "Baked · 1/5/2027": the folder name capitalised, then month/day/year of the
// local modification time without leading zeros.
QString recentSubtitle(WorkbenchRecentKind kind, const QDateTime& modified);

// Newest first (ties by path in ascending code order), then at most six
// baked files followed by at most six received ones.
QList<WorkbenchRecentFile> pickRecentFiles(QList<RecentCandidate> candidates);

// The visible files of a folder with their modification times; a missing
// folder gives none; a failing listing throws. The workbench lists with
// readVisibleFiles, which runs in a worker.
using FolderLister = std::function<QCoro::Task<QList<LocalFileMetadata>>(QString folder)>;

// Lists "baked" and "received" of the working folder with `lister` and keeps
// the sealed files. Throws what the lister throws.
QCoro::Task<QList<WorkbenchRecentFile>> listRecentFiles(QString workingFolder, FolderLister lister);

}  // namespace tressel
