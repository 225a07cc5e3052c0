/*
 * Moves chunks from one producer to its consumers under one mutex and one condition variable.
 * Sequence numbers only grow: `published_` counts the chunks filled, and each cursor holds the
 * next chunk its consumer reads. The producer alternates acquire and publish and then closes; a
 * consumer alternates next and release.
 */
#include "sealing/shared/chunk_ring.h"

namespace tressel::shared {

ChunkRing::ChunkRing(int slotCount, qint64 capacity, int consumers)
    : slots_(static_cast<size_t>(slotCount)), cursors_(static_cast<size_t>(consumers), 0), capacity_(capacity),
      consumers_(consumers) {
    for (Slot& slot : slots_) {
        slot.bytes = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(capacity));
    }
}

char* ChunkRing::acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    // With 4 slots, chunk 5 goes into slot 1 and waits until chunk 1 has been released by its
    // readers.
    Slot& slot = slots_[static_cast<size_t>(published_ % static_cast<qint64>(slots_.size()))];
    changed_.wait(lock, [&] { return aborted_ || slot.readers == 0; });
    // The caller fills it without the lock; no consumer reaches this chunk until publish moves
    // `published_`.
    return aborted_ ? nullptr : slot.bytes.get();
}

void ChunkRing::publish(qint64 size) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = slots_[static_cast<size_t>(published_ % static_cast<qint64>(slots_.size()))];
    slot.size = size;
    slot.readers = consumers_;
    ++published_;
    changed_.notify_all();
}

void ChunkRing::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

bool ChunkRing::next(int consumer, const char*& data, qint64& size) {
    std::unique_lock<std::mutex> lock(mutex_);
    const qint64 sequence = cursors_[static_cast<size_t>(consumer)];
    changed_.wait(lock, [&] { return aborted_ || sequence < published_ || closed_; });
    // An abort wins over chunks that are still unread.
    if (aborted_) {
        if (failure_) {
            std::rethrow_exception(failure_);
        }
        return false;
    }
    // Reached only after close; chunks published before it are handed out first.
    if (sequence >= published_) {
        return false;
    }
    const Slot& slot = slots_[static_cast<size_t>(sequence % static_cast<qint64>(slots_.size()))];
    data = slot.bytes.get();
    size = slot.size;
    return true;
}

void ChunkRing::release(int consumer) {
    std::lock_guard<std::mutex> lock(mutex_);
    qint64& sequence = cursors_[static_cast<size_t>(consumer)];
    Slot& slot = slots_[static_cast<size_t>(sequence % static_cast<qint64>(slots_.size()))];
    ++sequence;
    // The last reader frees the slot, which may be the one acquire waits for.
    if (--slot.readers == 0) {
        changed_.notify_all();
    }
}

void ChunkRing::abort(std::exception_ptr failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    aborted_ = true;
    // The first failure stays; later ones do not replace it.
    if (failure && !failure_) {
        failure_ = std::move(failure);
    }
    changed_.notify_all();
}

bool ChunkRing::aborted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return aborted_;
}

std::exception_ptr ChunkRing::failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

}  // namespace tressel::shared
