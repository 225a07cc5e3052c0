/*
 * Moves chunks of bytes between threads through bounded queues, so that reading, per-chunk work
 * and writing can overlap. A reader thread fills a queue that next() empties; a stage's thread
 * drains a queue that push() fills, and a relay hands its chunks on to a writer. Closing a queue
 * lets the chunks in it drain, while aborting drops them. An exception on a worker thread is
 * stored in its queue and raised again on the thread that next calls in. A stage needs finish()
 * for its last chunks to be processed, because destroying it earlier aborts its queue.
 */
#include "sealing/shared/stream_pipeline.h"

#include "foundation/file_helpers.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

namespace tressel::shared {

// A full disk in the words every writer uses for it.
FileFailure::FileFailure(const char* what, const QString& path, int error)
    : FileWriteFailure(QStringLiteral("Cannot %1").arg(QLatin1String(what)), path, error) {}

bool isOutOfSpace(const std::exception& failure) {
    // The pointer form of the cast gives null for an unrelated exception type, which then counts
    // as not out of space.
    const auto* file = dynamic_cast<const FileWriteFailure*>(&failure);
    return file && file->outOfSpace();
}

bool ChunkQueue::push(QByteArray chunk) {
    std::unique_lock<std::mutex> lock(mutex_);
    // With a capacity of 1, a second push waits here until pop() has taken the first chunk.
    // Testing aborted_ as well frees a producer whose consumer has died.
    changed_.wait(lock, [&] { return aborted_ || chunks_.size() < capacity_; });
    if (aborted_) {
        return false;
    }
    chunks_.push_back(std::move(chunk));
    changed_.notify_all();
    return true;
}

std::optional<QByteArray> ChunkQueue::pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return aborted_ || closed_ || !chunks_.empty(); });
    // closed_ is left out of this test on purpose: after close() the remaining chunks are still
    // handed out, and the end shows once none is left.
    if (aborted_ || chunks_.empty()) {
        return std::nullopt;
    }
    QByteArray chunk = std::move(chunks_.front());
    chunks_.pop_front();
    changed_.notify_all();
    return chunk;
}

void ChunkQueue::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

void ChunkQueue::abort(std::exception_ptr failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    aborted_ = true;
    // The first failure wins. A later abort, such as the one without a failure from a destructor,
    // neither replaces nor erases it.
    if (failure && !failure_) {
        failure_ = std::move(failure);
    }
    chunks_.clear();
    changed_.notify_all();
}

bool ChunkQueue::aborted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return aborted_;
}

std::exception_ptr ChunkQueue::failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

qint64 readFullyAt(int fd, char* data, qint64 size, qint64 offset, const QString& path) {
    qint64 filled = 0;
    // One pread may return less than asked: for 10 bytes it can give 4, and the loop then asks for
    // 6 at offset + 4. The descriptor's own position does not move.
    while (filled < size) {
        const ssize_t n = ::pread(fd, data + filled, static_cast<size_t>(size - filled), offset + filled);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw FileFailure("read", path, errno);
        }
        if (n == 0) {
            break;
        }
        filled += n;
    }
    return filled;
}

void writeFully(int fd, const char* data, qint64 size, const QString& path) {
    // A write may take part of the data, so the pointer and the remaining size advance by what was
    // accepted.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw FileFailure("write", path, errno);
        }
        data += n;
        size -= n;
    }
}

FileReadAhead::FileReadAhead(const QString& path, qint64 offset, qint64 chunkSize, qint64 limit, size_t depth)
    : path_(path), queue_(depth) {
    fd_ = openRegularFileForReading(path);
    std::optional<ReadBound> bound;
    try {
        // A destructor does not run for an object whose constructor throws, so the descriptor has
        // to be closed here.
        bound.emplace(fd_, path);
    } catch (...) {
        ::close(fd_);
        throw;
    }
    thread_ = std::thread([this, chunkSize, limit, offset, bound = *bound] {
        try {
            qint64 remaining = limit < 0 ? std::numeric_limits<qint64>::max() : limit;
            qint64 position = std::max<qint64>(offset, 0);
            // With 4-byte chunks, a 10-byte file gives 4, 4 and 2, and the short read ends the
            // loop. An 8-byte file gives 4 and 4, and a third read of 0 bytes ends it. With a
            // limit of 6 the second read asks for 2 and leaves nothing remaining.
            for (;;) {
                // A file may end up to its bound; a read past it shows a file
                // that grew (or never ends) and refuses it.
                const qint64 want = std::min(chunkSize, remaining);
                QByteArray chunk(want, Qt::Uninitialized);
                const qint64 filled = readFullyAt(fd_, chunk.data(), want, position, path_);
                position += filled;
                // Checked before the push, so a chunk that breaks the bound is not handed to the
                // consumer.
                bound.check(position);
                if (filled == 0) {
                    queue_.close();
                    return;
                }
                chunk.truncate(filled);
                remaining -= filled;
                if (!queue_.push(std::move(chunk))) {
                    return;
                }
                if (filled < want || remaining == 0) {
                    queue_.close();
                    return;
                }
            }
        } catch (...) {
            queue_.abort(std::current_exception());
        }
    });
}

