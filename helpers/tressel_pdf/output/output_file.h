#pragma once

// An output the helper writes (a redacted copy, a page file, a merged PDF, a
// cover), so that nothing is left of it unless it is complete: where the
// file system allows, it has no name until then (O_TMPFILE in the target's
// folder), so that a run killed from outside (the bridge's time-out, the
// application ending) leaves nothing behind either; elsewhere it is written
// under a hidden name beside the target, the one the application's writer
// uses (".<name>.writing-<system>-<pid>-XXXXXX"), which the run's own limits remove
// when they end it (`RemovedOnAbnormalExit`) and the application's next
// writer of that output removes once the run is gone. It is synced before it
// takes the target's name, in one step; a file standing there stays until
// then, and on every failure.
#include "run/run_limits.h"

#include <QString>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace tressel::pdfhelper {

class OutputFile {
public:
    // Refuses with "WRITE_FAILED" when the file cannot be made.
    explicit OutputFile(const QString& target);
    // Removes what was written unless it was placed.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(const char* data, std::size_t size);
    void write(const std::string& text) { write(text.data(), text.size()); }
    std::int64_t offset() const { return offset_; }

    // The open file, for a writer that writes it itself (`write` and
    // `offset` then know nothing of what it wrote).
    std::FILE* stream() const { return file_; }

    // Gives the complete file its name at the target (replacing what was
    // there); refuses with "WRITE_FAILED".
    void place();

private:
    void named();
    [[noreturn]] void fail(const std::string& what) const;

    std::string target_;
    std::string path_;
    // Set once the file has a name on disk (path_).
    std::optional<RemovedOnAbnormalExit> removal_;
    std::FILE* file_ = nullptr;
    std::int64_t offset_ = 0;
    bool placed_ = false;
};

// A private folder for a run that writes several outputs into one folder
// (split-pages' page files), made inside it (so that a rename places them):
// each output is written whole in the private folder (an OutputFile at
// `path`), and all are moved into place only once every one is written
// (`place`). Nothing of a run that fails is left: the folder goes with what
// it holds when this ends unplaced, and when the run's limits or a fault
// end the run (with the outputs moved out so far: `run_limits.h`).
class ScratchFolder {
public:
    // Refuses with "WRITE_FAILED" when the folder cannot be made.
    explicit ScratchFolder(const QString& folder);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // Where the output named `name` is written.
    QString path(const QString& name) const;

    // Moves the outputs written under `names` into the folder, in order
    // (replacing what was there), then removes the private folder;
    // refuses with "WRITE_FAILED". Until every one is placed, a file that
    // stood at an output's place is kept in the private folder: a failure
    // (or an abnormal end) puts each back, and removes the outputs that
    // replaced nothing.
    void place(const std::vector<QString>& names);

private:
    std::string folder_;
    std::string scratch_;
    std::optional<ScratchRemovedOnAbnormalExit> removal_;
    // The outputs' places, the second names of the files that stood there
    // ("" where none did), and how many were moved there.
    std::vector<std::string> targets_;
    std::vector<std::string> kept_;
    std::size_t moved_ = 0;
    bool placed_ = false;
};

}  // namespace tressel::pdfhelper
