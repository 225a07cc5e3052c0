#pragma once

// The instance lock of this user and environment: a file beside the instance
// channel's socket, held with `flock` until the process ends. Taking it is one
// system call, so a launch knows at once whether it is the instance, before
// any window and before the rest of the application is loaded. Qt Core only:
// the runner takes it before it loads the application module.
#include "foundation/env_config.h"

#include <QString>

namespace tressel {

class InstanceLock {
public:
    // The channel's socket of this user and `environment` (the lock is that
    // path with ".lock"): in the user's runtime folder when it is private,
    // otherwise in a private folder of its own under the temporary folder;
    // empty when no private folder can be had.
    static QString defaultSocketPath(Environment environment = EnvConfig::environment());

    explicit InstanceLock(QString socketPath);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    const QString& socketPath() const { return socketPath_; }

    // True for the one launch that holds the lock, false while another
    // instance, running or still starting, holds it (or there is no socket
    // path). Held until this object or the process ends.
    bool claim();
    bool isClaimed() const { return fd_ >= 0; }

private:
    QString socketPath_;
    int fd_ = -1;
};

}  // namespace tressel
