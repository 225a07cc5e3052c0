#pragma once

// The admission of a read and stripped Word package to redaction: every part,
// relationship, element, attribute, text, field and note must be on the
// reviewed allow-list. All checks always run, in a fixed order, and their
// offender lines are thrown together in one refusal; an admitted package
// gets the report that the later stages build on. The package is never changed.

#include "word/word_package.h"
#include "word/word_relationships.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <pugixml.hpp>

#include <memory>

namespace tressel {

// A parsed story part (header, footer, footnotes, endnotes).
struct StoryDocument {
    QString partName;
    std::shared_ptr<pugi::xml_document> document;
};

// The relationships of one relationships part, in declaration order.
struct PartRelationships {
    QString partName;
    QList<DocxRelationship> relationships;
};

class PreflightReport {
public:
    PreflightReport(QStringList admittedParts, QList<StoryDocument> storyDocuments, int opaqueSubtrees,
                    QList<PartRelationships> relationships);

    // The admitted part names, in package order.
    const QStringList& admittedParts() const { return admittedParts_; }
    // The parsed story parts in the order the main document's relationships
    // name them; the main document is not among them.
    const QList<StoryDocument>& storyDocuments() const { return storyDocuments_; }
    // The story document of a part name; null when it is not a parsed story.
    std::shared_ptr<pugi::xml_document> storyDocument(const QString& partName) const;
    // Subtrees that pass through untouched, over the main document and all stories.
    int opaqueSubtrees() const { return opaqueSubtrees_; }
    // Every relationships part that was read, in package order.
    const QList<PartRelationships>& relationships() const { return relationships_; }
    // The relationships of one relationships part; null when it was not read.
    const QList<DocxRelationship>* relationshipsOf(const QString& relsPartName) const;

private:
    QStringList admittedParts_;
    QList<StoryDocument> storyDocuments_;
    int opaqueSubtrees_;
    QList<PartRelationships> relationships_;
};

// Admits the package or throws one DocxDuziException
// ("docx_unsupported_feature", "This document contains features that cannot
// be safely redacted yet") whose details are every offender line found.
PreflightReport runPreflight(const WordPackage& package);

}  // namespace tressel
