#pragma once

// The file an opener writes plaintext into before the plaintext is known to
// be genuine. It becomes the output only through commit(); until then no
// other process can find it by name where the file system allows, and it is
// removed on every other path.
#include <QString>

namespace tressel::shared {

class PrivateOutput {
public:
    // How the file is made.
    enum class Kind {
        Unnamed,  // O_TMPFILE in the target's folder: nothing is left even after a crash
        Named,    // an owner-only file beside the target, for file systems without O_TMPFILE
    };

    // Creates the file in the folder of `target`; raises when it cannot.
    // `allowUnnamed` false always makes a named file.
    explicit PrivateOutput(const QString& target, bool allowUnnamed = true);
    ~PrivateOutput();
    PrivateOutput(const PrivateOutput&) = delete;
    PrivateOutput& operator=(const PrivateOutput&) = delete;

    int fd() const { return fd_; }
    Kind kind() const { return kind_; }

    // Makes the written file the target, replacing a file standing there in
    // one step. Raises when it cannot; the file is removed then.
    void commit();

    // Named files (and the short-lived names a commit over an existing file
    // uses) carry the creating process's id: ".<target name>.opening-<pid>-XXXXXX".
    // Removes those beside `target` whose process no longer runs, i.e. the
    // leftovers of a crash. Called before every named file is made.
    static void removeLeftoversOf(const QString& target);

private:
    QString target_;
    QByteArray namedPath_;  // empty for an unnamed file not yet linked
    int fd_ = -1;
    Kind kind_ = Kind::Unnamed;
    bool committed_ = false;
};

}  // namespace tressel::shared
