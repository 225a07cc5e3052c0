#pragma once

// What a launch's command line hands the application: a file to open or a
// link to follow. The first "--file-path" with a value wins; only without one
// is the first "--url" looked at. A value is the next argument, verbatim.
#include <QString>
#include <QStringList>

#include <optional>

namespace tressel {

struct LaunchArguments {
    std::optional<QString> filePath;
    std::optional<QString> url;

    bool empty() const { return !filePath && !url; }

    // `arguments` without the program's own name.
    static LaunchArguments parse(const QStringList& arguments);
};

}  // namespace tressel
