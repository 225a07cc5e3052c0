/*
 * Keeps a package's entries and hands out their bytes, whether inflated on demand from a zip,
 * given in memory or linked to an entry of another deck. The three factories fill the same kind of
 * shared `State`, where an entry's index is its position in `entries`, in `cache` and, for an
 * edited deck, in `originIndex`. An empty cache slot means the bytes come from the reader or
 * through the link. Reading can fill the cache, so a const call may change state that edited decks
 * share.
 */
#include "powerpoint/pptx_archive.h"

#include "foundation/log_service.h"
#include "foundation/refusal_lines.h"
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
    state.limits = limits;
    // Built on the state's own QByteArray, not the caller's, so the data stays alive as long as
    // the state does.
    state.reader = std::make_unique<ZipArchiveReader>(state.bytes, limits);
    const auto& infos = state.reader->entries();
    state.entries.reserve(infos.size());
    for (std::size_t i = 0; i < infos.size(); ++i) {
        state.entries.push_back({infos[i].storedName, infos[i].kind, i});
        // Of entries with the same name `find` gives the first. With names a, b, a the third is
        // still in `entries` at index 2, but looking up "a" gives index 0.
        if (!state.firstByName.contains(infos[i].storedName)) {
            state.firstByName.insert(infos[i].storedName, i);
        }
    }
    // Every slot starts empty: opening puts no entry's content in the cache.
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
        // Each slot is filled at once, which is why this state needs no reader: `read` returns
        // from the cache before it would use one.
        state.cache.emplace_back(entries[i].second);
        if (!state.firstByName.contains(name)) {
            state.firstByName.insert(name, i);
        }
    }
    return archive;
}

PptxArchive PptxArchive::edited(const PptxArchive& origin, const std::vector<Edited>& entries) {
    PptxArchive archive;
    archive.state_ = std::make_shared<State>();
    State& state = *archive.state_;
    const State& from = *origin.state_;
    // Entries are always taken from a deck that was read, never through a
    // chain of edits: an entry the origin took from its own origin links
    // there, one the origin holds in memory is shared as it is.
    state.origin = from.reader ? origin.state_ : from.origin;
    state.entries.reserve(entries.size());
    state.cache.reserve(entries.size());
    state.originIndex.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const QString& name = entries[i].name;
        state.entries.push_back({name, ZipEntryInfo::Kind::File, i});
        // An index into the entries of `state.origin`, or -1 when this deck holds the bytes
        // itself.
        std::int64_t link = -1;
        if (entries[i].from) {
            const std::size_t at = entries[i].from->index;
            // `from` has to be an entry of `origin`, as its index is looked up there. If the
            // origin was read from a zip, that index is the link. If the origin is itself an edit
            // whose entry 2 links to 5, the new link is 5, straight to the deck that was read.
            if (from.reader) {
                link = std::int64_t(at);
            } else if (at < from.originIndex.size() && from.originIndex[at] >= 0 && state.origin) {
                link = from.originIndex[at];
            }
        }
        if (link >= 0) {
            state.cache.emplace_back(std::nullopt);
        } else if (entries[i].from) {
            // Reached only when the origin has neither a reader nor a link for the entry; its
            // cache slot is then filled, and this read inflates and charges nothing.
            state.cache.emplace_back(origin.read(*entries[i].from));
        } else {
            state.cache.emplace_back(entries[i].bytes);
        }
        // Pushed for unlinked entries too, so `originIndex` is as long as `entries`; the other
        // methods tell an edited deck by that length.
        state.originIndex.push_back(link);
        if (!state.firstByName.contains(name)) {
            state.firstByName.insert(name, i);
        }
    }
    return archive;
}

std::optional<ZipStoredForm> PptxArchive::storedForm(const PptxEntry& entry) const {
    const State* state = state_.get();
    std::size_t index = entry.index;
    // In an edited deck the link is followed one step, which is enough because an origin always
    // has a reader. An entry with bytes of its own has no stored form to give.
    if (index < state->originIndex.size()) {
        if (state->originIndex[index] < 0 || !state->origin) {
            return std::nullopt;
        }
        index = std::size_t(state->originIndex[index]);
        state = state->origin.get();
    }
    if (!state->reader) {
        return std::nullopt;
    }
    const ZipEntryInfo& info = state->reader->entries().at(index);
    // Tested on the declared size, so an entry over the limit is refused before `verify` works on
    // it.
    if (info.declaredSize > state->limits.maxEntryBytes) {
        throw ZipArchiveError(ZipArchiveError::Reason::EntryTooLarge,
                              QStringLiteral("zip entry %1 inflates to more than the %2 allowed")
                                  .arg(info.storedName, readableSize(state->limits.maxEntryBytes)),
                              info.storedName, 0, state->limits.maxEntryBytes);
    }
    // The stored form goes out without passing through `read`, so the entry is verified here
    // first.
    state->reader->verify(index);
    return state->reader->storedForm(index);
}

