#pragma once

#include <QString>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tressel::pdfhelper {

// The parsed command line: the subcommand and its options by name (without
// the leading "--"). Options left out take their defaults.
struct CommandLine {
    std::string command;
    std::map<std::string, QString> options;

    QString text(const std::string& name) const { return options.at(name); }
    int integer(const std::string& name) const;
};

// Parses argv (without the program name). Refuses, with a HelperError of code
// "INVALID_ARGUMENTS" and the usage exit code, an unknown subcommand ("invalid
// choice"), unknown options ("unrecognized arguments"), an option without its
// value, a missing required option, a value outside an option's choices and a
// malformed integer.
CommandLine parseCommandLine(const std::vector<QString>& arguments);

// The file-system form of a path given on the command line.
std::string nativePath(const QString& path);

// The usage text printed on standard error when the command line is refused.
std::string usageText();

}  // namespace tressel::pdfhelper
