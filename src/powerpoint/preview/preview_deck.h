#pragma once

// The deck as the previews read it: its parts by normalized name, a part
// read as XML (charged to the run's budget), its relationships read once per
// deck, and the slides the presentation lists.

#include "office/xml_part.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tressel::preview {

class Budget;

class PreviewDeck {
public:
    // Every file entry of the zip `deck`, inflated; a deck that is no
    // readable zip throws.
    PreviewDeck(const QByteArray& deck, Budget& budget);

    bool contains(const QString& part) const { return parts_.contains(part); }
    // A part's bytes, or nothing when the deck has no such part.
    const QByteArray* find(const QString& part) const;
    // A part parsed as XML, its bytes charged first; a missing or unreadable
    // part fails.
    XmlDocument xml(const QString& part) const;

    // The name of `part`'s relationships part.
    static QString relsOf(const QString& part);
    // A relationship's Target, percent-decoded and resolved against `part`.
    static QString resolveTarget(const QString& part, const QString& target);

    // `part`'s relationships by Id, their targets resolved; a relationships
    // part that cannot be read fails.
    QHash<QString, QString> relationships(const QString& part) const;
    // The first relationship of `part` of `type` (slideLayout, slideMaster,
    // theme or themeOverride), resolved.
    std::optional<QString> relatedPartByType(const QString& part, const QString& type) const;
    // The slide parts `ppt/presentation.xml` lists that the deck holds, in
    // its order, a part listed again each time.
    QStringList slidePaths(const pugi::xml_document& presentation) const;

private:
    // A part's relationships part, read once per deck: its relationships
    // with an Id and a Target, in order, and the Target of the first of each
    // type asked for; or why it cannot be read.
    struct Relationships {
        std::vector<std::pair<QString, QString>> byId;
        QHash<QString, QString> firstOfType;
        std::optional<QString> error;
    };

    std::shared_ptr<const Relationships> relationshipsOf(const QString& part) const;

    QHash<QString, QByteArray> parts_;
    Budget& budget_;
    // Relationships parts by name, read once (std::map: entries stay put).
    mutable std::map<QString, std::shared_ptr<const Relationships>> relationships_;
};

}  // namespace tressel::preview
