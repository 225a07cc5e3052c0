/*
 * Finds which namespace declarations are in use by keeping those in scope on one stack, bindings_,
 * with innermost_ mapping each prefix to the index of its nearest declaration. enter() pushes an
 * element's declarations first, then resolves the prefixes of its name, attribute names and
 * markup-compatibility values and marks what they reach. leave() pops those declarations, restores
 * the ones they hid and writes the verdicts to settled_, which the next leave() overwrites. Each
 * enter() needs its leave(), innermost element first. Prefixes and values point into the tree, so
 * its names and values must stay put while an element is open.
 */
#include "office/namespace_use_tracker.h"

#include "office/office_namespaces.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tressel {

NamespaceUseTracker::NamespaceUseTracker(std::function<bool(pugi::xml_node)> keepsDeclarations,
                                         std::vector<std::string> askedLocals)
    : keepsDeclarations_(std::move(keepsDeclarations)), askedLocals_(std::move(askedLocals)) {}

std::size_t NamespaceUseTracker::innermost(std::string_view prefix) {
    for (std::size_t i = 0; i < recentCount_; ++i) {
        if (recent_[i].prefix == prefix) {
            return recent_[i].binding;
        }
    }
    const auto found = innermost_.find(prefix);
    const std::size_t binding = found == innermost_.end() ? none : found->second;
    recent_[recentNext_] = {prefix, binding};
    recentNext_ = (recentNext_ + 1) % kRecent;
    if (recentCount_ < kRecent) {
        ++recentCount_;
    }
    return binding;
}

void NamespaceUseTracker::use(std::string_view prefix) {
    markBindingUsed(innermost(prefix));
}

void NamespaceUseTracker::markBindingUsed(std::size_t binding) {
    // `none` stands for a prefix declared nowhere in scope, or an unprefixed name without a
    // default declaration: there is nothing to mark.
    if (binding == none || bindings_[binding].used) {
        return;
    }
    // A prefix declared twice on one element: both declarations are used.
    const std::size_t depth = bindings_[binding].depth;
    // The walk starts at the last duplicate and follows `shadowed` while the depth stays the same.
    // With `a` declared at index 1 on the root and twice, at 4 and 5, on a child, marking 5 also
    // marks 4 and stops before 1, which the child hides.
    for (std::size_t i = binding; i != none && bindings_[i].depth == depth; i = bindings_[i].shadowed) {
        bindings_[i].used = true;
    }
}

bool NamespaceUseTracker::boundToMarkupCompatibility(std::string_view prefix) {
    const std::size_t found = innermost(prefix);
    return found != none && utf8Equals(bindings_[found].value, ns::mc);
}

bool NamespaceUseTracker::enter(pugi::xml_node element) {
    const char* const elementName = element.name();
    bool kept = !open_.empty() && open_.back().kept;
    if (!kept && keepsDeclarations_) {
        const std::string_view local = writtenLocal(elementName);
        kept = (askedLocals_.empty() ||
                std::find(askedLocals_.begin(), askedLocals_.end(), local) != askedLocals_.end()) &&
               keepsDeclarations_(element);
    }
    const std::size_t depth = open_.size();
    const std::size_t first = bindings_.size();
    open_.push_back({first, kept});
    // The prefixes the element's attribute names write, and its attributes
    // that may name prefixes in their values: noted while its declarations
    // are taken (one look at each attribute), resolved once they are.
    written_.clear();
    naming_.clear();
    for (pugi::xml_attribute attribute = element.first_attribute(); attribute;
         attribute = attribute.next_attribute()) {
        const char* name = attribute.name();
        // A namespace declaration: "xmlns" or "xmlns:<prefix>".
        if (isNamespaceDeclarationName(name)) {
            const std::string_view prefix = name[5] == ':' ? std::string_view(name + 6) : std::string_view();
            // A prefix new to the scope gets the index its binding is about to take; a known one
            // yields the index it hid, which leave() puts back. The map keeps the key of the
            // outermost declaration, and that one is popped last, so the key outlives its entry.
            const auto [slot, added] = innermost_.try_emplace(prefix, bindings_.size());
            const std::size_t shadowed = added ? none : slot->second;
            slot->second = bindings_.size();
            bindings_.push_back({prefix, attribute.value(), shadowed, depth, false, kept});
            continue;
        }
        const std::string_view attributePrefix = writtenPrefix(name);
        if (!attributePrefix.empty()) {
            written_.push_back(attributePrefix);
        }
        // Only names that begin with a capital may name prefixes.
        const std::string_view local = writtenLocal(name);
        if (!local.empty() && local[0] >= 'A' && local[0] <= 'Z' && mayNamePrefixes(local)) {
            naming_.push_back(attribute);
        }
    }
    if (bindings_.size() > first) {
        forgetRecent();
    }
    const std::string_view elementPrefix = writtenPrefix(elementName);
    // An element without a prefix looks up the empty prefix and so marks the default declaration.
    // Unprefixed attribute names were not noted in written_, since a default namespace does not
    // apply to them.
    use(elementPrefix);
    for (const std::string_view prefix : written_) {
        use(prefix);
    }
    for (const pugi::xml_attribute attribute : naming_) {
        const std::string_view attributePrefix = writtenPrefix(attribute.name());
        bool namesPrefixes = boundToMarkupCompatibility(attributePrefix);
        // `Requires` is written without a prefix on a Choice element, so here the element's own
        // namespace decides whether the value names prefixes.
        if (!namesPrefixes && attributePrefix.empty() && writtenLocal(attribute.name()) == "Requires") {
            namesPrefixes = writtenLocal(elementName) == "Choice" && boundToMarkupCompatibility(elementPrefix);
        }
        if (namesPrefixes) {
            for (const QString& named : prefixesNamedIn(fromXml(attribute.value()))) {
                const QByteArray raw = named.toUtf8();
                // Looked up without the recent prefixes: the text goes with `raw`.
                const auto found = innermost_.find(std::string_view(raw.constData(), std::size_t(raw.size())));
                if (found != innermost_.end()) {
                    markBindingUsed(found->second);
                }
            }
        }
    }
    return bindings_.size() > first && !kept;
}

void NamespaceUseTracker::leave() {
    const std::size_t first = open_.back().firstBinding;
    open_.pop_back();
    settled_.assign(bindings_.size() - first, 0);
    if (bindings_.size() > first) {
        forgetRecent();
    }
    // Popping from the back undoes duplicates in the right order: of two declarations at 4 and 5,
    // removing 5 points the prefix at 4, and removing 4 points it at whatever the element hid.
    while (bindings_.size() > first) {
        const Binding& binding = bindings_.back();
        if (binding.shadowed == none) {
            innermost_.erase(binding.prefix);
        } else {
            innermost_[binding.prefix] = binding.shadowed;
        }
        settled_[bindings_.size() - 1 - first] = binding.used || binding.kept;
        bindings_.pop_back();
    }
}

std::vector<char> NamespaceUseTracker::usedOfFirst(std::size_t count) const {
    std::vector<char> used(count, 0);
    for (std::size_t i = 0; i < count && i < bindings_.size(); ++i) {
        used[i] = bindings_[i].used;
    }
    return used;
}

void NamespaceUseTracker::markUsed(const std::vector<char>& used) {
    for (std::size_t i = 0; i < used.size() && i < bindings_.size(); ++i) {
        // Flags are only added, so a use already seen here survives. The indexes must mean the
        // same declarations as where `used` was taken.
        bindings_[i].used = bindings_[i].used || used[i];
    }
}

}  // namespace tressel
