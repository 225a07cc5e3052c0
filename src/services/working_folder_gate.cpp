/*
 * Repeats the folder check, running the selection after each failure, and returns the stored path
 * in normalized form once the check passes.
 */
#include "services/working_folder_gate.h"

#include "foundation/preferences.h"
#include "foundation/working_folder.h"

namespace tressel {

// The picker pointer is used again in every round, so it must stay valid until the task ends.
QCoro::Task<QString> ensureWorkingFolder(FilePickerService* picker) {
    while (true) {
        auto check = checkTresselDirectory();
        if (co_await std::move(check)) {
            break;
        }
        auto select = selectNewDirectory(picker);
        co_await std::move(select);
    }
    auto stored = getSharedPref(QString::fromLatin1(pref::kTresselDirectory));
    co_return normalizeStoredDirPath(co_await std::move(stored));
}

}  // namespace tressel
