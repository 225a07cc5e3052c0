#pragma once

// Handing a sealed file to the desktop's mail composer.
#include <QRect>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

class QWidget;

namespace tressel {

struct SecuredFileShareParams {
    QStringList files;
    QString subject;
    QRect origin;
};

SecuredFileShareParams securedFileShareParams(const QString& path, const QRect& origin);

// Starts "xdg-email --subject … --attach FILE" (no shell) and waits for it.
// Fails when no composer answers.
QCoro::Task<void> shareSecuredFile(QString path, QRect origin);

// The anchor rectangle of a share started from `widget`, in window coordinates.
QRect sharePositionOriginFor(const QWidget* widget);

}  // namespace tressel
