/*
 * Builds the drop pad's list of recent files in two stages. The coroutine asks the caller's lister
 * for each kind's sub-folder in turn and collects what passes isTresselFile; the picker then sorts
 * all candidates once and cuts each kind separately. The folder name serves both the lookup on
 * disk and the subtitle, so changing it alters both.
 */
#include "workbench/recent_files.h"

#include "foundation/name_helpers.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace tressel {

QString recentFolderName(WorkbenchRecentKind kind) {
    return kind == WorkbenchRecentKind::baked ? QStringLiteral("baked") : QStringLiteral("received");
}

QString recentSubtitle(WorkbenchRecentKind kind, const QDateTime& modified) {
    QString folder = recentFolderName(kind);
    // Indexing the first character relies on recentFolderName giving non-empty text for both
    // kinds.
    folder[0] = folder.at(0).toUpper();
    const QDate date = modified.toLocalTime().date();
    return QStringLiteral("%1 · %2/%3/%4").arg(folder).arg(date.month()).arg(date.day()).arg(date.year());
}

QList<WorkbenchRecentFile> pickRecentFiles(QList<RecentCandidate> candidates) {
    std::stable_sort(candidates.begin(), candidates.end(), [](const RecentCandidate& a, const RecentCandidate& b) {
        if (a.modified != b.modified) {
            return a.modified > b.modified;
        }
        return a.path < b.path;  // QString compares UTF-16 code units
    });
    QList<WorkbenchRecentFile> result;
    for (const WorkbenchRecentKind kind : {WorkbenchRecentKind::baked, WorkbenchRecentKind::received}) {
        int taken = 0;
        for (const RecentCandidate& c : candidates) {
            if (c.kind != kind) {
                continue;
            }
            // The post-increment lets counts 0 to 5 through, so the seventh match ends this kind's
            // pass. The next kind starts again at the newest candidate.
            if (taken++ == kRecentFilesPerKind) {
                break;
            }
            result.append({c.path, QFileInfo(c.path).fileName(), recentSubtitle(kind, c.modified), kind});
        }
    }
    return result;
}

// Both parameters are taken by value, so the coroutine frame owns them across each co_await.
QCoro::Task<QList<WorkbenchRecentFile>> listRecentFiles(QString workingFolder, FolderLister lister) {
    QList<RecentCandidate> candidates;
    for (const WorkbenchRecentKind kind : {WorkbenchRecentKind::baked, WorkbenchRecentKind::received}) {
        const QString folder = QDir(workingFolder).filePath(recentFolderName(kind));
        const QList<LocalFileMetadata> files = co_await lister(folder);
        for (const LocalFileMetadata& file : files) {
            if (isTresselFile(file.file)) {
                candidates.append({file.file, file.modified, kind});
            }
        }
    }
    co_return pickRecentFiles(std::move(candidates));
}

}  // namespace tressel
