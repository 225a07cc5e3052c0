// tressel: the desktop application.
//
// A launch first takes the instance lock of this user and environment. When
// another instance holds it, the launch hands that instance the file
// ("--file-path") or link ("--url") it was given and exits; otherwise it
// becomes the running instance and starts the application, which listens on
// the channel once its window is up.
#include "runner/shell_entry.h"

#include "services/file_handler_service.h"
#include "services/launch_arguments.h"
#include "services/single_instance_channel.h"
#include "shell/theme.h"

#include <QApplication>

#include <cstdio>

using namespace tressel;

namespace {

// Claims the instance for this launch (nothing is returned then), or hands
// the launch to the instance of this user that holds it: the process's exit
// code when one took it or refused it.
std::optional<int> claimOrHandOver(SingleInstanceChannel& instance, const LaunchArguments& launch) {
    QString method;
    nlohmann::ordered_json argument;
    if (launch.filePath) {
        method = QStringLiteral("openFile");
        argument = launch.filePath->toStdString();
    } else if (launch.url) {
        method = QStringLiteral("openUrl");
        argument = launch.url->toStdString();
    } else {
        // Nothing to hand over: a running instance is enough to stop here.
        method = QStringLiteral("launch");
    }
    const auto forwarded = instance.claimOrForward(QLatin1String(FileHandlerService::channelName), method, argument);
    if (!forwarded) {
        return std::nullopt;
    }
    switch (forwarded->outcome) {
    case SingleInstanceChannel::Outcome::noInstance:
        // The lock's holder lives but never answered: one instance per user
        // holds, this launch ends.
        std::fprintf(stderr, "tressel: another instance is running but does not answer\n");
        return 1;
    case SingleInstanceChannel::Outcome::delivered:
        return 0;
    case SingleInstanceChannel::Outcome::refused:
        std::fprintf(stderr, "tressel: the running instance refused the launch: %s\n",
                     qPrintable(forwarded->answer.errorMessage));
        return 1;
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Web views share their graphics contexts; this must precede the application
    // object (their engine is loaded later, with the first web view).
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The font configuration loads while the application object and the
    // window are made.
    AppTheme::warmUpFonts();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tressel"));
    QApplication::setOrganizationName(QStringLiteral("Tressel"));

    const QStringList arguments = app.arguments().mid(1);
    // The instance lock is taken before any window: a second launch hands
    // over and exits without one. The first starts listening on the channel,
    // and sweeps what web viewers of an earlier run left, in its start-up,
    // after the window's first frame.
    SingleInstanceChannel channel(SingleInstanceChannel::defaultSocketPath());
    if (const auto exitCode = claimOrHandOver(channel, LaunchArguments::parse(arguments))) {
        return *exitCode;
    }
    return runShell(app, channel, arguments);
}
