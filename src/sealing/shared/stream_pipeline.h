#pragma once

// Overlapping file reads and writes with the cryptography of a streamed
// operation: a thread that reads ahead and a thread that writes behind, each
// joined by a short queue of chunks, so memory stays bounded. A failure on
// either side reaches the operation's own thread at its next step.
#include "foundation/file_helpers.h"

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace tressel::shared {

// A bounded queue of chunks between two threads.
class ChunkQueue {
public:
    explicit ChunkQueue(size_t capacity) : capacity_(capacity) {}

    // Waits for room; false when the queue was aborted.
    bool push(QByteArray chunk);
    // Waits for a chunk; nothing once the queue is closed and empty, or aborted.
    std::optional<QByteArray> pop();
    // No more chunks will come.
    void close();
    // Ends the exchange at once, with the failure (if any) that caused it.
    void abort(std::exception_ptr failure = nullptr);
    std::exception_ptr failure() const;
    bool aborted() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<QByteArray> chunks_;
    size_t capacity_;
    bool closed_ = false;
    bool aborted_ = false;
    std::exception_ptr failure_;
};

// Reads a file from `offset` to its end (or for at most `limit` bytes, when
// not negative) on a thread of its own. The read is bounded (`ReadBound`): a
// file that grows past the size it had when it was opened (or one that never
// ends, such as /proc/self/pagemap) fails the read with ReadLimitError.
class FileReadAhead {
public:
    // Opens the file now; throws when it cannot be opened.
    FileReadAhead(const QString& path, qint64 offset, qint64 chunkSize, qint64 limit = -1, size_t depth = 1);
    ~FileReadAhead();
    FileReadAhead(const FileReadAhead&) = delete;
    FileReadAhead& operator=(const FileReadAhead&) = delete;

    // The next chunk; false at the end. Raises the reader's failure.
    bool next(QByteArray& chunk);

private:
    QString path_;
    int fd_ = -1;
    ChunkQueue queue_;
    std::thread thread_;
};

// Work done on the writer's thread: made there, fed each chunk before it is
// written, told when the last one was written (it may write more through the
// descriptor), and destroyed there.
class ChunkSink {
public:
    virtual ~ChunkSink() = default;
    virtual void onChunk(const QByteArray& chunk) = 0;
    virtual void onFinish(int fd) = 0;
};

using ChunkSinkFactory = std::function<std::unique_ptr<ChunkSink>()>;

// A queue of chunks drained by a thread of its own. The drain runs until the
// queue ends; whatever it raises stops the stage and reaches the producer at
// its next push or at finish. Owners declare it as their last member, so the
// thread is stopped before anything it uses goes away.
class ChunkStage {
public:
    using Drain = std::function<void(ChunkQueue&)>;

    ChunkStage(size_t depth, Drain drain, const char* stoppedText);
    ~ChunkStage();
    ChunkStage(const ChunkStage&) = delete;
    ChunkStage& operator=(const ChunkStage&) = delete;

    // Queues a chunk; raises the stage's failure.
    void push(QByteArray chunk);
    // Waits until the drain has ended; raises the stage's failure.
    void finish();

private:
    ChunkQueue queue_;
    const char* stoppedText_;
    bool finished_ = false;
    std::thread thread_;
};

// Writes chunks to an open file descriptor on a thread of its own.
class FileWriteBehind {
public:
    FileWriteBehind(int fd, QString path, ChunkSinkFactory sink = {}, size_t depth = 1);

    // Queues a chunk; raises the writer's failure.
    void push(QByteArray chunk) { stage_.push(std::move(chunk)); }
    // Waits until everything is written and the finish hook has run; raises
    // the writer's failure.
    void finish() { stage_.finish(); }

private:
    void drain(ChunkQueue& queue);

    int fd_;
    QString path_;
    ChunkSinkFactory makeSink_;
    ChunkStage stage_;
};

// Runs a sink over every chunk on a thread of its own and passes the chunk on
// to a writer, so that the sink's work overlaps both the producer's and the
// writer's. The sink's onFinish gets the writer's descriptor.
class ChunkRelay {
public:
    ChunkRelay(ChunkSinkFactory sink, FileWriteBehind& next, int fd, size_t depth = 1);

    // Queues a chunk; raises the relay's (or the writer's) failure.
    void push(QByteArray chunk) { stage_.push(std::move(chunk)); }
    // Waits until every chunk was passed on and the sink finished.
    void finish() { stage_.finish(); }

private:
    void drain(ChunkQueue& queue);

    ChunkSinkFactory makeSink_;
    FileWriteBehind& next_;
    int fd_;
    ChunkStage stage_;
};

// Opens a regular file for reading and gives its descriptor (the caller
// closes it); anything else (a named pipe, a device, a socket, a folder) is
// refused without waiting on it. Throws on failure.
using ::tressel::openRegularFileForReading;

// Reads up to `size` bytes at `offset` (fewer only at the end of the file);
// throws on failure.
qint64 readFullyAt(int fd, char* data, qint64 size, qint64 offset, const QString& path);

// Writes all of `bytes` at the descriptor's position; throws on failure.
void writeFully(int fd, const char* data, qint64 size, const QString& path);

// The failure of a file operation ("Cannot write <path>: <the system's
// text>"), keeping the system's error number, so that a caller can tell a
// full disk from any other failure.
class FileFailure : public FileWriteFailure {
public:
    FileFailure(const char* what, const QString& path, int error);
};

// Whether `failure` is a write that found no room: the disk, or the
// person's share of it, full.
bool isOutOfSpace(const std::exception& failure);

}  // namespace tressel::shared
