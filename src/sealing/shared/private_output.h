#pragma once

// The file an opener writes plaintext into before the plaintext is known to
// be genuine: the application's one writer (`foundation/save_file.h`),
// owner-only, named ".<target name>.opening-<system>-<pid>-XXXXXX" where the file
// system has no unnamed files. It becomes the output only through commit();
// until then no other process can find it by name where the file system
// allows, and it is removed on every other path. Failures are FileFailure.
#include "foundation/save_file.h"

#include <QString>

#include <optional>

namespace tressel::shared {

class PrivateOutput {
public:
    using Kind = SaveFile::Kind;

    // Creates the file in the folder of `target`; raises when it cannot.
    // `allowUnnamed` false always makes a named file.
    explicit PrivateOutput(const QString& target, bool allowUnnamed = true);

    int fd() const { return file_->fd(); }
    Kind kind() const { return file_->kind(); }

    // Makes the written file the target, replacing a file standing there in
    // one step. Raises when it cannot; the file is removed then and the
    // target is as it was.
    void commit();

    // Removes the named files beside `target` whose process no longer runs,
    // i.e. the leftovers of a crash. Called before every named file is made.
    static void removeLeftoversOf(const QString& target);

private:
    std::optional<SaveFile> file_;
};

}  // namespace tressel::shared
