#pragma once

// A public signal for a test to await through qCoro and to fire when it
// wants. (Qt's own signals that a test could fire by hand, such as
// QObject::objectNameChanged, are private: awaiting one binds a reference to
// the private tag that is never passed.)
#include <QObject>

namespace tressel::test {

class SignalGate : public QObject {
    Q_OBJECT
public:
    void open() { Q_EMIT opened(); }

Q_SIGNALS:
    void opened();
};

}  // namespace tressel::test
