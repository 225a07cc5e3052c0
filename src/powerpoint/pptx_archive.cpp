#include "powerpoint/pptx_archive.h"

#include "foundation/log_service.h"
#include "powerpoint/pptx_duzi_exception.h"
#include "powerpoint/pptx_work.h"

#include <atomic>

namespace tressel {

std::int64_t pptxPackageFileCap() {
    return TestingOverride<std::int64_t, PptxPackageFileCapTag>::current(kPptxReadLimits.maxTotalBytes);
}

PptxArchive PptxArchive::open(const QByteArray& bytes, const ZipReadLimits& limits) {
    PptxArchive archive;
    archive.state_ = std::make_shared<State>();
    State& state = *archive.state_;
    state.bytes = bytes;
    state.reader = std::make_unique<ZipArchiveReader>(state.bytes, limits);
    const auto& infos = state.reader->entries();
    state.entries.reserve(infos.size());
    for (std::size_t i = 0; i < infos.size(); ++i) {
        state.entries.push_back({infos[i].storedName, infos[i].kind, i});
        if (!state.firstByName.contains(infos[i].storedName)) {
            state.firstByName.insert(infos[i].storedName, i);
        }
    }
    state.cache.resize(infos.size());
    return archive;
}

PptxArchive PptxArchive::fromEntries(const std::vector<std::pair<QString, QByteArray>>& entries) {
    PptxArchive archive;
    archive.state_ = std::make_shared<State>();
    State& state = *archive.state_;
    state.entries.reserve(entries.size());
    state.cache.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const QString& name = entries[i].first;
        state.entries.push_back({name, ZipEntryInfo::Kind::File, i});
        state.cache.emplace_back(entries[i].second);
        if (!state.firstByName.contains(name)) {
            state.firstByName.insert(name, i);
        }
    }
    return archive;
}

const PptxEntry* PptxArchive::find(const QString& name) const {
    const auto it = state_->firstByName.constFind(name);
    return it == state_->firstByName.constEnd() ? nullptr : &state_->entries[*it];
}

QByteArray PptxArchive::read(const PptxEntry& entry) const {
    std::optional<QByteArray>& cached = state_->cache.at(entry.index);
    if (!cached) {
        // Media, the bulk of a deck and never read as text, is handed out
        // in place when stored; every other part is a copy of its own.
        cached = isPptxCompressedMedia(entry.name) ? state_->reader->readShared(entry.index)
                                                   : state_->reader->read(entry.index);
        chargeWork(WorkMeter::Steps(cached->size()) * pptxWork::entryByte);
    }
    return *cached;
}

bool isPptxCompressedMedia(const QString& name) {
    static const QStringList compressed{"png",  "jpg", "jpeg", "gif", "tif", "tiff", "webp", "mp4", "m4v",
                                        "mov",  "mp3", "m4a",  "wma", "wmv", "avi",  "zip",  "docx", "xlsx",
                                        "pptx", "jfif", "emz", "wdp", "heic", "ogg", "webm"};
    return compressed.contains(name.section(QLatin1Char('.'), -1).toLower());
}

ZipWriteEntry pptxZipEntry(const QString& name, const QByteArray& bytes) {
    const bool stored = isPptxCompressedMedia(name);
    return {name, bytes, stored, stored ? 0 : 1};
}

QByteArray pptxEntryBytes(const PptxArchive& archive, const PptxEntry& entry) {
    try {
        return archive.read(entry);
    } catch (const ZipArchiveError& e) {
        const QString message = QStringLiteral("%1 cannot be read from the package").arg(entry.name);
        log().w(message, e);
        throw malformedPptx(message, {entry.name});
    }
}

void logPptxArchiveError(const QString& what, const ZipArchiveError& error) {
    log().w(QStringLiteral("%1 is not readable").arg(what), error);
}

}  // namespace tressel
