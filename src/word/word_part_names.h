#pragma once

// Package names of a Word document: how relationship targets resolve to part
// names, where a part's relationships live, and the canonical names of the
// story and singleton parts.

#include <QList>
#include <QRegularExpression>
#include <QString>

#include <optional>

namespace tressel {

namespace reltype {
inline const QString officeDocument =
    QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument");
inline const QString styles = QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles");
inline const QString numbering =
    QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering");
inline const QString fontTable =
    QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/fontTable");
inline const QString settings =
    QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/settings");
inline const QString webSettings =
    QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/webSettings");
inline const QString theme = QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/theme");
inline const QString header = QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/header");
inline const QString footer = QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/footer");
inline const QString footnotes =
    QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/footnotes");
inline const QString endnotes =
    QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/endnotes");
inline const QString image = QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/image");
inline const QString hyperlink =
    QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink");
inline const QString diagramData =
    QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/diagramData");
inline const QString diagramLayout =
    QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/diagramLayout");
inline const QString diagramQuickStyle =
    QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/diagramQuickStyle");
inline const QString diagramColors =
    QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/diagramColors");
inline const QString hdphoto = QStringLiteral("http://schemas.microsoft.com/office/2007/relationships/hdphoto");
inline const QString diagramDrawing =
    QStringLiteral("http://schemas.microsoft.com/office/2007/relationships/diagramDrawing");
}  // namespace reltype

// word/header<n>.xml and word/footer<n>.xml, n from 1 without leading zeros.
const QRegularExpression& headerFooterPartName();

struct SingletonSiblingType {
    QString relationshipType;
    QRegularExpression partName;
};

// styles, numbering, fontTable, settings, webSettings, theme, in this order,
// each with the pattern of its part names.
const QList<SingletonSiblingType>& singletonSiblingTypes();

// The part name a relationship target denotes from `sourceFolder` ("" for the
// package root, otherwise ending in "/"); nothing when the target climbs out
// of the package or names no part. A leading "/" starts from the root.
std::optional<QString> resolveOpcTarget(const QString& sourceFolder, const QString& target);

// The relationships part of a part (word/_rels/document.xml.rels for
// word/document.xml); nothing for a relationships part itself.
std::optional<QString> relsPathFor(const QString& partName);

// Whether a resolved target carries the canonical name for a header, footer,
// footnotes or endnotes relationship; false for any other type.
bool isCanonicalSiblingPart(const QString& relationshipType, const QString& target);

}  // namespace tressel
