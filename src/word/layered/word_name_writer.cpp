#include "word/layered/word_name_writer.h"

#include "word/docx_duzi_exception.h"

#include <algorithm>
#include <vector>

namespace tressel {

namespace {

DocxDuziException refusal(const QString& detail) {
    return DocxDuziException(docx::unsupportedFeature, docx::cannotBeSafelyRedacted, {detail});
}

QString outsideAnyNamespace() {
    return QStringLiteral(
        "a selected run's formatting carries a name outside any namespace Tressel can write, so its redaction bar "
        "cannot be built");
}

QString declarationName(const std::optional<QString>& prefix) {
    return prefix ? QStringLiteral("xmlns:") + *prefix : QStringLiteral("xmlns");
}

bool isTrimmedSpace(QChar c) {
    const char16_t u = c.unicode();
    return u == u'\t' || u == u'\n' || u == u'\r' || u == u' ';
}

}  // namespace

std::optional<QString> canonicalWordPrefixOf(const QString& namespaceUri) {
    if (namespaceUri == ns::w) {
        return QStringLiteral("w");
    }
    if (namespaceUri == ns::w14) {
        return QStringLiteral("w14");
    }
    return std::nullopt;
}

WordNameWriter::WordNameWriter(WordPrefixes prefixes, NamespaceBindings rootBindings)
    : prefixes_(std::move(prefixes)), rootBindings_(std::move(rootBindings)) {}

QString WordNameWriter::wordElementName(const QString& local) const {
    return prefixes_.elementPrefix ? *prefixes_.elementPrefix + QLatin1Char(':') + local : local;
}

pugi::xml_node WordNameWriter::w(pugi::xml_node parent, const QString& local) const {
    return parent.append_child(toXml(wordElementName(local)).constData());
}

void WordNameWriter::setW(pugi::xml_node element, const QString& local, const QString& value) const {
    if (prefixes_.declaresAttributePrefix) {
        declare(element, prefixes_.attributePrefix, ns::w);
    }
    element.append_attribute(toXml(prefixes_.attributePrefix + QLatin1Char(':') + local).constData())
        .set_value(toXml(value).constData());
}

bool WordNameWriter::needsPreserve(const QString& text) {
    return !text.isEmpty() && (isTrimmedSpace(text.front()) || isTrimmedSpace(text.back()));
}

pugi::xml_node WordNameWriter::textNode(pugi::xml_node parent, const QString& text) const {
    const QByteArray utf8 = toXml(text);
    return textNode(parent, std::string_view(utf8.constData(), size_t(utf8.size())));
}

pugi::xml_node WordNameWriter::textNode(pugi::xml_node parent, std::string_view utf8) const {
    pugi::xml_node element = w(parent, QStringLiteral("t"));
    // The characters that need keeping are ASCII, so the bytes tell.
    auto kept = [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; };
    if (!utf8.empty() && (kept(utf8.front()) || kept(utf8.back()))) {
        element.append_attribute("xml:space").set_value("preserve");
    }
    element.append_child(pugi::node_pcdata).set_value(utf8.data(), utf8.size());
    return element;
}

void WordNameWriter::anchorWordPrefixes(pugi::xml_node element, pugi::xml_node source) const {
    auto anchor = [&](const std::optional<QString>& prefix) {
        if (lookupNamespace(source, prefix.value_or(QString())) == ns::w) {
            return;
        }
        const QByteArray name = toXml(declarationName(prefix));
        if (!element.attribute(name.constData())) {
            element.append_attribute(name.constData()).set_value(toXml(ns::w).constData());
        }
    };
    anchor(prefixes_.elementPrefix);
    if (!prefixes_.declaresAttributePrefix && std::optional<QString>(prefixes_.attributePrefix) != prefixes_.elementPrefix) {
        anchor(prefixes_.attributePrefix);
    }
}

void WordNameWriter::declare(pugi::xml_node element, const QString& prefix, const QString& namespaceUri) {
    const QByteArray name = toXml(QStringLiteral("xmlns:") + prefix);
    if (!element.attribute(name.constData())) {
        element.append_attribute(name.constData()).set_value(toXml(namespaceUri).constData());
    }
}

pugi::xml_node WordNameWriter::soleChild(pugi::xml_node element, const QString& local) {
    pugi::xml_node found;
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
        if (!isWordElement(child, local)) {
            continue;
        }
        if (found) {
            throw refusal(QStringLiteral("a `w:%1` carries more than one `w:%2`, and only one of them can be read — "
                                         "the others would ride out of the redaction unseen")
                              .arg(splitQualifiedName(fromXml(element.name())).second, local));
        }
        found = child;
    }
    return found;
}

