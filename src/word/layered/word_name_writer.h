#pragma once

// Writing WordprocessingML names during a redaction: new elements and
// attributes spelled with the prefixes chosen for the pass, new elements
// anchored to the scope they stand for, and copied markup respelled for the
// scope it is placed in, so that every name means exactly what it meant where
// it came from, whatever prefixes the document binds. A name that cannot be
// written safely is refused with DocxDuziException at the first offender.
//
// Every element made here is appended as the last child of a given parent;
// callers move it where it belongs.
#include "office/office_namespaces.h"

#include <QString>
#include <QStringList>

#include <pugixml.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tressel {

// Namespace lookups remembered while the trees they read stay as they are
// (no node above one asked about moved, removed or given other namespace
// declarations): per prefix, where it is declared as seen from every element
// a lookup passed, with the attributes the plain walk from there looks at,
// so that each lookup charges the steps the walk it saves would have
// charged. Many lookups from one scope then no longer walk up to a root of
// dozens of declarations each.
class RememberedLookups {
public:
    RememberedLookups();
    ~RememberedLookups();
    RememberedLookups(const RememberedLookups&) = delete;
    RememberedLookups& operator=(const RememberedLookups&) = delete;

    // What boundNamespace(element, prefix) answers.
    const char* boundNamespace(pugi::xml_node element, std::string_view prefix);

private:
    class Tables;
    std::unique_ptr<Tables> tables_;
};

// The canonical prefixes of the pass: the main namespace "w" and the Word
// 2010 extension namespace "w14".
std::optional<QString> canonicalWordPrefixOf(const QString& namespaceUri);

class WordNameWriter {
public:
    // `prefixes`: the prefix choice of the pass; `rootBindings`: the bindings
    // in scope at the document's root element.
    WordNameWriter(WordPrefixes prefixes, NamespaceBindings rootBindings);
    ~WordNameWriter();
    WordNameWriter(WordNameWriter&&) noexcept;
    WordNameWriter& operator=(WordNameWriter&&) noexcept;

    const std::optional<QString>& wordPrefix() const { return prefixes_.elementPrefix; }
    const QString& attributePrefix() const { return prefixes_.attributePrefix; }
    bool declaresAttributePrefix() const { return prefixes_.declaresAttributePrefix; }
    const NamespaceBindings& rootBindings() const { return rootBindings_; }

    // A new main-namespace element `local` without attributes.
    pugi::xml_node w(pugi::xml_node parent, const QString& local) const;
    // The same for a name already in UTF-8.
    pugi::xml_node wUtf8(pugi::xml_node parent, std::string_view local) const;

    // Appends a main-namespace attribute, first declaring the attribute
    // prefix on the element when the pass must and it is not declared there yet.
    void setW(pugi::xml_node element, const QString& local, const QString& value) const;
    // The same for a name and a value already in UTF-8.
    void setWUtf8(pugi::xml_node element, std::string_view local, const char* value) const;

    // While the trees it reads stay as they are, the writer may look names up
    // through `lookups` (RememberedLookups), so that respelling many copies
    // from one scope does not walk up to the root for every name. Off until
    // asked for; the redaction pass turns it on while it only reads the tree
    // and off before it rewrites it.
    void rememberLookups(std::shared_ptr<RememberedLookups> lookups) const;
    void forgetLookups() const;

    // A new w:t holding `text`, with xml:space="preserve" when it needs it.
    pugi::xml_node textNode(pugi::xml_node parent, const QString& text) const;
    // The same for text already in UTF-8, copied once into the tree.
    pugi::xml_node textNode(pugi::xml_node parent, std::string_view utf8) const;

    // True when the text begins or ends with TAB, LF, CR or SPACE.
    static bool needsPreserve(const QString& text);

    // Declares on `element` the pass's prefixes that the scope at `source`
    // does not bind to the main namespace, so that the element keeps its
    // meaning wherever it is placed.
    void anchorWordPrefixes(pugi::xml_node element, pugi::xml_node source) const;

    // A copy of `element` with every name respelled for the scope of `scope`
    // (its children too when `deep`; text only when `keepText`). Namespace
    // declarations and markup-compatibility attributes are not copied.
    pugi::xml_node respelled(pugi::xml_node element, pugi::xml_node scope, pugi::xml_node parent,
                             bool deep = true, bool keepText = false) const;

    // The run with its attributes and, when it has one, its respelled w:rPr.
    pugi::xml_node respelledShell(pugi::xml_node run, pugi::xml_node scope, pugi::xml_node parent) const;

    // How a name in a namespace other than the main one is written in the
    // scope of `scope`: (whether to declare the prefix, the prefix).
    std::pair<bool, QString> foreignSpelling(const QString& namespaceUri, pugi::xml_node scope) const;

    // The prefixes the root binds to `namespaceUri`, in code-unit order with
    // the canonical prefix first.
    QStringList rootPrefixesFor(const QString& namespaceUri) const;

    // Appends xmlns:<prefix> = namespace unless the element already declares the prefix.
    static void declare(pugi::xml_node element, const QString& prefix, const QString& namespaceUri);

    // The only main-namespace child `local` of the element; none when absent;
    // a refusal when there are several.
    static pugi::xml_node soleChild(pugi::xml_node element, const QString& local);

    // Whether the node is a main-namespace element named `local`.
    static bool is(pugi::xml_node node, const QString& local) { return isWordElement(node, local); }

    // The same two through the remembered lookups, when the writer has them.
    pugi::xml_node soleWordChild(pugi::xml_node element, std::string_view local) const;
    bool isWord(pugi::xml_node node, std::string_view local) const;

private:
    pugi::xml_node respelledOne(pugi::xml_node element, pugi::xml_node scope, pugi::xml_node parent) const;
    QString wordElementName(const QString& local) const;
    // The namespace `prefix` means at `element` (boundNamespace), through the memo when it is on.
    const char* boundAt(pugi::xml_node element, std::string_view prefix) const;

    WordPrefixes prefixes_;
    NamespaceBindings rootBindings_;
    // In UTF-8: the element and attribute prefixes with their colon ("" for
    // none), the attribute prefix's declaration name and the main namespace.
    std::string elementPrefixUtf8_;
    std::string attributePrefixUtf8_;
    std::string attributeDeclarationUtf8_;
    std::string wordNamespaceUtf8_;
    mutable std::shared_ptr<RememberedLookups> memo_;
};

}  // namespace tressel
