#pragma once

// What the format openers share: the names an opened copy takes, the
// placing of a copy into "opened", and the markers that tell a layered Office
// package from an ordinary document. Each opener is made by its own factory.
#include "services/format_opener.h"

#include <QString>
#include <QStringList>

#include <memory>

namespace tressel::openers {

// A name without its last extension, and that extension (a name whose only
// dot is its first character has none).
QString withoutFinalExtension(const QString& name);
QString finalExtension(const QString& name);

// The sealed file's name without ".vovi".
QString unsealedName(const OpenedContent& content);

// A free path in "opened" (made when missing) for `name`.
QString openedPathFor(const OpenedContent& content, const QString& name);

// Puts this open's own temporary output at the free name `target`: linked
// there (never replacing a file that appeared meanwhile) and unlinked, or
// copied through the one writer when the two folders lie on different file
// systems. False when neither could be done; a full disk throws in its words.
bool placeTemporaryOutput(const QString& temp, const QString& target);

// Copies `from` to a free path in "opened" for `name`, read-only, in a
// worker; a full disk or a refused write throws as what it is
// (FileWriteFailure), any other failure throws `failure`.
QCoro::Task<QString> copyIntoOpened(const OpenedContent& content, QString from, QString name, const char* failure);

// Puts the opened bytes themselves into "opened" under the name the sealed
// file gives them, in a worker: linked there, or copied across file
// systems. A full disk is thrown as FileWriteFailure, any other failure as
// "Error saving decrypted file: …".
QCoro::Task<QString> placeOpenedBytes(const OpenedContent& content);

// What the top folder of an unpacked Office package shows: which of the
// members only a layered package carries (its markers) are there, and
// whether the root part of an ordinary document is.
struct PackageMarkers {
    QStringList present;  // the markers found, in the order asked
    QString rootPart;     // "ppt/presentation.xml"
    bool root = false;    // the root part is there

    // A layered package: some marker, and no root part.
    bool layered() const { return !root && !present.isEmpty(); }
    // Two markers or more beside the root part: neither a layered package
    // nor an ordinary document.
    bool mixed() const { return root && present.size() >= 2; }
    // "it carries the layered-package markers original.pptx, encrypted_slides
    // AND the root part of an ordinary presentation (ppt/presentation.xml), so
    // it is broken or has been tampered with", for a `kind` of document; each
    // opener refuses with it in its own words.
    QString mixedDetail(const QString& kind) const;
};

// The markers `markerNames` and the root part `rootPart` of the package
// unpacked in `folder`.
PackageMarkers packageMarkers(const QString& folder, const QStringList& markerNames, const QString& rootPart);

std::unique_ptr<FormatOpener> makePdfPagesOpener();
std::unique_ptr<FormatOpener> makePresentationOpener();
std::unique_ptr<FormatOpener> makeWordOpener();
std::unique_ptr<FormatOpener> makeWorkbookOpener();
std::unique_ptr<FormatOpener> makeFieldValuesOpener();
std::unique_ptr<FormatOpener> makePlainFileOpener();

}  // namespace tressel::openers
