/*
 * Carries an opened file from its temporary place into the opened folder, and picks which opener
 * does that work. formatOpenerFor walks the list built by formatOpeners and takes the first opener
 * that recognises the content; the openers then call back into the helpers here for names, package
 * markers and placing. A free name is chosen first, the file is linked or copied there, and it is
 * made read-only last. copyIntoOpened and placeOpenedBytes do this in a worker, and both let a
 * FileWriteFailure through unchanged while rewording other errors.
 */
#include "services/openers/opener_support.h"

#include "foundation/crash_reporter.h"
#include "foundation/file_helpers.h"
#include "foundation/log_service.h"
#include "foundation/name_helpers.h"
#include "sealing/guarded_worker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tressel {

namespace openers {

// Puts this open's own temporary output at the free name `target`: linked
// there (never replacing a file that appeared meanwhile) and unlinked, or
// copied when the two folders lie on different file systems (a copy that
// fails throws its own words: a full disk is said as such).
bool placeTemporaryOutput(const QString& temp, const QString& target) {
    const QByteArray from = QFile::encodeName(temp);
    const QByteArray to = QFile::encodeName(target);
    // link fails with EEXIST when the name is taken, which is what keeps a file that appeared
    // meanwhile. Removing the temporary name afterwards leaves the data under the target name.
    if (::link(from.constData(), to.constData()) == 0) {
        ::unlink(from.constData());
        return true;
    }
    if (isNoSpaceError(errno)) {
        throw FileWriteFailure(QStringLiteral("Could not place"), target, errno);
    }
    // These three mean that a hard link cannot be made here: another file system, one that doesn't
    // allow links, or too many links to the file. Any other error, a taken name included, returns
    // false for the caller to report.
    if (errno != EXDEV && errno != EPERM && errno != EMLINK) {
        return false;
    }
    copyFileInto(temp, target);
    return true;
}


QString withoutFinalExtension(const QString& name) {
    // "a.b.docx" gives "a.b"; ".env" (dot at 0) and "notes" (no dot, so -1) come back whole.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.left(dot) : name;
}

QString finalExtension(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.mid(dot + 1) : QString();
}

QString unsealedName(const OpenedContent& content) {
    QString trimmed = content.sealedName;
    if (isSealedFileName(trimmed)) {
        // Five characters are the length of ".vovi": "plan.docx.vovi" becomes "plan.docx".
        trimmed.chop(5);
    }
    return trimmed;
}

QString openedPathFor(const OpenedContent& content, const QString& name) {
    QDir().mkpath(content.openedFolder);
    return availableFilePath(content.openedFolder, name);
}

QCoro::Task<QString> copyIntoOpened(const OpenedContent& content, QString from, QString name, const char* failure) {
    try {
        auto copying = runInBackground([opened = content.openedFolder, from = std::move(from), name = std::move(name)] {
            QDir().mkpath(opened);
            const QString target = availableFilePath(opened, name);
            copyFileInto(from, target);
            setFileReadOnly(target);
            return target;
        });
        // Awaited inside the try, so that a failure in the worker is caught here; handing the task
        // back unawaited would let it pass the handlers by.
        co_return co_await std::move(copying);
    } catch (const FileWriteFailure&) {
        throw;
    } catch (const std::exception& error) {
        log().e(QString::fromLatin1(failure), error);
        throw std::runtime_error(failure);
    }
}

QCoro::Task<QString> placeOpenedBytes(const OpenedContent& content) {
    try {
        auto copying = runInBackground([opened = content.openedFolder, temp = content.tempOutput,
                                        name = withoutFinalExtension(content.stem) + content.suffix +
                                               QLatin1Char('.') + content.type] {
            if (!QDir().mkpath(opened)) {
                throw std::runtime_error("could not create the opened folder");
            }
            const QString target = availableFilePath(opened, name);
            if (!placeTemporaryOutput(temp, target)) {
                throw std::runtime_error("could not copy the opened file");
            }
            setFileReadOnly(target);
            return target;
        });
        co_return co_await std::move(copying);
    } catch (const FileWriteFailure& error) {
        // A full disk or a refused write: what it is, never reported as a fault.
        log().e(QStringLiteral("Error saving decrypted file"), error);
        throw;
    } catch (const std::exception& error) {
        log().e(QStringLiteral("Error saving decrypted file"), error);
        // A FileWriteFailure has been caught by the handler above and is not sent to the crash
        // reporter, so the order of the two handlers matters.
        reportToCrashReporter(QStringLiteral("saveDecryptedFile"), error);
        throw std::runtime_error(std::string("Error saving decrypted file: ") + error.what());
    }
}

QString PackageMarkers::mixedDetail(const QString& kind) const {
    return QStringLiteral("it carries the layered-package markers ") + present.join(QStringLiteral(", ")) +
           QStringLiteral(" AND the root part of an ordinary %1 (%2), so it is broken or has been tampered with")
               .arg(kind, rootPart);
}

PackageMarkers packageMarkers(const QString& folder, const QStringList& markerNames, const QString& rootPart) {
    const QDir split(folder);
    PackageMarkers markers;
    for (const QString& name : markerNames) {
        if (QFileInfo::exists(split.filePath(name))) {
            markers.present << name;
        }
    }
    markers.rootPart = rootPart;
    markers.root = QFileInfo::exists(split.filePath(rootPart));
    return markers;
}

}  // namespace openers

const std::vector<std::unique_ptr<FormatOpener>>& formatOpeners() {
    // Built once, on first use, and kept from then on. The lambda fills the vector with push_back
    // because a unique_ptr cannot be copied out of an initializer list.
    static const std::vector<std::unique_ptr<FormatOpener>> all = [] {
        std::vector<std::unique_ptr<FormatOpener>> made;
        made.push_back(openers::makePdfPagesOpener());
        made.push_back(openers::makePresentationOpener());
        made.push_back(openers::makeWordOpener());
        made.push_back(openers::makeWorkbookOpener());
        made.push_back(openers::makeFieldValuesOpener());
        // Stays last because it recognises everything; a docx that is not a zip, for one, is
        // passed over by the Word opener and lands here.
        made.push_back(openers::makePlainFileOpener());
        return made;
    }();
    return all;
}

const FormatOpener& formatOpenerFor(const OpenedContent& content) {
    for (const auto& opener : formatOpeners()) {
        if (opener->recognises(content)) {
            return *opener;
        }
    }
    return *formatOpeners().back();
}

}  // namespace tressel
