#pragma once

// The receiving end of the runner's method channel "com.tressel.file_open"
// and the common entry for paths and file links handed in from outside: each
// ends as the pending file of FileStateService.
#include "services/file_state_service.h"
#include "services/method_call.h"

#include <QString>

namespace tressel {

class SingleInstanceChannel;

class FileHandlerService {
public:
    static constexpr const char* channelName = "com.tressel.file_open";

    // Registers the method table on the channel; calls can arrive from then on.
    static void initialize(SingleInstanceChannel& channel, FileStateService& state = FileStateService::instance());

    // Hands one incoming path or "file:" link to the pending file. Never fails.
    static void handleFileOpen(const QString& pathOrUrl, FileStateService& state = FileStateService::instance());

    // The method table:
    //   "openFile"       text path         -> handleFileOpen
    //   "onFileReceived" {"filePath": text} -> handleFileOpen
    //   "openUrl"        text link         -> logged only (links reach the shell by the channel's link signal)
    //   anything else                      -> nothing, no result
    // An argument of the wrong kind fails the call and sets nothing.
    static MethodCallResult handleMethodCall(const QString& method, const nlohmann::ordered_json& arguments,
                                             FileStateService& state = FileStateService::instance());
};

}  // namespace tressel
