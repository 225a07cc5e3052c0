// The application module's entry points (startup/module_entry.h). Built into
// the module libtressel_app.so only, not into the startup layer.
#include "startup/module_entry.h"

#include "services/file_handler_service.h"
#include "services/launch_arguments.h"
#include "services/single_instance_channel.h"
#include "startup/application.h"

#include <cstdio>
#include <type_traits>

using namespace tressel;

namespace {

// Hands the launch to the instance of this user that holds the lock: the
// process's exit code when one took it or refused it; nothing when the lock
// came free meanwhile (this launch holds it then).
std::optional<int> handOver(SingleInstanceChannel& instance, const LaunchArguments& launch) {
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

extern "C" __attribute__((visibility("default"))) int tresselHandOver(InstanceLock& lock,
                                                                      const QStringList& arguments) {
    // The lock stays the caller's: the channel only borrows it here.
    SingleInstanceChannel channel(std::shared_ptr<InstanceLock>(&lock, [](InstanceLock*) {}));
    return handOver(channel, LaunchArguments::parse(arguments)).value_or(-1);
}

extern "C" __attribute__((visibility("default"))) void tresselStart(TresselWindow& window,
                                                                    std::shared_ptr<InstanceLock> lock,
                                                                    const QStringList& arguments) {
    startTressel(window, std::move(lock), arguments);
}

static_assert(std::is_same_v<decltype(&tresselHandOver), HandOverFunction>);
static_assert(std::is_same_v<decltype(&tresselStart), StartFunction>);
