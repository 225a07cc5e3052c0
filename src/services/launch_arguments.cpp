#include "services/launch_arguments.h"

namespace tressel {

namespace {

// The value after the first occurrence of `option`; absent when the option is
// missing or is the last argument.
std::optional<QString> valueAfter(const QStringList& arguments, const QString& option) {
    const qsizetype at = arguments.indexOf(option);
    if (at < 0 || at + 1 >= arguments.size()) {
        return std::nullopt;
    }
    return arguments.at(at + 1);
}

}  // namespace

LaunchArguments LaunchArguments::parse(const QStringList& arguments) {
    LaunchArguments parsed;
    if (arguments.contains(QStringLiteral("--file-path"))) {
        parsed.filePath = valueAfter(arguments, QStringLiteral("--file-path"));
        return parsed;
    }
    parsed.url = valueAfter(arguments, QStringLiteral("--url"));
    return parsed;
}

}  // namespace tressel
