/*
 * Turns the helper's argument list into a command name and a map of option values, driven by one
 * static table of commands. parseCommandLine finds the command's row, checks each value as it
 * reads it, then reports unknown arguments and missing options, and fills in defaults last. Its
 * failures leave through refuse as a HelperError carrying kUsageExitCode, so a caller that gets a
 * CommandLine back has every required option present. Integer options stay text in the map until
 * CommandLine::integer converts them. The usage text is built from the same table, so a new row or
 * option appears there without further work.
 */
#include "command_line/command_line.h"

#include "command_line/helper_error.h"

#include <QFile>
#include <QStringList>

#include <algorithm>
#include <limits>

namespace tressel::pdfhelper {
namespace {

enum class Kind { Text, Integer };

// An empty choices list means that any value is accepted. An option that is neither required nor
// given a default is left out of the parsed map when the caller omits it.
struct OptionSyntax {
    std::string name;
    Kind kind = Kind::Text;
    bool required = true;
    std::optional<QString> defaultValue;
    std::vector<std::string> choices;
};

// The table below fills these fields by position, so their order matters: the trailing true of
// draw-pages sets internal.
struct CommandSyntax {
    std::string name;
    std::vector<OptionSyntax> options;
    // Started by the helper itself (redact-attach's drawing processes):
    // accepted, but neither listed in the usage text nor among the choices.
    bool internal = false;
};

OptionSyntax required(std::string name, Kind kind = Kind::Text) {
    OptionSyntax syntax;
    syntax.name = std::move(name);
    syntax.kind = kind;
    return syntax;
}

// The default goes into the parsed map as it stands, without the choice and integer checks that
// typed values get, so it must be valid here.
OptionSyntax withDefault(std::string name, Kind kind, QString value, std::vector<std::string> choices = {}) {
    OptionSyntax syntax = required(std::move(name), kind);
    syntax.required = false;
    syntax.defaultValue = std::move(value);
    syntax.choices = std::move(choices);
    return syntax;
}

OptionSyntax oneOf(std::string name, std::vector<std::string> choices) {
    OptionSyntax syntax = required(std::move(name));
    syntax.choices = std::move(choices);
    return syntax;
}

const std::vector<CommandSyntax>& commandSyntaxes() {
    // Built on the first call and kept for the life of the process, which lets the parser hold
    // pointers into it.
    static const std::vector<CommandSyntax> syntaxes = {
        {"redact-attach",
         {required("input"), required("output"), required("sections"), required("encrypted"),
          required("manifest"), withDefault("dpi", Kind::Integer, QStringLiteral("150"))}},
        {"split-pages", {required("input"), required("output-dir"), required("base-name")}},
        {"merge-pages", {required("pages"), required("output")}},
        {"are-layered-pages", {required("pages")}},
        {"render-page",
         {required("input"), required("output"), required("page", Kind::Integer),
          withDefault("dpi", Kind::Integer, QStringLiteral("150"))}},
        {"wrapper",
         {required("output"), required("vovi"), required("name"), required("display-name"),
          required("ingredients"), oneOf("ingredients-type", {"pdf", "txt"}),
          withDefault("letter", Kind::Text, QStringLiteral("none"), {"none"})}},
        {"validate-ingredients", {required("input"), oneOf("type", {"pdf", "txt"})}},
        {"draw-pages",
         {required("input"), required("input-stamp"), required("sections"),
          withDefault("dpi", Kind::Integer, QStringLiteral("150"))},
         true},
    };
    return syntaxes;
}

std::string quotedList(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += "'" + item + "'";
    }
    return out;
}

// An empty command leaves the prefix at the program name, for errors found before a command is
// known. Since it never returns, code after a call can rely on the condition just tested, such as
// syntax being non-null.
[[noreturn]] void refuse(const std::string& command, const std::string& message) {
    const std::string prog = command.empty() ? "tressel_pdf" : "tressel_pdf " + command;
    throw HelperError("INVALID_ARGUMENTS", prog + ": error: " + message, kUsageExitCode);
}

// Accepts the 64-bit range and surrounding spaces: 3000000000 passes here and is refused only when
// integer() narrows it to int.
bool parsesAsInteger(const QString& value) {
    bool ok = false;
    value.trimmed().toLongLong(&ok);
    return ok;
}

}  // namespace

// The stored text is untrimmed, hence the second trim. The name must be in the map, otherwise at()
// throws std::out_of_range instead of a HelperError.
int CommandLine::integer(const std::string& name) const {
    bool ok = false;
    const qlonglong value = options.at(name).trimmed().toLongLong(&ok);
    if (!ok || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        throw HelperError("INVALID_ARGUMENTS", "argument --" + name + ": value out of range", kUsageExitCode);
    }
    return static_cast<int>(value);
}

