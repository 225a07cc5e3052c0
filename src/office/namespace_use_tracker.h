#pragma once

// Which namespace declarations of a tree are used, learnt element by element
// as a writer walks it in document order: the declarations in scope on a
// stack of their own, each written prefix marking the declaration it
// resolves to. An element's declarations are settled when it is left.

#include <pugixml.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tressel {

class NamespaceUseTracker {
public:
    // `keepsDeclarations(element)`: the element roots a subtree whose
    // declarations are all kept (its uses still count for the declarations
    // above it); asked only outside such subtrees, and, when `askedLocals`
    // is not empty, only of elements with one of those local names.
    NamespaceUseTracker(std::function<bool(pugi::xml_node)> keepsDeclarations, std::vector<std::string> askedLocals);

    // Opens `element` below the innermost open one: its declarations come
    // into scope and the prefixes it uses are marked (its element name, its
    // prefixed attribute names, the prefixes its markup-compatibility
    // attributes name). Answers whether it declares a namespace whose fate
    // is not yet known (an element with declarations in no kept subtree).
    bool enter(pugi::xml_node element);

    // Closes the innermost open element; keptDeclarations() then tells, for
    // each of its declarations in attribute order, whether it stays.
    void leave();
    const std::vector<char>& keptDeclarations() const { return settled_; }

    // The declarations in scope, the outermost first.
    std::size_t scopeSize() const { return bindings_.size(); }
    // Whether each of the first `count` is used so far.
    std::vector<char> usedOfFirst(std::size_t count) const;
    // Marks the first of them used that `used` (as usedOfFirst gives) marks.
    void markUsed(const std::vector<char>& used);

private:
    struct Binding {
        std::string_view prefix;
        const char* value;
        std::size_t shadowed;  // the binding of the same prefix it hides, or none
        std::size_t depth;     // of the element that declares it
        bool used;
        bool kept;  // declared inside a kept subtree
    };
    struct Open {
        std::size_t firstBinding;
        bool kept;
    };
    // A prefix looked up lately and the binding it resolved to: names repeat
    // the same few prefixes, and a lookup of one of them costs no hashing.
    struct Recent {
        std::string_view prefix;
        std::size_t binding;
    };
    static constexpr std::size_t none = std::size_t(-1);
    static constexpr std::size_t kRecent = 4;

    std::size_t innermost(std::string_view prefix);
    void use(std::string_view prefix);
    // Marks a binding used, with the other declarations of its prefix on its element.
    void markBindingUsed(std::size_t binding);
    bool boundToMarkupCompatibility(std::string_view prefix);
    void forgetRecent() { recentCount_ = 0; }

    std::function<bool(pugi::xml_node)> keepsDeclarations_;
    std::vector<std::string> askedLocals_;
    std::vector<Binding> bindings_;
    std::unordered_map<std::string_view, std::size_t> innermost_;
    std::vector<Open> open_;
    std::vector<char> settled_;
    std::vector<std::string_view> written_;
    std::vector<pugi::xml_attribute> naming_;
    Recent recent_[kRecent];
    std::size_t recentCount_ = 0;
    std::size_t recentNext_ = 0;
};

}  // namespace tressel
