/*
 * Answers questions about local files: whether a byte can be read, what a folder visibly holds,
 * when a file changed, and whether its JSON parses. Each coroutine moves its arguments into a
 * closure and hands that to runInBackground, while the plain functions do the work on the calling
 * thread and may block it. No state is kept between calls. Many refusals come back as false, an
 * empty list or no value, but a failed listing and text that is unreadable or not UTF-8 raise
 * exceptions.
 */
#include "viewers/file_inspection.h"

#include "foundation/file_helpers.h"
#include "foundation/utf8_validator.h"
#include "sealing/guarded_worker.h"

#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace tressel {

namespace {

std::unique_ptr<QIODevice> openFileDevice(const QString& path) { return std::make_unique<QFile>(path); }

// Walks JSON events without building a tree, refusing nesting beyond the cap.
class DepthCappedSax : public nlohmann::json::json_sax_t {
public:
    explicit DepthCappedSax(std::size_t maxDepth) : maxDepth_(maxDepth) {}

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override { return false; }

private:
    // A false return makes the parser stop at once, so with a cap of 64 the 65th open container
    // ends the parse.
    bool enter() { return ++depth_ <= maxDepth_; }
    // Closing gives the level back, so the cap bounds nesting and not the number of containers:
    // [[],[]] peaks at 2.
    bool leave() {
        --depth_;
        return true;
    }

    std::size_t maxDepth_;
    std::size_t depth_ = 0;
};

}  // namespace

bool canReadLocalFileNow(const QString& path, const LocalFileDeviceFactory& devices) {
    // Only a regular file (or a link to one): a pipe or a device would block
    // the open or never end.
    if (!QFileInfo(path).isFile()) {
        return false;
    }
    std::unique_ptr<QIODevice> device = devices ? devices(path) : openFileDevice(path);
    if (!device || !device->open(QIODevice::ReadOnly)) {
        return false;
    }
    bool readable = true;
    // An empty file has no byte to give; reading it would return 0 and be mistaken for a failure.
    if (device->size() > 0) {
        char byte = 0;
        readable = device->read(&byte, 1) == 1;
    }
    device->close();
    // Asked after close() so that a failed close counts too. A device that is not a QFileDevice
    // casts to null and is judged by its open and read alone.
    if (auto* file = qobject_cast<QFileDevice*>(device.get()); file && file->error() != QFileDevice::NoError) {
        readable = false;
    }
    return readable;
}

QCoro::Task<bool> canReadLocalFile(QString path, LocalFileDeviceFactory devices) {
    // The closure owns the path and the factory, so the worker does not depend on the caller's
    // copies.
    auto check = [path = std::move(path), devices = std::move(devices)] { return canReadLocalFileNow(path, devices); };
    auto work = runInBackground(std::move(check));
    co_return co_await std::move(work);
}

std::optional<LocalFileMetadata> readLocalFileMetadataNow(const QString& file) {
    // Status of what a link points to; a vanished or refused file is not regular.
    const QFileInfo info(file);
    if (!info.isFile()) {
        return std::nullopt;
    }
    const QDateTime modified = info.lastModified();
    // A file without a usable modification time is reported as absent, so callers never get an
    // invalid date.
    if (!modified.isValid()) {
        return std::nullopt;
    }
    return LocalFileMetadata{file, modified.toLocalTime(), info.size()};
}

QCoro::Task<std::optional<LocalFileMetadata>> readLocalFileMetadata(QString file) {
    auto read = [file = std::move(file)] { return readLocalFileMetadataNow(file); };
    auto work = runInBackground(std::move(read));
    co_return co_await std::move(work);
}

bool isHiddenEntryPath(const QString& path) {
    QString normalized = path;
    normalized.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Without a separator lastIndexOf gives -1, and the name starts at 0, the whole path. Only the
    // last part counts: a/.b/c.txt is visible, a\.env is hidden.
    const QString name = normalized.mid(normalized.lastIndexOf(QLatin1Char('/')) + 1);
    return name.startsWith(QLatin1Char('.'));
}

QList<LocalFileMetadata> readVisibleFilesNow(const QString& directory) {
    namespace fs = std::filesystem;
    const fs::path folder(QFile::encodeName(directory).toStdString());
    // The error_code overload makes a missing or refused folder read as "not a directory" instead
    // of throwing.
    std::error_code status;
    if (!fs::is_directory(folder, status)) {
        return {};
    }
    QList<LocalFileMetadata> files;
    // The iterator raises filesystem_error when the listing itself fails.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        // One entry whose status cannot be read is skipped and does not end the listing.
        std::error_code entryStatus;
        if (!entry.is_regular_file(entryStatus)) {
            continue;
        }
        const QString path = QFile::decodeName(entry.path().c_str());
        if (isHiddenEntryPath(path)) {
            continue;
        }
        // The file may vanish after the check above; it is then left out.
        if (auto metadata = readLocalFileMetadataNow(path)) {
            files.append(std::move(*metadata));
        }
    }
    return files;
}

QCoro::Task<QList<LocalFileMetadata>> readVisibleFiles(QString directory) {
    auto list = [directory = std::move(directory)] { return readVisibleFilesNow(directory); };
    auto work = runInBackground(std::move(list));
    co_return co_await std::move(work);
}

std::optional<QByteArray> readUtf8FileCapped(const QString& path, qint64 maxBytes) {
    if (!QFileInfo(path).isFile()) {
        throw std::runtime_error(QStringLiteral("Cannot read %1: not a regular file").arg(path).toStdString());
    }
    // Bounded as every read of a file is: no further than the cap, nor past
    // a file that grows while it is read.
    QByteArray bytes;
    try {
        // Zero stands for "no cap" in this function and is passed on as -1.
        bytes = readFile(path, maxBytes > 0 ? maxBytes : -1);
    } catch (const ReadLimitError& error) {
        // Only running past the cap becomes an empty result; any other limit error goes on to the
        // caller.
        if (error.pastCap()) {
            return std::nullopt;
        }
        throw;
    }
    // A sequence cut off at the end of the file is an error too.
    if (!Utf8Validator::isValid(bytes)) {
        throw std::runtime_error(QStringLiteral("%1 is not UTF-8 text").arg(path).toStdString());
    }
    return bytes;
}

bool _isMalformedJson(const QByteArray& text) {
    // Text of exactly the cap, 67108864 bytes, is still parsed. isMalformedJsonFile has applied
    // the same cap while reading, so this guards direct callers.
    if (text.size() > kJsonInspectionMaxBytes) {
        return true;
    }
    DepthCappedSax events(kJsonInspectionMaxDepth);
    return !nlohmann::json::sax_parse(text.constData(), text.constData() + text.size(), &events);
}

QCoro::Task<bool> isMalformedJsonFile(QString file) {
    auto check = [file = std::move(file)] {
        const std::optional<QByteArray> text = readUtf8FileCapped(file, kJsonInspectionMaxBytes);
        // No text means the file was over the cap, which counts as malformed without a parse.
        return !text || _isMalformedJson(*text);
    };
    auto work = runInBackground(std::move(check));
    co_return co_await std::move(work);
}

}  // namespace tressel
