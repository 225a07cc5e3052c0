#pragma once

// Reading an input file by path: every read is checked against what it asked
// for and against the file as the first read found it, so a file that
// shrinks, grows or is rewritten while the helper reads it is refused
// ("READ_FAILED", "The PDF <path> changed while it was being read") rather
// than read in part or past its end.
#include "input/input_limits.h"

#include <QByteArray>

#include <QIODevice>
#include <QString>

#include <qpdf/InputSource.hh>

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

namespace tressel::pdfhelper {

// The PDF at a path as its first read found it: the file read through once,
// in pieces, up to the cap and one byte more, its object syntax through the
// token bound from the header on. Every later reader of the run reads
// through its one open descriptor (qpdf, the renderer, the scan pages'
// pictures, and the drawing processes, which inherit it), never the path
// again, and no further than the bytes that read counted: a read that finds
// the file changed since (cut short, grown, rewritten in place) refuses (a
// ReadRefused, which qpdf does not take for damage), and so does every read
// after it.
class CheckedInput {
public:
    // The bounded first read; "READ_FAILED", or a refusal of what it reads.
    static std::shared_ptr<CheckedInput> read(const QString& path);
    // The same input in a drawing process, from the descriptor it inherited
    // and the parent's `stamp()`; "READ_FAILED" when the file is not as the
    // parent's first read found it.
    static std::shared_ptr<CheckedInput> inherited(const QString& path, int descriptor, const std::string& stamp);
    ~CheckedInput();
    CheckedInput(const CheckedInput&) = delete;
    CheckedInput& operator=(const CheckedInput&) = delete;

    const std::string& name() const { return name_; }
    int descriptor() const { return descriptor_; }
    // The bytes the first read counted, and where the header begins.
    std::int64_t size() const { return size_; }
    std::int64_t header() const { return header_; }
    // What the first read found, for a drawing process (`inherited`).
    std::string stamp() const;

    // Reads `length` bytes from `offset` (fewer past the end that the first
    // read counted), all of them from a file still as it found it, or
    // refuses.
    std::size_t readAt(char* buffer, std::size_t length, std::int64_t offset);

    struct Stamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        timespec changed{};
    };

private:
    CheckedInput(std::string name, int descriptor) : name_(std::move(name)), descriptor_(descriptor) {}

    std::string name_;
    int descriptor_;
    std::int64_t size_ = 0;
    std::int64_t header_ = 0;
    Stamp stamp_;
    std::optional<ReadRefused> changed_;
};

// qpdf's source over the input: the bytes from the header to the end that
// the first read counted (qpdf counts offsets from the header), read in
// blocks of its own.
std::shared_ptr<InputSource> boundedSource(std::shared_ptr<CheckedInput> input);

// The renderer's device over the input: the whole file as the first read
// counted it. A read that finds the file changed fails (the renderer sees a
// damaged file) and `refuseIfAnInputChanged` then refuses the run.
class CheckedInputDevice : public QIODevice {
public:
    explicit CheckedInputDevice(std::shared_ptr<CheckedInput> input);
    bool isSequential() const override { return false; }
    qint64 size() const override { return input_->size(); }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    std::shared_ptr<CheckedInput> input_;
};

// Refuses (a ReadRefused) when a read of this run found its file changed,
// whoever was reading it then.
void refuseIfAnInputChanged();
std::optional<ReadRefused> inputChange();

// Reads a whole file; a missing file is refused with "INPUT_NOT_FOUND",
// one that cannot be read with "READ_FAILED", one larger than `maxBytes`
// with `tooLargeCode` ("The <what> is larger than 256 MiB") as soon as more
// than that was read (in pieces of 1 MiB, whatever the file's size on disk
// says). `what` names the file in texts.
QByteArray readWholeFile(const QString& path, const std::string& what, qint64 maxBytes = kMaxReadBytes,
                         const std::string& tooLargeCode = kTooComplexCode);

// For tests: stops the helper at `point` (TRESSEL_PDF_TEST_PAUSE names it),
// says so on standard error and goes on after a byte on standard input, so
// that a test can change the file at a known read (or, at "written", hold a
// split whose page files wait in its private folder).
void pauseForTest(const char* point);

// The same pause in two steps: said on standard error when made, held at
// `hold`. A pause held within a short limit is said before the limit
// starts, so that the test hears it however soon the limit ends the run.
class TestPause {
public:
    explicit TestPause(const char* point);
    void hold() const;

private:
    bool pausing_ = false;
};

}  // namespace tressel::pdfhelper
