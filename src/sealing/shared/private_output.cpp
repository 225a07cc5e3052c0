/*
 * Wraps the save file writer so that creating and committing it report a FileWriteFailure as a
 * FileFailure that names the target and keeps the error number.
 */
#include "sealing/shared/private_output.h"

#include "foundation/file_helpers.h"
#include "sealing/shared/stream_pipeline.h"

namespace tressel::shared {

namespace {

SaveFileOptions privateOptions(bool allowUnnamed) {
    SaveFileOptions options;
    options.mode = 0600;
    options.allowUnnamed = allowUnnamed;
    // removeLeftoversOf() passes the same word; if the two differed, the named files left by a
    // crash would no longer be matched.
    options.infix = QStringLiteral("opening");
    return options;
}

}  // namespace

PrivateOutput::PrivateOutput(const QString& target, bool allowUnnamed) {
    try {
        file_.emplace(target, privateOptions(allowUnnamed));
    } catch (const FileWriteFailure& failure) {
        throw FileFailure("write", target, failure.error());
    }
}

void PrivateOutput::commit() {
    try {
        file_->commit();
    } catch (const FileWriteFailure& failure) {
        throw FileFailure("write", file_->target(), failure.error());
    }
}

void PrivateOutput::removeLeftoversOf(const QString& target) {
    SaveFile::removeLeftoversOf(target, {QStringLiteral("opening")});
}

}  // namespace tressel::shared
