#pragma once

// Pictures of screens: tests save what a view looks like (QWidget::grab)
// into the build's "test-output/screens/" so a person can look at them.
#include <QApplication>
#include <QDir>
#include <QString>
#include <QWidget>

namespace tressel::test {

inline QString screensFolder() {
    const QString folder = QStringLiteral(TRESSEL_BIN_DIR "/../test-output/screens");
    QDir().mkpath(folder);
    return QDir(folder).absolutePath();
}

// Lays the widget out at its current size, paints it and saves
// "<name>.png"; gives the path.
inline QString saveScreen(QWidget* widget, const QString& name) {
    if (!widget->isVisible()) {
        widget->show();
    }
    // Layouts settle over a few passes (wrapped texts ask for more height).
    for (int i = 0; i < 4; ++i) {
        QApplication::processEvents();
    }
    const QString path = screensFolder() + QLatin1Char('/') + name + QStringLiteral(".png");
    widget->grab().save(path);
    return path;
}

// Pictures of a window at the two sizes people use most:
// "<name>_1100x800.png" and "<name>_1440x900.png".
inline void saveAtWindowSizes(QWidget* window, const QString& name) {
    const QSize before = window->size();
    for (const QSize size : {QSize(1100, 800), QSize(1440, 900)}) {
        window->resize(size);
        saveScreen(window, QStringLiteral("%1_%2x%3").arg(name).arg(size.width()).arg(size.height()));
    }
    window->resize(before);
    QApplication::processEvents();
}

}  // namespace tressel::test
