// tressel: the desktop application.
//
// A launch first looks for a running instance of this user and environment.
// When one answers, the launch hands it the file ("--file-path") or link
// ("--url") it was given and exits; otherwise it becomes the running instance:
// it listens on the channel and starts the application.
#include "runner/shell_entry.h"

#include "foundation/log_service.h"
#include "services/file_handler_service.h"
#include "services/launch_arguments.h"
#include "services/single_instance_channel.h"
#include "shell/theme.h"
#include "shell/webview/win_web_view.h"

#include <QApplication>

#include <cstdio>

using namespace tressel;

namespace {

// Hands the launch to a running instance; the process's exit code when one
// took it, nothing when this launch is the first.
std::optional<int> handToRunningInstance(const QString& socketPath, const LaunchArguments& launch) {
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
    const auto forwarded =
        SingleInstanceChannel::forward(socketPath, QLatin1String(FileHandlerService::channelName), method, argument);
    switch (forwarded.outcome) {
    case SingleInstanceChannel::Outcome::noInstance:
        return std::nullopt;
    case SingleInstanceChannel::Outcome::delivered:
        return 0;
    case SingleInstanceChannel::Outcome::refused:
        std::fprintf(stderr, "tressel: the running instance refused the launch: %s\n",
                     qPrintable(forwarded.answer.errorMessage));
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
    const QString socketPath = SingleInstanceChannel::defaultSocketPath();
    if (const auto exitCode = handToRunningInstance(socketPath, LaunchArguments::parse(arguments))) {
        return *exitCode;
    }

    SingleInstanceChannel channel(socketPath);
    if (!channel.listen()) {
        log().w(QStringLiteral("No instance channel: later launches start instances of their own"));
    }
    // Web-viewer folders left by an earlier run go now, before any viewer
    // starts (every viewer waits for this sweep); nobody waits for it here.
    // Only the instance that owns the channel sweeps, so a second instance
    // never deletes the folders of a running one.
    if (channel.isListening()) {
        auto sweep = WinWebView::sweepLeftovers(true);
    }
    return runShell(app, channel, arguments);
}