CommandLine parseCommandLine(const std::vector<QString>& arguments) {
    std::vector<std::string> names;
    for (const auto& syntax : commandSyntaxes()) {
        if (!syntax.internal) names.push_back(syntax.name);
    }

    if (arguments.empty()) refuse({}, "the following arguments are required: command");
    const std::string command = arguments.front().toStdString();
    const CommandSyntax* syntax = nullptr;
    // Searches the whole table rather than names, so internal commands are found although the
    // error message doesn't offer them.
    for (const auto& candidate : commandSyntaxes()) {
        if (candidate.name == command) syntax = &candidate;
    }
    if (!syntax) {
        refuse({}, "argument command: invalid choice: '" + command + "' (choose from " + quotedList(names) + ")");
    }

    CommandLine line;
    line.command = command;
    std::vector<std::string> unrecognized;
    for (size_t i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        QString name;
        std::optional<QString> inlineValue;
        if (argument.startsWith(QLatin1String("--"))) {
            const auto eq = argument.indexOf(QLatin1Char('='));
            // For "--dpi=150" eq is 5, so the name is the 3 characters from index 2 and the value
            // starts at index 6. Without "=", the length -1 takes the rest. Only the first "="
            // splits, so a value may contain more of them.
            name = argument.mid(2, eq < 0 ? -1 : eq - 2);
            if (eq >= 0) inlineValue = argument.mid(eq + 1);
        }
        const OptionSyntax* option = nullptr;
        for (const auto& candidate : syntax->options) {
            if (!name.isEmpty() && candidate.name == name.toStdString()) option = &candidate;
        }
        // Only the argument itself is skipped: in "--foo bar", bar is examined next and is listed
        // as unrecognized too.
        if (!option) {
            unrecognized.push_back(argument.toStdString());
            continue;
        }
        QString value;
        if (inlineValue) {
            value = *inlineValue;
        } else if (i + 1 < arguments.size()) {
            // The next argument is the value whatever it looks like, so paths
            // and texts that begin with "-" pass unchanged.
            value = arguments[++i];
        } else {
            refuse(command, "argument --" + option->name + ": expected one argument");
        }
        if (!option->choices.empty() &&
            std::find(option->choices.begin(), option->choices.end(), value.toStdString()) ==
                option->choices.end()) {
            refuse(command, "argument --" + option->name + ": invalid choice: '" + value.toStdString() +
                                "' (choose from " + quotedList(option->choices) + ")");
        }
        if (option->kind == Kind::Integer && !parsesAsInteger(value)) {
            refuse(command, "argument --" + option->name + ": invalid int value: '" + value.toStdString() + "'");
        }
        // A repeated option overwrites the earlier value, so the last one wins, though each was
        // checked.
        line.options[option->name] = value;
    }
    // Reported before missing options, so a misspelled required option is named as typed rather
    // than only as absent.
    if (!unrecognized.empty()) {
        std::string joined;
        for (const auto& item : unrecognized) joined += (joined.empty() ? "" : " ") + item;
        refuse(command, "unrecognized arguments: " + joined);
    }

    std::vector<std::string> missing;
    for (const auto& option : syntax->options) {
        // Presence is what counts: an option given with an empty value, as in "--name=", is not
        // missing and doesn't take its default.
        if (line.options.count(option.name)) continue;
        if (option.required) {
            missing.push_back("--" + option.name);
        } else if (option.defaultValue) {
            line.options[option.name] = *option.defaultValue;
        }
    }
    if (!missing.empty()) {
        std::string joined;
        for (const auto& item : missing) joined += (joined.empty() ? "" : ", ") + item;
        refuse(command, "the following arguments are required: " + joined);
    }
    return line;
}

std::string usageText() {
    std::string text = "usage: tressel_pdf <command> [options]\n\ncommands:\n";
    for (const auto& syntax : commandSyntaxes()) {
        if (syntax.internal) continue;
        text += "  " + syntax.name;
        for (const auto& option : syntax.options) {
            text += option.required ? " --" + option.name + " VALUE" : " [--" + option.name + " VALUE]";
        }
        text += "\n";
    }
    return text;
}

// Encodes the path the way Qt does for its own file calls, for use with interfaces that take byte
// strings.
std::string nativePath(const QString& path) { return QFile::encodeName(path).toStdString(); }

}  // namespace tressel::pdfhelper