std::int64_t PptxArchive::declaredSize(const PptxEntry& entry) const {
    const State* state = state_.get();
    std::size_t index = entry.index;
    // Bytes in memory give their true length; otherwise the zip's declared size is used and
    // nothing is inflated. -1 means that neither is to be had.
    if (const std::optional<QByteArray>& cached = state->cache.at(index)) {
        return cached->size();
    }
    if (index < state->originIndex.size()) {
        if (state->originIndex[index] < 0 || !state->origin) {
            return -1;
        }
        index = std::size_t(state->originIndex[index]);
        state = state->origin.get();
        // `read` keeps a linked entry's bytes in the origin's cache, not in this deck's, so that
        // cache is asked as well.
        if (const std::optional<QByteArray>& cached = state->cache.at(index)) {
            return cached->size();
        }
    }
    return state->reader ? state->reader->entries().at(index).declaredSize : -1;
}

// Matches the exact name. The pointer leads into the state's `entries` and is good only while that
// state lives.
const PptxEntry* PptxArchive::find(const QString& name) const {
    const auto it = state_->firstByName.constFind(name);
    return it == state_->firstByName.constEnd() ? nullptr : &state_->entries[*it];
}

QByteArray PptxArchive::read(const PptxEntry& entry, Keep keep) const {
    // A reference to the slot itself, so the assignment further down fills the cache.
    std::optional<QByteArray>& cached = state_->cache.at(entry.index);
    if (!cached && entry.index < state_->originIndex.size() && state_->originIndex[entry.index] >= 0) {
        // Taken from the deck it was built from: read (and kept, unless
        // asked not to) there.
        PptxArchive origin;
        // A temporary archive over the origin's state: the bytes are charged and cached there, and
        // other decks edited from the same origin find them ready.
        origin.state_ = state_->origin;
        return origin.read(origin.state_->entries.at(std::size_t(state_->originIndex[entry.index])), keep);
    }
    // A cached entry is not charged again; one read without being kept is charged at every read.
    if (cached) {
        return *cached;
    }
    // Media, the bulk of a deck and never read as text, is handed out in
    // place when stored; every other part is a copy of its own.
    QByteArray bytes = isPptxCompressedMedia(entry.name) ? state_->reader->readShared(entry.index)
                                                         : state_->reader->read(entry.index);
    // Charged before the slot is filled, so a meter that runs out here leaves nothing cached.
    chargeWork(WorkMeter::Steps(bytes.size()) * pptxWork::entryByte);
    if (keep == Keep::Kept) {
        cached = bytes;
    }
    return bytes;
}

bool isPptxCompressedMedia(const QString& name) {
    static const QStringList compressed{"png",  "jpg", "jpeg", "gif", "tif", "tiff", "webp", "mp4", "m4v",
                                        "mov",  "mp3", "m4a",  "wma", "wmv", "avi",  "zip",  "docx", "xlsx",
                                        "pptx", "jfif", "emz", "wdp", "heic", "ogg", "webm"};
    // Only what follows the last dot counts, in any case: `ppt/media/image1.PNG` gives "png".
    return compressed.contains(name.section(QLatin1Char('.'), -1).toLower());
}

ZipWriteEntry pptxZipEntry(const QString& name, const QByteArray& bytes) {
    // The same test as in `read`, so media written through here is stored and can be handed out in
    // place when read back.
    const bool stored = isPptxCompressedMedia(name);
    return {name, bytes, stored, stored ? 0 : 1};
}

QByteArray pptxEntryBytes(const PptxArchive& archive, const PptxEntry& entry, PptxArchive::Keep keep) {
    try {
        return archive.read(entry, keep);
    } catch (const ZipArchiveError& e) {
        // Only a zip fault is turned into a malformed-deck error naming the entry; other
        // exceptions pass through unchanged.
        const QString message = QStringLiteral("%1 cannot be read from the package").arg(entry.name);
        log().w(message, e);
        throw malformedPptx(message, {entry.name});
    }
}

// Logs and returns; acting on the error is left to the caller.
void logPptxArchiveError(const QString& what, const ZipArchiveError& error) {
    log().w(QStringLiteral("%1 is not readable").arg(what), error);
}

}  // namespace tressel
