#pragma once

// A fixed pool of chunk buffers passed from one producer to several
// consumers without copying. The producer fills slots in order; every
// consumer reads every slot in the same order; a slot is filled again only
// after each consumer has released it. No buffer is allocated after
// construction, so a pass over a file of any size touches the same memory.
#include <QtGlobal>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace tressel::shared {

class ChunkRing {
public:
    // `slotCount` buffers of `capacity` bytes each, read by `consumers` readers.
    ChunkRing(int slotCount, qint64 capacity, int consumers);

    qint64 capacity() const { return capacity_; }

    // Producer: the next free buffer (waits for one); nullptr once aborted.
    char* acquire();
    // Producer: the acquired buffer now holds `size` bytes.
    void publish(qint64 size);
    // Producer: no more chunks will come.
    void close();

    // Consumer `consumer`: its next chunk (waits for one); false at the end.
    // Raises the failure the ring was aborted with, or ends (false) when it
    // was aborted without one.
    bool next(int consumer, const char*& data, qint64& size);
    // Consumer: done with the chunk `next` gave it.
    void release(int consumer);

    // Ends the exchange for everyone, with the failure that caused it.
    void abort(std::exception_ptr failure = nullptr);
    bool aborted() const;
    std::exception_ptr failure() const;

private:
    struct Slot {
        std::unique_ptr<char[]> bytes;
        qint64 size = 0;
        int readers = 0;  // consumers that have not released it yet
    };

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    std::vector<qint64> cursors_;  // per consumer: the sequence number of its next chunk
    qint64 capacity_;
    int consumers_;
    qint64 published_ = 0;
    bool closed_ = false;
    bool aborted_ = false;
    std::exception_ptr failure_;
};

}  // namespace tressel::shared
