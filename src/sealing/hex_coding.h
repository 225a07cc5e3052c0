#pragma once

#include <QByteArray>
#include <QString>

namespace tressel {

// The application's hexadecimal coding: two lowercase digits per byte. Reads
// as the sealing package's does, and also logs an error line (never the
// text) before it refuses text of odd length.
class HexCoding {
public:
    static QString toHex(const QByteArray& bytes);
    static QByteArray fromHex(const QString& text);
};

}  // namespace tressel
