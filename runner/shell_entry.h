#pragma once

// Where the runner hands over to the application's start-up.
#include <QStringList>

class QApplication;

namespace tressel {

class SingleInstanceChannel;

// Starts the application in the first instance: `channel` holds the instance
// lock (the start-up registers the file-open handler on it, starts it
// listening and follows its link signal) and `arguments` is the command line
// without the program's name.
// Runs the event loop and gives the process's exit code.
int runShell(QApplication& app, SingleInstanceChannel& channel, const QStringList& arguments);

}  // namespace tressel
