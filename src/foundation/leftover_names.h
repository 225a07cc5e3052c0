#pragma once

// The hidden names of what an operation writes before it is done (a file
// aside of an output, a seal's folder in "baked", the PDF helper's private
// folder of a split), which a later operation removes once its writer is
// gone: "<prefix><system>-<pid>-XXXXXX". A process id says whether its
// writer runs only where the reader sees the same processes: on the same
// boot of the same machine, in the same process-id namespace. `system`
// names those (the kernel's boot id, or the host name where there is none,
// and the namespace), so a folder shared between machines or containers
// never has one's live entry judged by another's process table. Header
// only: the PDF helper, which links nothing of the application, names its
// entries the same way.
#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QString>
#include <QSysInfo>

#include <unistd.h>

#include <chrono>

namespace tressel {

// How old an entry of the old form (no system in its name) must be before
// it goes even when a process with its id runs: ids are reused.
inline constexpr std::chrono::hours kLeftoverAge{1};
// How old an entry of another system must be before it goes: its writer's
// liveness cannot be seen from here, so only an age longer than any
// operation's whole run says it is over (the PDF helper's longest budget,
// a 200 MiB input, is under 12 hours: `pdf/redacted_copy_limits.h`, checked
// against this where the helper is run). It also bounds an entry of this
// system whose process id has since been taken by another process.
inline constexpr std::chrono::hours kForeignLeftoverAge{48};

// This system's name in hidden names: 12 lowercase hexadecimal digits.
inline const QString& leftoverSystem() {
    static const QString system = [] {
        QByteArray source;
        QFile boot(QStringLiteral("/proc/sys/kernel/random/boot_id"));
        if (boot.open(QIODevice::ReadOnly)) {
            source = boot.read(64).trimmed();
        }
        source = source.isEmpty() ? "host " + QSysInfo::machineHostName().toUtf8() : "boot " + source;
        char space[128] = {};
        const ssize_t n = ::readlink("/proc/self/ns/pid", space, sizeof space - 1);
        // Where the namespace cannot be read, the host name and this
        // process's id stand in: a system of its own, whose entries other
        // processes judge by age alone, never by their own process table.
        source += n > 0 ? " pid namespace " + QByteArray(space, static_cast<qsizetype>(n))
                        : " namespace unknown " + QSysInfo::machineHostName().toUtf8() + ' ' +
                              QByteArray::number(static_cast<qint64>(::getpid()));
        return QString::fromLatin1(QCryptographicHash::hash(source, QCryptographicHash::Sha256).toHex().left(12));
    }();
    return system;
}

// The owner part of a hidden name made by this process: "<system>-<pid>-".
inline QString leftoverOwner() {
    return leftoverSystem() + QLatin1Char('-') + QString::number(::getpid()) + QLatin1Char('-');
}

// The rest of a hidden name's pattern after its prefix (a regular
// expression): the system (captured as "system"; absent in the old form),
// the process id (captured as "pid") and the six random characters.
inline QString leftoverOwnerPattern() {
    return QStringLiteral("(?:(?<system>[0-9a-f]{12})-)?(?<pid>[1-9][0-9]{0,9})-[A-Za-z0-9]{6}");
}

}  // namespace tressel
