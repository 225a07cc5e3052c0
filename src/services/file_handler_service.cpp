/*
 * Turns calls on the runner's channel, and paths handed in directly, into the pending file of the
 * given FileStateService. A call runs through the handler set in initialize to handleMethodCall,
 * which checks the argument's JSON type before reading it, and then to handleFileOpen, which
 * reduces a link to a local path. Setting that path notifies the state's listeners before the call
 * returns. Nothing is kept here between calls.
 */
#include "services/file_handler_service.h"

#include "foundation/log_service.h"
#include "foundation/name_helpers.h"
#include "services/single_instance_channel.h"

#include <QUrl>

namespace tressel {

using Json = nlohmann::ordered_json;

namespace {

MethodCallResult badArgument(const QString& expected) {
    return MethodCallResult::failure(QStringLiteral("INVALID_ARGUMENT"), expected);
}

}  // namespace

// The handler holds `state` by reference, so the state must outlive the handler's registration on
// the channel.
void FileHandlerService::initialize(SingleInstanceChannel& channel, FileStateService& state) {
    channel.setMethodHandler(QLatin1String(channelName), [&state](const QString& method, const Json& arguments) {
        return handleMethodCall(method, arguments, state);
    });
}

void FileHandlerService::handleFileOpen(const QString& pathOrUrl, FileStateService& state) {
    QString path = pathOrUrl;
    if (pathOrUrl.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
        const QUrl url(pathOrUrl);
        const QString host = url.host();
        if (!url.isValid() || !(host.isEmpty() || host == QLatin1String("localhost")) || url.path().isEmpty()) {
            log().w(QStringLiteral("Ignored a file link that names no local file: ") + redactedUri(url));
            return;
        }
        // Percent escapes are resolved here, so "/tmp/my%20file.vovi" becomes "/tmp/my file.vovi".
        // A plain path skips this block and keeps its percent signs.
        path = url.path(QUrl::FullyDecoded);
    }
    // A wrong ending only warns; the path still becomes pending.
    if (!hasExactSealedEnding(path)) {
        log().w(QStringLiteral("Handed-in file is not a sealed file (.vovi): ") + path);
    }
    state.setPendingFile(path);
}

MethodCallResult FileHandlerService::handleMethodCall(const QString& method, const Json& arguments,
                                                      FileStateService& state) {
    if (method == QLatin1String("openFile")) {
        if (!arguments.is_string()) {
            return badArgument(QStringLiteral("openFile expects the file path as text"));
        }
        const QString path = QString::fromStdString(arguments.get<std::string>());
        log().i(QStringLiteral("File open requested: ") + path);
        handleFileOpen(path, state);
        return MethodCallResult::success();
    }
    if (method == QLatin1String("onFileReceived")) {
        // The object test comes first because value() throws on other JSON kinds. A missing
        // "filePath" yields null, which fails the text test like a wrong type.
        if (!arguments.is_object() || !arguments.value("filePath", Json()).is_string()) {
            return badArgument(QStringLiteral("onFileReceived expects {\"filePath\": text}"));
        }
        handleFileOpen(QString::fromStdString(arguments["filePath"].get<std::string>()), state);
        return MethodCallResult::success();
    }
    if (method == QLatin1String("openUrl")) {
        if (!arguments.is_string()) {
            return badArgument(QStringLiteral("openUrl expects the link as text"));
        }
        log().i(QStringLiteral("Link handed in: ") + redactedUri(QUrl(QString::fromStdString(arguments.get<std::string>()))));
        return MethodCallResult::success();
    }
    return MethodCallResult::success();
}

}  // namespace tressel
