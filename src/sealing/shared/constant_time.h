#pragma once

#include <QByteArrayView>

namespace tressel::shared {

// True when `a` and `b` are equal. For equal lengths the time taken does not
// depend on where the bytes differ.
inline bool constantTimeEquals(QByteArrayView a, QByteArrayView b) {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

}  // namespace tressel::shared
