#pragma once

// File helpers of the streamed sealing operations: every failure is raised
// with a user-facing text.
#include "sealing/shared/crypto_stream_utils.h"
#include "sealing/shared/stream_pipeline.h"

#include <QFile>

#include <unistd.h>

#include <stdexcept>

namespace tressel::shared {

inline void openForReading(QFile& file) {
    // A regular file only: a named pipe would hold the open until a writer came.
    const int fd = openRegularFileForReading(file.fileName());
    if (!file.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw std::runtime_error(
            QStringLiteral("Cannot open %1: %2").arg(file.fileName(), file.errorString()).toStdString());
    }
}

// Reads the next chunk of at most `size` bytes into `chunk`; false at the end.
inline bool readChunk(QFile& file, QByteArray& chunk, qint64 size) {
    chunk.resize(size);
    const qint64 n = file.read(chunk.data(), size);
    if (n < 0) {
        throw std::runtime_error(
            QStringLiteral("Cannot read %1: %2").arg(file.fileName(), file.errorString()).toStdString());
    }
    chunk.resize(n);
    return n > 0;
}

// Up to `size` bytes; fewer only at the end of the file.
inline QByteArray readExactly(QFile& file, qint64 size) {
    QByteArray bytes;
    readChunk(file, bytes, size);
    return bytes;
}

inline void throwIfStopped(const StopCheck& stop) {
    if (stop && stop()) {
        throw OperationStopped();
    }
}

}  // namespace tressel::shared
