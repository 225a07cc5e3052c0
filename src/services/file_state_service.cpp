/*
 * Keeps one optional path and emits after changing it, so a directly connected slot already reads
 * the new value.
 */
#include "services/file_state_service.h"

namespace tressel {

FileStateService& FileStateService::instance() {
    // Never deleted, so it stays usable during static destruction at exit.
    static FileStateService* const service = new FileStateService;
    return *service;
}

FileStateService::FileStateService(QObject* parent) : QObject(parent) {}

void FileStateService::setPendingFile(const QString& path) {
    pendingFile_ = path;
    Q_EMIT changed();
}

void FileStateService::clearPendingFile() {
    pendingFile_.reset();
    Q_EMIT changed();
}

}  // namespace tressel
