#pragma once

// What the duzi and open services do before they touch files: make sure a
// usable working folder exists, showing the folder dialog again (without
// limit; a cancelled dialog asks again) until one is set.
#include <QString>

#include <qcoro/qcorotask.h>

namespace tressel {

class FilePickerService;

// The stored working folder, once it checks out.
QCoro::Task<QString> ensureWorkingFolder(FilePickerService* picker);

}  // namespace tressel
