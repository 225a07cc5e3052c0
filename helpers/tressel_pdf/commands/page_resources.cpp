#include "commands/page_resources.h"

#include "run/run_limits.h"

#include <qpdf/QPDFPageObjectHelper.hh>

#include <deque>
#include <utility>
#include <vector>

namespace tressel::pdfhelper {
namespace {

// The names a content stands before resource operators, read by qpdf's own
// content parser: a name is taken by the next operator that uses a resource
// (and stays the last name until another comes).
class NameFinder : public QPDFObjectHandle::ParserCallbacks {
public:
    std::set<std::string> named;
    std::set<std::string> fontsAndXObjects;

    void contentSize(size_t bytes) override { chargeWork(static_cast<std::uint64_t>(bytes) * kWorkPerContentByte); }

    void handleObject(QPDFObjectHandle object, size_t, size_t length) override {
        chargeWork(kWorkPerTokenizedObject);
        if (object.isString() || object.isName()) {
            chargeWork(static_cast<std::uint64_t>(length) * (kWorkPerTokenizedByte + length / kTokenizedBytesPerStep));
        }
        if (object.isOperator()) {
            if (lastName_.empty()) return;
            const std::string op = object.getOperatorValue();
            const bool fontOrXObject = op == "Tf" || op == "Do";
            if (fontOrXObject || op == "CS" || op == "cs" || op == "gs" || op == "SCN" || op == "scn" ||
                op == "BDC" || op == "DP" || op == "sh") {
                named.insert(lastName_);
                if (fontOrXObject) fontsAndXObjects.insert(lastName_);
            }
        } else if (object.isName()) {
            lastName_ = object.getName();
        }
    }

