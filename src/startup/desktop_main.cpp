// tressel-desktop: the desktop application, the first part of its start-up
// (startup/startup.h tells the whole sequence). Built into the executable
// only, not into the startup layer.
//
// A launch first takes the instance lock of this user and environment. When
// another instance holds it, the launch hands that instance the file
// ("--file-path") or link ("--url") it was given and exits without a window;
// otherwise it becomes the running instance: it paints the window's splash and
// then starts the application, which listens on the channel once it is up.
//
// This executable links Qt Widgets and the window library only, so the
// dynamic loader has little to do before the splash: the rest of the
// application (its network, PDF, keychain and archive libraries with it) is
// the module beside it (startup/module_entry.h), loaded on a thread of its own
// while the window is made and started after the splash's first frame.
#include "foundation/huge_page_heap.h"
#include "startup/module_entry.h"

#include "services/instance_lock.h"
#include "shell/splash.h"
#include "shell/theme.h"

#include <QApplication>
#include <QFile>

#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <thread>

using namespace tressel;

namespace {

// The application module, loaded on a thread of its own (the loader maps it
// and its libraries, relocates them and runs their initialisers there).
class ApplicationModule {
public:
    explicit ApplicationModule(QString path) : path_(std::move(path)) {}
    ~ApplicationModule() { wait(); }
    ApplicationModule(const ApplicationModule&) = delete;
    ApplicationModule& operator=(const ApplicationModule&) = delete;

    void loadInBackground() {
        thread_ = std::thread([this] {
            // Never unloaded: the application runs in it until the process ends.
            handle_ = ::dlopen(QFile::encodeName(path_).constData(), RTLD_LAZY | RTLD_LOCAL);
            if (!handle_) {
                const char* reason = ::dlerror();
                error_ = reason ? reason : "unknown error";
            }
        });
    }

    // Waits for the module and gives one of its entry points; none (and a
    // line on the standard error) when it cannot be loaded or lacks it.
    template <typename Function>
    Function resolve(const char* symbol) {
        wait();
        void* address = handle_ ? ::dlsym(handle_, symbol) : nullptr;
        if (!address) {
            std::fprintf(stderr, "tressel: the application module %s cannot be used: %s\n",
                         qPrintable(path_), handle_ ? "its entry points are missing" : error_.c_str());
        }
        return reinterpret_cast<Function>(address);
    }

private:
    void wait() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    QString path_;
    std::thread thread_;
    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts (the launcher gave this start the heap's setting).
    tressel::useHugePageHeapIfStartedWithIt();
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

    // After the application object: its platform plugin is loaded by then.
    ApplicationModule module(QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                             QLatin1String(kApplicationModuleFile));
    module.loadInBackground();

    // The instance lock is taken before any window: a second launch hands
    // over and exits without one. The first starts listening on the channel,
    // and sweeps what web viewers of an earlier run left, in its start-up,
    // after the window's first frame.
    auto lock = std::make_shared<InstanceLock>(InstanceLock::defaultSocketPath());
    if (!lock->socketPath().isEmpty() && !lock->claim()) {
        const auto handOver = module.resolve<HandOverFunction>(kHandOverSymbol);
        if (!handOver) {
            return 1;
        }
        if (const int exitCode = handOver(*lock, arguments); exitCode >= 0) {
            return exitCode;
        }
    }

    AppTheme::apply(app);
    TresselWindow window;
    AppTheme::waitForFonts();
    window.show();
    runAfterFirstPaint(&window, [&window, &module, lock, arguments] {
        const auto start = module.resolve<StartFunction>(kStartSymbol);
        if (!start) {
            QCoreApplication::exit(1);
            return;
        }
        // The rest of the typeface, registered while the splash was painted.
        AppTheme::waitForAllFonts();
        start(window, lock, arguments);
    });
    return app.exec();
}
