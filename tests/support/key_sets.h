#pragma once

// Key sets for tests: every key is one hexadecimal digit repeated, so a
// test can tell at a glance which key sealed what.
#include "sealing/key_set.h"

#include <QStringList>

namespace tressel::test {

inline QString testKey(char digit) { return QString(64, QLatin1Char(digit)); }

// A key set with one child key per field ('1', '2', … in order), the master
// key '0' and the great-grandchild key 'f'.
inline KeySet keySetFor(const QStringList& fields) {
    KeySet keys;
    keys.master = {"pub", "priv", testKey('0')};
    keys.greatGrandchild = {"pub", "priv", testKey('f')};
    char digit = '1';
    for (const QString& field : fields) {
        keys.child.push_back({field, "path/" + field, testKey(digit++)});
    }
    return keys;
}

}  // namespace tressel::test