    void handleEOF() override {}

private:
    std::string lastName_;
};

// The attribute as the page (inherited from the page tree) or the form holds
// it; with `ownCopy`, a shared one is first copied into the page or form, so
// that changing it changes no other.
QPDFObjectHandle attributeOf(QPDFObjectHandle object, const std::string& name, bool ownCopy) {
    return QPDFPageObjectHelper(object).getAttribute(name, ownCopy);
}

}  // namespace

PageResourcePass::Names PageResourcePass::read(QPDFObjectHandle object) {
    ++readings_;
    Names names;
    NameFinder finder;
    QPDF* owner = object.getOwningQPDF();
    try {
        const size_t warningsBefore = owner != nullptr ? owner->numWarnings() : 0;
        QPDFPageObjectHelper(object).parseContents(&finder);
        // A bad token is reported as a warning: such a content is left as
        // it is.
        names.readable = (owner != nullptr ? owner->numWarnings() : 0) == warningsBefore;
    } catch (const WorkLimitExceeded&) {
        throw;
    } catch (const std::exception&) {
        names.readable = false;
    }
    if (names.readable) {
        names.named = std::move(finder.named);
        names.fontsAndXObjects = std::move(finder.fontsAndXObjects);
    }
    return names;
}

const PageResourcePass::Names& PageResourcePass::namesOf(QPDFObjectHandle copy, QPDFObjectHandle original,
                                                        Names& scratch) {
    // The content as the source holds it: a page's /Contents (one stream, or
    // an array of them), a form's own stream.
    const bool form = original.isFormXObject();
    if (!original.isIndirect() || (!form && !original.isDictionary())) {
        scratch = read(copy);
        return scratch;
    }
    std::string key = form ? "F " + original.getObjGen().unparse(' ')
                           : "P " + original.getKey("/Contents").unparse();
    chargeWork(key.size() * kWorkPerContentByte);
    if (const auto found = memo_.find(key); found != memo_.end()) return found->second;
    Names names = read(original);
    // What is kept stays small: past the bound, contents are read again
    // where they recur (each reading charged).
    static constexpr size_t kMaxKept = 1'000'000;
    const size_t size = key.size() / 16 + names.named.size() + names.fontsAndXObjects.size() + 1;
    if (kept_ + size > kMaxKept) {
        scratch = std::move(names);
        return scratch;
    }
    kept_ += size;
    return memo_.emplace(std::move(key), std::move(names)).first->second;
}

// One page's or form's fonts and XObjects that its content does not name
// are dropped from its own copy of its resources. Answers false (and keeps
// them all) when the content does not read, or names a font or XObject
// that resources of its own lack.
bool PageResourcePass::filter(QPDFObjectHandle copy, QPDFObjectHandle original, std::set<std::string>& unresolved) {
    const bool page = !copy.isFormXObject();
    Names scratch;
    const Names& names = namesOf(copy, original, scratch);
    if (!names.readable) return false;

    QPDFObjectHandle resources = attributeOf(copy, "/Resources", true);
    std::vector<QPDFObjectHandle> kinds;
    std::set<std::string> known;
    if (resources.isDictionary()) {
        for (const char* kind : {"/Font", "/XObject"}) {
            QPDFObjectHandle entries = resources.getKey(kind);
            if (!entries.isDictionary()) continue;
            entries = resources.replaceKeyAndGetNew(kind, entries.shallowCopy());
            kinds.push_back(entries);
            for (const auto& name : entries.getKeys()) {
                chargeWork(kWorkPerObject);
                known.insert(name);
            }
        }
    }
    bool missing = false;
    for (const auto& name : names.fontsAndXObjects) {
        if (known.count(name)) continue;
        unresolved.insert(name);
        missing = true;
    }
    // A form with resources of its own that lack a name it draws: viewers
    // differ on where they look it up, so nothing is dropped.
    if (missing && resources.isDictionary()) return false;

    for (auto& entries : kinds) {
        for (const auto& name : entries.getKeys()) {
            if (page && unresolved.count(name)) continue;  // a form takes it from the page
            if (!names.named.count(name)) entries.removeKey(name);
        }
    }
    return true;
}

void PageResourcePass::removeUnreferenced(QPDFObjectHandle copy, QPDFObjectHandle original) {
    // The forms first, breadth first from the page: every form the page's
    // XObjects hold, then those theirs hold (as they are left), each form
    // object expanded once. The source's objects are followed alongside:
    // the copy holds the same names for the same objects.
    std::set<std::string> unresolved;
    bool anyFailed = false;
    std::set<QPDFObjGen> seen;
    std::deque<std::pair<QPDFObjectHandle, QPDFObjectHandle>> queue{{copy, original}};
    while (!queue.empty()) {
        auto [object, source] = std::move(queue.front());
        queue.pop_front();
        chargeWork(kWorkPerObject);
        if (!seen.insert(object.getObjGen()).second) continue;
        QPDFObjectHandle resources = attributeOf(object, "/Resources", false);
        if (!resources.isDictionary() || !resources.hasKey("/XObject")) continue;
        QPDFObjectHandle xobjects = resources.getKey("/XObject");
        QPDFObjectHandle sourceResources =
            source.isInitialized() && (source.isDictionary() || source.isStream())
                ? attributeOf(source, "/Resources", false)
                : QPDFObjectHandle::newNull();
        QPDFObjectHandle sourceXObjects = sourceResources.isDictionary() ? sourceResources.getKey("/XObject")
                                                                        : QPDFObjectHandle::newNull();
        if (!xobjects.isDictionary()) continue;
        for (const auto& name : xobjects.getKeys()) {
            chargeWork(kWorkPerObject);
            QPDFObjectHandle form = xobjects.getKey(name);
            if (!form.isFormXObject()) continue;
            QPDFObjectHandle sourceForm =
                sourceXObjects.isDictionary() ? sourceXObjects.getKey(name) : QPDFObjectHandle::newNull();
            // Should the two ever part ways, the copy is read itself.
            if (!sourceForm.isFormXObject()) sourceForm = QPDFObjectHandle::newNull();
            if (!filter(form, sourceForm, unresolved)) anyFailed = true;
            queue.emplace_back(form, sourceForm);
        }
    }
    if (!anyFailed) filter(copy, original, unresolved);
}

}  // namespace tressel::pdfhelper