FileReadAhead::~FileReadAhead() {
    // The abort wakes a reader blocked on a full queue; without it the join could wait forever.
    // The descriptor is closed after the join because the thread reads from it.
    queue_.abort();
    if (thread_.joinable()) {
        thread_.join();
    }
    ::close(fd_);
}

bool FileReadAhead::next(QByteArray& chunk) {
    std::optional<QByteArray> next = queue_.pop();
    if (!next) {
        // An empty result means either the end or a failure, and the stored failure tells them
        // apart.
        if (auto failure = queue_.failure()) {
            std::rethrow_exception(failure);
        }
        return false;
    }
    chunk = std::move(*next);
    return true;
}

ChunkStage::ChunkStage(size_t depth, Drain drain, const char* stoppedText)
    : queue_(depth), stoppedText_(stoppedText) {
    // The thread starts last, when the queue it drains is already built. The catch is needed
    // because an exception leaving a thread function would terminate the process.
    thread_ = std::thread([this, drain = std::move(drain)] {
        try {
            drain(queue_);
        } catch (...) {
            queue_.abort(std::current_exception());
        }
    });
}

ChunkStage::~ChunkStage() {
    if (!finished_) {
        queue_.abort();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ChunkStage::push(QByteArray chunk) {
    if (!queue_.push(std::move(chunk))) {
        if (auto failure = queue_.failure()) {
            std::rethrow_exception(failure);
        }
        throw std::runtime_error(stoppedText_);
    }
}

void ChunkStage::finish() {
    finished_ = true;
    queue_.close();
    // After the join the drain can store no further failure, so the check below sees the final
    // outcome.
    if (thread_.joinable()) {
        thread_.join();
    }
    if (auto failure = queue_.failure()) {
        std::rethrow_exception(failure);
    }
}

FileWriteBehind::FileWriteBehind(int fd, QString path, ChunkSinkFactory sink, size_t depth)
    : fd_(fd),
      path_(std::move(path)),
      makeSink_(std::move(sink)),
      stage_(depth, [this](ChunkQueue& queue) { drain(queue); }, "The writer stopped") {}

void FileWriteBehind::drain(ChunkQueue& queue) {
    std::unique_ptr<ChunkSink> sink = makeSink_ ? makeSink_() : nullptr;
    // A failed write leaves this loop as an exception, so onFinish is skipped and the stage stores
    // the failure.
    while (std::optional<QByteArray> chunk = queue.pop()) {
        if (sink) {
            sink->onChunk(*chunk);
        }
        writeFully(fd_, chunk->constData(), chunk->size(), path_);
    }
    if (!queue.aborted() && sink) {
        sink->onFinish(fd_);
    }
}

ChunkRelay::ChunkRelay(ChunkSinkFactory sink, FileWriteBehind& next, int fd, size_t depth)
    : makeSink_(std::move(sink)),
      next_(next),
      fd_(fd),
      stage_(depth, [this](ChunkQueue& queue) { drain(queue); }, "The relay stopped") {}

void ChunkRelay::drain(ChunkQueue& queue) {
    std::unique_ptr<ChunkSink> sink = makeSink_();
    while (std::optional<QByteArray> chunk = queue.pop()) {
        sink->onChunk(*chunk);
        // A writer's failure is raised by this push, aborts the relay's queue and so reaches the
        // relay's producer. The writer is not finished here: it needs its own finish(), after the
        // relay's, and must outlive the relay.
        next_.push(std::move(*chunk));
    }
    if (!queue.aborted()) {
        sink->onFinish(fd_);
    }
}

}  // namespace tressel::shared
