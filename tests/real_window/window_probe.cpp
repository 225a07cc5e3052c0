// libtressel_window_probe.so: what the real-window test preloads into the
// application (LD_PRELOAD) so that it can see where things are on the screen.
// It never types, clicks or moves the focus: the test does all of that
// through the X server, as a person would. It only answers questions.
//
//   TRESSEL_WINDOW_PROBE=<socket path>   answer questions on this local socket
//   TRESSEL_PROBE_SERVER=<http://host:port>  talk to this server instead of
//                                        the build's own (the test's local
//                                        server runs on a port chosen at run time)
//
// Both variables (and LD_PRELOAD itself) are taken out of the environment as
// the library loads, so nothing the application starts inherits the probe.
//
// One question per line, one JSON answer per line:
//   {"find": "<objectName>"}   every widget of that name
//     (with "in": "<objectName>": only those inside a widget of that name;
//     with "class": "<QClass>": only those of that class; "" finds any name)
//   {"text": "<shown text>"}   every widget showing exactly that text
//   {"focus": true}            the focus widget and the active window (with no
//                              active window: the one the main window keeps,
//                              "kept": true)
//   {"windows": true}          the visible top-level windows (with their
//                              title, modality and X window "id")
//   {"shown": true}            every visible widget that has a name or a text
//   {"items": "<objectName>"}  the rows an item view of that name shows (a
//                              file dialog's list of files): {"text", "x",
//                              "y", "w", "h"} on the screen, the part in view
// A widget is {"name", "class", "visible", "enabled", "x", "y", "w", "h"
// (global, device-independent pixels), "seen" (the part of it its parents
// do not clip, [x, y, w, h]), "scroll" (the viewport of the scroll area it is
// in, if any), "text", "checked", "focus", "window"}.
#include "foundation/env_config.h"

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextEdit>
#include <QWidget>

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>

namespace {

QByteArray& socketPath() {
    static QByteArray path;
    return path;
}

QByteArray& serverBase() {
    static QByteArray base;
    return base;
}

// Runs before main: takes the variables out of the environment.
[[gnu::constructor]] void takeEnvironment() {
    if (const char* path = std::getenv("TRESSEL_WINDOW_PROBE")) {
        socketPath() = path;
    }
    if (const char* base = std::getenv("TRESSEL_PROBE_SERVER")) {
        serverBase() = base;
    }
    ::unsetenv("TRESSEL_WINDOW_PROBE");
    ::unsetenv("TRESSEL_PROBE_SERVER");
    ::unsetenv("LD_PRELOAD");
}

QString shownText(const QWidget* w) {
    if (auto* label = qobject_cast<const QLabel*>(w)) {
        return label->text();
    }
    if (auto* button = qobject_cast<const QAbstractButton*>(w)) {
        return button->text();
    }
    if (auto* line = qobject_cast<const QLineEdit*>(w)) {
        return line->text();
    }
    if (auto* edit = qobject_cast<const QPlainTextEdit*>(w)) {
        return edit->toPlainText();
    }
    if (auto* edit = qobject_cast<const QTextEdit*>(w)) {
        return edit->toPlainText();
    }
    if (auto* combo = qobject_cast<const QComboBox*>(w)) {
        return combo->currentText();
    }
    return QString();
}

QJsonObject describe(const QWidget* w) {
    const QRect area(w->mapToGlobal(QPoint(0, 0)), w->size());
    QJsonObject o{{"name", w->objectName()},
                  {"class", QString::fromLatin1(w->metaObject()->className())},
                  {"visible", w->isVisible()},
                  {"enabled", w->isEnabled()},
                  {"x", area.x()},
                  {"y", area.y()},
                  {"w", area.width()},
                  {"h", area.height()},
                  {"text", shownText(w)},
                  {"focus", w->hasFocus()},
                  {"window", w->window()->objectName()}};
    if (auto* button = qobject_cast<const QAbstractButton*>(w); button && button->isCheckable()) {
        o.insert(QStringLiteral("checked"), button->isChecked());
    }
    // The part not clipped away by the parents (a scrolled-out widget has none).
    const QRect seen = w->visibleRegion().boundingRect().translated(area.topLeft());
    o.insert(QStringLiteral("seen"), QJsonArray{seen.x(), seen.y(), seen.width(), seen.height()});
    // The nearest scroll area's viewport, where the wheel scrolls the widget into view.
    for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
        if (auto* scroll = qobject_cast<const QAbstractScrollArea*>(p)) {
            const QWidget* port = scroll->viewport();
            const QRect r(port->mapToGlobal(QPoint(0, 0)), port->size());
            o.insert(QStringLiteral("scroll"), QJsonArray{r.x(), r.y(), r.width(), r.height()});
            break;
        }
    }
    return o;
}

// Whether an ancestor of `w` is named `ancestor` (always, for an empty name).
bool inside(const QWidget* w, const QString& ancestor) {
    if (ancestor.isEmpty()) {
        return true;
    }
    for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
        if (p->objectName() == ancestor) {
            return true;
        }
    }
    return false;
}

template <typename Keep>
QJsonArray widgets(Keep keep) {
    QJsonArray out;
    for (QWidget* w : QApplication::allWidgets()) {
        if (keep(w)) {
            out.append(describe(w));
        }
    }
    return out;
}

