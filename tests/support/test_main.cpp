// Entry point of every test executable: a QApplication on the offscreen
// platform, so tests can use the event loop, networking, QtConcurrent,
// QtPdf rendering and widgets. The screens' test programs also finish every
// fade at once (support/instant_fades.cpp).
#include <QApplication>
#include <QThreadPool>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    ::testing::InitGoogleTest(&argc, argv);
    // Web views share their graphics contexts; this must precede the application object.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    const int result = RUN_ALL_TESTS();
    // Work a test left running on the pool (a hash nobody waits for any
    // more) ends before the application and the statics it may touch go.
    QThreadPool::globalInstance()->waitForDone();
    return result;
}
