#include "output/output_file.h"

#include "command_line/command_line.h"
#include "command_line/helper_error.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace tressel::pdfhelper {

OutputFile::OutputFile(const QString& target)
    : target_(nativePath(target)), path_(target_ + ".partial-" + std::to_string(::getpid())) {
    std::string folder = std::filesystem::path(target_).parent_path().string();
    if (folder.empty()) folder = ".";
    const int unnamed = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (unnamed >= 0) {
        file_ = ::fdopen(unnamed, "wb");
        if (file_ == nullptr) ::close(unnamed);
    } else {
        named();
        file_ = std::fopen(path_.c_str(), "wb");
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
    if (!removal_) {
        // The complete file gets its name beside the target first.
        if (std::fflush(file_) != 0) fail("could not be written");
        const std::string self = "/proc/self/fd/" + std::to_string(::fileno(file_));
        std::remove(path_.c_str());
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            fail(std::string("could not be moved into place: ") + std::strerror(errno));
        }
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
    std::string pattern = folder_ + "/.tressel-pdf-" + std::to_string(::getpid()) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw HelperError("WRITE_FAILED", "Could not write into " + folder_ + ": " + std::strerror(errno));
    }
    scratch_ = pattern;
    removal_.emplace(scratch_);
}

ScratchFolder::~ScratchFolder() {
    if (placed_) return;
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
    // What was moved out already goes too.
    for (std::size_t i = 0; i < moved_; ++i) std::remove(targets_[i].c_str());
}

QString ScratchFolder::path(const QString& name) const {
    return QFile::decodeName(QByteArray::fromStdString(scratch_ + "/")) + name;
}

void ScratchFolder::place(const std::vector<QString>& names) {
    targets_.clear();
    targets_.reserve(names.size());
    for (const QString& name : names) targets_.push_back(folder_ + "/" + nativePath(name));
    for (std::size_t i = 0; i < targets_.size(); ++i) {
        // Told first: a run ended now removes this one too.
        removal_->moving(targets_, i + 1);
        const std::string from = scratch_ + "/" + nativePath(names[i]);
        if (::rename(from.c_str(), targets_[i].c_str()) != 0) {
            throw HelperError("WRITE_FAILED", "Could not write the PDF " + targets_[i] +
                                                  ": the file could not be moved into place: " + std::strerror(errno));
        }
        moved_ = i + 1;
    }
    placed_ = true;
    removal_.reset();
    ::rmdir(scratch_.c_str());
}

}  // namespace tressel::pdfhelper