QJsonObject answer(const QJsonObject& question) {
    if (question.contains(QStringLiteral("find"))) {
        const QString name = question.value(QStringLiteral("find")).toString();
        const QString within = question.value(QStringLiteral("in")).toString();
        const QByteArray type = question.value(QStringLiteral("class")).toString().toLatin1();
        return {{"widgets", widgets([&](QWidget* w) {
                     return (name.isEmpty() || w->objectName() == name) && (type.isEmpty() || w->inherits(type)) &&
                            inside(w, within);
                 })}};
    }
    if (question.contains(QStringLiteral("text"))) {
        const QString text = question.value(QStringLiteral("text")).toString();
        return {{"widgets", widgets([&](QWidget* w) { return w->isVisible() && shownText(w) == text; })}};
    }
    if (question.contains(QStringLiteral("focus"))) {
        QJsonObject o;
        QWidget* f = QApplication::focusWidget();
        if (!f) {
            // No window is active in Qt's eyes (no window manager, the X
            // focus gone back to the root): keys that reach the main window
            // go to the control it keeps the focus on.
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (w->isVisible() && w->objectName() == QLatin1String("tressel_main_window") && w->focusWidget() &&
                    w->focusWidget() != w) {
                    f = w->focusWidget();
                    o.insert(QStringLiteral("kept"), true);
                }
            }
        }
        if (f) {
            o.insert(QStringLiteral("focus"), describe(f));
        }
        if (QWidget* a = QApplication::activeWindow()) {
            o.insert(QStringLiteral("active"), describe(a));
        }
        return o;
    }
    if (question.contains(QStringLiteral("windows"))) {
        QJsonArray out;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isVisible()) {
                QJsonObject o = describe(w);
                o.insert(QStringLiteral("title"), w->windowTitle());
                o.insert(QStringLiteral("modal"), w->isModal());
                o.insert(QStringLiteral("id"), QString::number(w->effectiveWinId()));
                out.append(o);
            }
        }
        return {{"windows", out}};
    }
    if (question.contains(QStringLiteral("items"))) {
        const QString name = question.value(QStringLiteral("items")).toString();
        QJsonArray out;
        for (QWidget* w : QApplication::allWidgets()) {
            auto* view = qobject_cast<QAbstractItemView*>(w);
            if (!view || !view->isVisible() || view->objectName() != name || !view->model()) {
                continue;
            }
            const QAbstractItemModel* model = view->model();
            const QModelIndex root = view->rootIndex();
            const QRect port = view->viewport()->rect();
            // The first column of each row under the shown folder, as drawn (a row
            // scrolled out of view has no part in the viewport).
            for (int row = 0, rows = std::min(model->rowCount(root), 1000); row < rows; ++row) {
                const QModelIndex index = model->index(row, 0, root);
                const QRect r = view->visualRect(index).intersected(port);
                if (r.isEmpty()) {
                    continue;
                }
                const QPoint at = view->viewport()->mapToGlobal(r.topLeft());
                out.append(QJsonObject{{"text", index.data(Qt::DisplayRole).toString()},
                                       {"x", at.x()},
                                       {"y", at.y()},
                                       {"w", r.width()},
                                       {"h", r.height()}});
            }
        }
        return {{"items", out}};
    }
    if (question.contains(QStringLiteral("shown"))) {
        return {{"widgets", widgets([](QWidget* w) {
                     return w->isVisible() && (!w->objectName().isEmpty() || !shownText(w).isEmpty());
                 })}};
    }
    return {{"error", "unknown question"}};
}

void serve(QLocalSocket* socket) {
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket] {
        while (socket->canReadLine()) {
            const QByteArray line = socket->readLine(1 << 16);
            const QJsonDocument question = QJsonDocument::fromJson(line);
            const QJsonObject reply =
                question.isObject() ? answer(question.object()) : QJsonObject{{"error", "not a JSON object"}};
            socket->write(QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n');
        }
    });
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
}

void startProbe() {
    // Before anything reads the addresses (some are kept from construction).
    if (!serverBase().isEmpty()) {
        tressel::EnvConfig::useServerForTesting(QString::fromUtf8(serverBase()));
    }
    if (socketPath().isEmpty() || !qobject_cast<QApplication*>(QCoreApplication::instance())) {
        return;
    }
    auto* server = new QLocalServer(QCoreApplication::instance());
    // An existing socket is left alone: it belongs to someone else.
    if (!server->listen(QString::fromLocal8Bit(socketPath()))) {
        qWarning("window probe: cannot listen on %s", socketPath().constData());
        return;
    }
    QObject::connect(server, &QLocalServer::newConnection, server, [server] {
        while (QLocalSocket* socket = server->nextPendingConnection()) {
            serve(socket);
        }
    });
}

}  // namespace

// Runs as the application object is made.
Q_COREAPP_STARTUP_FUNCTION(startProbe)

// The start-up sets the build's environment through this function, which
// would replace the test's server; with TRESSEL_PROBE_SERVER it keeps it. (The
// preloaded definition comes first in the process's symbol lookup.)
void tressel::EnvConfig::init(Environment environment) {
    if (!serverBase().isEmpty()) {
        return;
    }
    using Init = void (*)(Environment);
    static const auto next = reinterpret_cast<Init>(::dlsym(RTLD_NEXT, "_ZN7tressel9EnvConfig4initENS_11EnvironmentE"));
    if (next) {
        next(environment);
    }
}
