#pragma once

// The application-wide pending file: at most one path handed in from outside
// the workbench (the runner's channel, "--file-path", file links, the menu's
// file dialog). The workbench listens, takes the file and clears it.
#include <QObject>
#include <QString>

#include <optional>

namespace tressel {

class FileStateService : public QObject {
    Q_OBJECT
public:
    // The one instance of the process, created on first use.
    static FileStateService& instance();

    // Tests make their own.
    explicit FileStateService(QObject* parent = nullptr);

    const std::optional<QString>& pendingFile() const { return pendingFile_; }

    // Replaces any pending path and notifies, also when the path is unchanged.
    void setPendingFile(const QString& path);
    // Makes the pending path absent and notifies.
    void clearPendingFile();

Q_SIGNALS:
    // Emitted on every set and clear, synchronously.
    void changed();

private:
    std::optional<QString> pendingFile_;
};

}  // namespace tressel
