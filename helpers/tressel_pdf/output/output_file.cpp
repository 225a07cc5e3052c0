#include "output/output_file.h"

#include "command_line/command_line.h"
#include "command_line/helper_error.h"

#include "foundation/leftover_names.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tressel::pdfhelper {

namespace {

// The hidden name the application's writer gives a file aside
// (".<name>.writing-<system>-<pid>-XXXXXX", foundation/leftover_names.h), so
// that the application's next writer into the folder removes one a killed
// run left.
std::string hiddenPattern(const std::string& target) {
    const std::filesystem::path path(target);
    std::string folder = path.parent_path().string();
    if (folder.empty()) folder = ".";
    return folder + "/." + path.filename().string() + ".writing-" + leftoverOwner().toStdString() + "XXXXXX";
}

}  // namespace

OutputFile::OutputFile(const QString& target) : target_(nativePath(target)), path_(hiddenPattern(target_)) {
    std::string folder = std::filesystem::path(target_).parent_path().string();
    if (folder.empty()) folder = ".";
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        fd = ::mkostemp(path_.data(), O_CLOEXEC);
        if (fd >= 0) {
            ::fchmod(fd, 0644);
            named();
        }
    }
    if (fd >= 0) {
        file_ = ::fdopen(fd, "wb");
        if (file_ == nullptr) ::close(fd);
    }
    if (file_ == nullptr) fail("could not be created");
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
}

OutputFile::~OutputFile() {
    if (file_ != nullptr) std::fclose(file_);
    if (removal_ && !placed_) std::remove(path_.c_str());
}

void OutputFile::write(const char* data, std::size_t size) {
    if (size > 0 && std::fwrite(data, 1, size, file_) != size) fail("could not be written");
    offset_ += static_cast<std::int64_t>(size);
}

void OutputFile::place() {
    // Whole on the disk before it has the target's name.
    if (std::fflush(file_) != 0 || ::fsync(::fileno(file_)) != 0) fail(std::string("could not be written: ") + std::strerror(errno));
    if (!removal_) {
        // The complete file gets its hidden name beside the target first.
        const std::string self = "/proc/self/fd/" + std::to_string(::fileno(file_));
        const std::string pattern = path_;
        bool linked = false;
        for (int attempt = 0; attempt < 100 && !linked; ++attempt) {
            path_ = pattern;
            // A fresh name as mkstemp makes one; linkat refuses one that exists.
            const int probe = ::mkstemp(path_.data());
            if (probe < 0) break;
            ::close(probe);
            ::unlink(path_.c_str());
            linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0;
            if (!linked && errno != EEXIST) break;
        }
        if (!linked) fail(std::string("could not be moved into place: ") + std::strerror(errno));
        named();
    }
    const int closed = std::fclose(file_);
    file_ = nullptr;
    if (closed != 0) fail("could not be written");
    std::error_code error;
    std::filesystem::rename(path_, target_, error);
    if (error) fail("could not be moved into place: " + error.message());
    placed_ = true;
}

void OutputFile::named() { removal_.emplace(path_); }

void OutputFile::fail(const std::string& what) const {
    throw HelperError("WRITE_FAILED", "Could not write the PDF " + target_ + ": the file " + what);
}

ScratchFolder::ScratchFolder(const QString& folder) : folder_(nativePath(folder)) {
    if (folder_.empty()) folder_ = ".";
    std::string pattern = folder_ + "/.tressel-pdf-" + leftoverOwner().toStdString() + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw HelperError("WRITE_FAILED", "Could not write into " + folder_ + ": " + std::strerror(errno));
    }
    scratch_ = pattern;
    removal_.emplace(scratch_);
}

ScratchFolder::~ScratchFolder() {
    if (placed_) return;
    // What the outputs moved out so far replaced goes back (from its second
    // name in the private folder); an output that replaced nothing goes.
    for (std::size_t i = 0; i < moved_; ++i) {
        if (!kept_[i].empty()) {
            ::rename(kept_[i].c_str(), targets_[i].c_str());
        } else {
            ::unlink(targets_[i].c_str());
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
}

QString ScratchFolder::path(const QString& name) const {
    return QFile::decodeName(QByteArray::fromStdString(scratch_ + "/")) + name;
}

void ScratchFolder::place(const std::vector<QString>& names) {
    targets_.clear();
    targets_.reserve(names.size());
    for (const QString& name : names) targets_.push_back(folder_ + "/" + nativePath(name));
    // Every name decided before the first move: the handler of an abnormal
    // end reads these lists as they are.
    kept_.assign(targets_.size(), std::string());
    const auto fail = [&](const std::string& target, const char* what) {
        throw HelperError("WRITE_FAILED", "Could not write the PDF " + target + ": the file " + what + ": " +
                                              std::strerror(errno));
    };
    for (std::size_t i = 0; i < targets_.size(); ++i) {
        // A file standing at the target keeps a second name in the private
        // folder until all are placed, so that a failure puts it back
        // (the outputs' names never start with a dot).
        const std::string kept = scratch_ + "/.kept-" + std::to_string(i);
        if (::link(targets_[i].c_str(), kept.c_str()) == 0) {
            kept_[i] = kept;
        } else if (errno != ENOENT) {
            fail(targets_[i], "could not be replaced");
        }
        // Told first: a run ended now puts this one back too.
        moved_ = i;
        removal_->moving(targets_, kept_, i + 1);
        const std::string from = scratch_ + "/" + nativePath(names[i]);
        if (::rename(from.c_str(), targets_[i].c_str()) != 0) fail(targets_[i], "could not be moved into place");
        moved_ = i + 1;
    }
    placed_ = true;
    removal_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
}

}  // namespace tressel::pdfhelper