QStringList WordNameWriter::rootPrefixesFor(const QString& namespaceUri) const {
    QStringList prefixes;
    for (const auto& [prefix, uri] : rootBindings_.entries()) {
        if (prefix && uri == namespaceUri) {
            prefixes.append(*prefix);
        }
    }
    std::sort(prefixes.begin(), prefixes.end());
    if (const auto canonical = canonicalWordPrefixOf(namespaceUri)) {
        if (const qsizetype at = prefixes.indexOf(*canonical); at > 0) {
            prefixes.move(at, 0);
        }
    }
    return prefixes;
}

std::pair<bool, QString> WordNameWriter::foreignSpelling(const QString& namespaceUri, pugi::xml_node scope) const {
    const NamespaceBindings bindings = inScopeBindings(scope);
    for (const QString& prefix : rootPrefixesFor(namespaceUri)) {
        if (bindings.value(prefix) == namespaceUri) {
            return {false, prefix};
        }
    }
    const auto canonical = canonicalWordPrefixOf(namespaceUri);
    if (canonical && namespaceUri != ns::w) {
        const auto bound = bindings.value(*canonical);
        return {true, bound && *bound != namespaceUri ? freshPrefix(*canonical, bindings) : *canonical};
    }
    throw refusal(QStringLiteral(
        "a selected run's formatting uses a namespace Tressel does not write, so its redaction bar cannot be built"));
}

pugi::xml_node WordNameWriter::respelledOne(pugi::xml_node element, pugi::xml_node scope,
                                            pugi::xml_node parent) const {
    const QName name = qnameOfElement(element);
    if (!name.namespaceUri()) {
        throw refusal(outsideAnyNamespace());
    }
    pugi::xml_node copy;
    if (*name.namespaceUri() == ns::w) {
        copy = w(parent, name.local());
    } else {
        const auto [declares, prefix] = foreignSpelling(*name.namespaceUri(), scope);
        copy = parent.append_child(toXml(prefix + QLatin1Char(':') + name.local()).constData());
        if (declares) {
            declare(copy, prefix, *name.namespaceUri());
        }
    }
    for (pugi::xml_attribute attribute : element.attributes()) {
        if (isNamespaceDeclaration(attribute)) {
            continue;
        }
        const auto [prefix, local] = splitQualifiedName(fromXml(attribute.name()));
        if (lookupNamespace(element, prefix) == ns::mc && prefix != QLatin1String("xml")) {
            continue;
        }
        if (prefix == QLatin1String("xml")) {
            copy.append_attribute(attribute.name()).set_value(attribute.value());
            continue;
        }
        const auto qname = prefix.isEmpty() ? std::nullopt : qnameOfAttribute(element, attribute);
        if (!qname || !qname->namespaceUri()) {
            throw refusal(outsideAnyNamespace());
        }
        if (*qname->namespaceUri() == ns::w) {
            setW(copy, local, fromXml(attribute.value()));
            continue;
        }
        const auto [declares, attributePrefix] = foreignSpelling(*qname->namespaceUri(), scope);
        if (declares) {
            declare(copy, attributePrefix, *qname->namespaceUri());
        }
        copy.append_attribute(toXml(attributePrefix + QLatin1Char(':') + local).constData())
            .set_value(attribute.value());
    }
    return copy;
}

pugi::xml_node WordNameWriter::respelled(pugi::xml_node element, pugi::xml_node scope, pugi::xml_node parent,
                                         bool deep, bool keepText) const {
    const pugi::xml_node root = respelledOne(element, scope, parent);
    if (!deep) {
        return root;
    }
    // (next source child, the copy it goes into): no recursion on the depth of the markup.
    std::vector<std::pair<pugi::xml_node, pugi::xml_node>> stack{{element.first_child(), root}};
    while (!stack.empty()) {
        const pugi::xml_node source = stack.back().first;
        pugi::xml_node target = stack.back().second;
        if (!source) {
            stack.pop_back();
            continue;
        }
        stack.back().first = source.next_sibling();
        if (source.type() == pugi::node_element) {
            const pugi::xml_node copy = respelledOne(source, scope, target);
            stack.emplace_back(source.first_child(), copy);
        } else if (keepText && (source.type() == pugi::node_pcdata || source.type() == pugi::node_cdata)) {
            target.append_child(source.type()).set_value(source.value());
        }
    }
    return root;
}

pugi::xml_node WordNameWriter::respelledShell(pugi::xml_node run, pugi::xml_node scope, pugi::xml_node parent) const {
    const pugi::xml_node properties = soleChild(run, QStringLiteral("rPr"));
    const pugi::xml_node shell = respelled(run, scope, parent, false);
    if (properties) {
        respelled(properties, scope, shell);
    }
    return shell;
}

}  // namespace tressel
