#include "commands/layered_pages.h"

#include "command_line/helper_error.h"
#include "commands/page_resources.h"
#include "content/content_scan.h"
#include "input/input_file.h"
#include "output/output_file.h"
#include "run/run_limits.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <qpdf/QPDFNameTreeObjectHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace tressel::pdfhelper {
namespace {

// Catalog keys of a page file. Their names are what the application looks
// for in a page file's bytes, so they stay outside object streams.
const std::string kPageIndexKey = "/TresselLayeredPageIndex";
const std::string kPageCountKey = "/TresselLayeredPageCount";
const std::string kLinksKey = "/TresselLayeredInternalLinks";
const std::string kTocKey = "/TresselLayeredToc";

constexpr int kMaxOutlineDepth = 64;
constexpr int kMaxFieldDepth = 64;
// Outline entries read from a document, and outline records that the page
// files of one split may carry in all (an entry that leads to no page
// travels in every page file).
constexpr size_t kMaxOutlineEntries = 20'000;
constexpr size_t kMaxTocRecords = 1'000'000;

using PageIndex = std::map<QPDFObjGen, int>;

[[noreturn]] void refuseTooComplex(const std::string& what) { throw HelperError(kTooComplexCode, what); }

// Named destinations of a document: the catalog's /Dests dictionary and the
// /Names /Dests name tree (whose helper refuses loops).
class NamedDestinations {
public:
    explicit NamedDestinations(QPDF& pdf) : pdf_(pdf) {
        QPDFObjectHandle root = pdf.getRoot();
        dests_ = root.getKey("/Dests");
        QPDFObjectHandle names = root.getKey("/Names");
        if (names.isDictionary()) tree_ = names.getKey("/Dests");
    }

    QPDFObjectHandle resolve(QPDFObjectHandle name) {
        QPDFObjectHandle found = QPDFObjectHandle::newNull();
        if (name.isName() && dests_.isDictionary()) {
            found = dests_.getKey(name.getName());
        } else if (name.isString() && tree_.isDictionary()) {
            try {
                QPDFNameTreeObjectHelper(tree_, pdf_).findObject(name.getUTF8Value(), found);
            } catch (const std::exception&) {
                found = QPDFObjectHandle::newNull();
            }
        }
        return found;
    }

private:
    QPDF& pdf_;
    QPDFObjectHandle dests_;
    QPDFObjectHandle tree_;
};

// The explicit destination array of a link annotation or outline entry,
// named destinations resolved; null when there is none.
QPDFObjectHandle explicitDestination(QPDFObjectHandle dest, NamedDestinations& named) {
    if (dest.isName() || dest.isString()) dest = named.resolve(dest);
    if (dest.isDictionary()) dest = dest.getKey("/D");
    return dest.isArray() && dest.getArrayNItems() > 0 ? dest : QPDFObjectHandle::newNull();
}

// /Dest, else the destination of a /GoTo action.
QPDFObjectHandle destinationOf(QPDFObjectHandle item, NamedDestinations& named) {
    QPDFObjectHandle dest = item.getKey("/Dest");
    if (dest.isNull()) {
        QPDFObjectHandle action = item.getKey("/A");
        if (action.isDictionary() && action.getKey("/S").isNameAndEquals("/GoTo")) dest = action.getKey("/D");
    }
    return explicitDestination(dest, named);
}

std::optional<int> targetPage(QPDFObjectHandle dest, const PageIndex& pages) {
    if (!dest.isArray()) return std::nullopt;
    QPDFObjectHandle page = dest.getArrayItem(0);
    if (!page.isIndirect()) return std::nullopt;
    const auto found = pages.find(page.getObjGen());
    if (found == pages.end()) return std::nullopt;
    return found->second;
}

// The view part of a destination: everything after the page reference.
QPDFObjectHandle viewOf(QPDFObjectHandle dest) {
    auto view = QPDFObjectHandle::newArray();
    for (int i = 1; i < dest.getArrayNItems(); ++i) view.appendItem(plainCopy(dest.getArrayItem(i)));
    if (view.getArrayNItems() == 0) view.appendItem(QPDFObjectHandle::newName("/Fit"));
    return view;
}

// Takes the internal links off every page, recorded per page: the links are
// rebuilt by merge-pages once their target page is present again.
std::vector<QPDFObjectHandle> takeInternalLinks(std::vector<QPDFPageObjectHelper>& pages, const PageIndex& index,
                                                NamedDestinations& named) {
    std::vector<QPDFObjectHandle> links(pages.size());
    for (size_t i = 0; i < pages.size(); ++i) {
        links[i] = QPDFObjectHandle::newArray();
        QPDFObjectHandle page = pages[i].getObjectHandle();
        QPDFObjectHandle annotations = page.getKey("/Annots");
        if (!annotations.isArray()) continue;
        auto kept = QPDFObjectHandle::newArray();
        bool removed = false;
        for (auto& annotation : annotations.aitems()) {
            chargeWork(kWorkPerObject);
            std::optional<int> target;
            if (annotation.isDictionary() && annotation.getKey("/Subtype").isNameAndEquals("/Link")) {
                const QPDFObjectHandle dest = destinationOf(annotation, named);
                target = targetPage(dest, index);
                if (target) {
                    auto record = QPDFObjectHandle::newDictionary();
                    record.replaceKey("/Rect", plainCopy(annotation.getKey("/Rect")));
                    record.replaceKey("/Target", QPDFObjectHandle::newInteger(*target));
                    record.replaceKey("/View", viewOf(dest));
                    links[i].appendItem(record);
                }
            }
            if (target) {
                removed = true;
            } else {
                kept.appendItem(annotation);
            }
        }
        if (removed) page.replaceKey("/Annots", kept);
    }
    return links;
}

struct TocEntry {
    int order = 0;
    std::vector<int> path;  // orders of the ancestors, outermost first
    std::string title;
    std::optional<int> target;
    QPDFObjectHandle view;
};

// The outline in reading order, without recursion: every item is visited at
// most once (a /Next or /First that leads back is ignored), items deeper
// than kMaxOutlineDepth are left out, and more entries than
// kMaxOutlineEntries are refused.
std::vector<TocEntry> readOutline(QPDF& pdf, NamedDestinations& named, const PageIndex& index) {
    std::vector<TocEntry> entries;
    QPDFObjectHandle outlines = pdf.getRoot().getKey("/Outlines");
    if (!outlines.isDictionary()) return entries;
    struct Level {
        QPDFObjectHandle next;
        std::vector<int> path;
    };
    std::vector<Level> levels{{outlines.getKey("/First"), {}}};
    std::set<QPDFObjGen> visited;
    while (!levels.empty()) {
        QPDFObjectHandle item = levels.back().next;
        if (!item.isDictionary() || (item.isIndirect() && !visited.insert(item.getObjGen()).second)) {
            levels.pop_back();
            continue;
        }
        levels.back().next = item.getKey("/Next");
        if (entries.size() >= kMaxOutlineEntries) {
            refuseTooComplex("The PDF's outline has more than " + std::to_string(kMaxOutlineEntries) + " entries");
        }
        TocEntry entry;
        entry.order = static_cast<int>(entries.size());
        entry.path = levels.back().path;
        QPDFObjectHandle title = item.getKey("/Title");
        entry.title = title.isString() ? title.getStringValue() : std::string();
        const QPDFObjectHandle dest = destinationOf(item, named);
        entry.target = targetPage(dest, index);
        entry.view = entry.target ? viewOf(dest) : QPDFObjectHandle::newNull();
        std::vector<int> childPath = entry.path;
        childPath.push_back(entry.order);
        entries.push_back(std::move(entry));
        if (levels.size() <= static_cast<size_t>(kMaxOutlineDepth)) {
            levels.push_back({item.getKey("/First"), std::move(childPath)});
        }
    }
    return entries;
}

QPDFObjectHandle tocRecord(const TocEntry& entry) {
    auto record = QPDFObjectHandle::newDictionary();
    record.replaceKey("/Order", QPDFObjectHandle::newInteger(entry.order));
    auto path = QPDFObjectHandle::newArray();
    for (int order : entry.path) path.appendItem(QPDFObjectHandle::newInteger(order));
    record.replaceKey("/Path", path);
    record.replaceKey("/Title", QPDFObjectHandle::newString(entry.title));
    if (entry.target) {
        record.replaceKey("/Target", QPDFObjectHandle::newInteger(*entry.target));
        record.replaceKey("/View", entry.view);
    }
    return record;
}

std::optional<int> intKey(QPDFObjectHandle dict, const std::string& key) {
    QPDFObjectHandle value = dict.getKey(key);
    if (!value.isInteger()) return std::nullopt;
    const long long number = value.getIntValue();
    if (number < 0 || number > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(number);
}

// Keeps a page file to what its own page holds. A page copied on its own
// still reaches objects of other pages: a resource dictionary shared by
// every page names the images and forms of all of them, a form field's
// family lists the widgets (with their values and appearances) of its
// other pages, and a reply or pop-up can point to a note elsewhere. Each
// page file travels under its own key, so none of that may ride along.
void keepToOwnPage(QPDFPageObjectHelper page, QPDFObjectHandle original, PageResourcePass& resources) {
    resources.removeUnreferenced(page.getObjectHandle(), original);

    QPDFObjectHandle annotations = page.getObjectHandle().getKey("/Annots");
    if (!annotations.isArray()) return;
    std::set<QPDFObjGen> onPage;
    for (auto& annotation : annotations.aitems()) {
        chargeWork(kWorkPerObject);
        if (annotation.isIndirect()) onPage.insert(annotation.getObjGen());
    }
    const auto elsewhere = [&onPage](QPDFObjectHandle object) {
        return !object.isIndirect() || !onPage.count(object.getObjGen());
    };

    std::set<QPDFObjGen> keep = onPage;  // this page's annotations and the fields above its widgets
    std::vector<QPDFObjectHandle> fields;
    for (auto& annotation : annotations.aitems()) {
        if (!annotation.isDictionary()) continue;
        for (const char* key : {"/IRT", "/Popup"}) {
            if (annotation.hasKey(key) && elsewhere(annotation.getKey(key))) annotation.removeKey(key);
        }
        if (annotation.getKey("/Subtype").isNameAndEquals("/Popup")) {
            if (annotation.hasKey("/Parent") && elsewhere(annotation.getKey("/Parent"))) {
                annotation.removeKey("/Parent");
            }
            continue;
        }
        QPDFObjectHandle node = annotation;
        for (int depth = 0; depth < kMaxFieldDepth; ++depth) {
            QPDFObjectHandle parent = node.getKey("/Parent");
            if (!parent.isDictionary() || !parent.isIndirect() || !keep.insert(parent.getObjGen()).second) break;
            fields.push_back(parent);
            node = parent;
        }
    }
    for (auto& field : fields) {
        QPDFObjectHandle kids = field.getKey("/Kids");
        if (!kids.isArray()) continue;
        auto kept = QPDFObjectHandle::newArray();
        for (auto& kid : kids.aitems()) {
            if (kid.isIndirect() && keep.count(kid.getObjGen())) kept.appendItem(kid);
        }
        field.replaceKey("/Kids", kept);
    }
}

bool validBaseName(const QString& name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

}  // namespace

Json splitPages(const CommandLine& line) {
    const QString input = line.text("input");
    const QString outputDir = line.text("output-dir");
    const QString baseName = line.text("base-name");
    if (!validBaseName(baseName)) {
        throw HelperError("INVALID_ARGUMENTS", "argument --base-name: must be a plain file name");
    }
    if (!QDir().mkpath(outputDir)) {
        throw HelperError("WRITE_FAILED", "Could not create the output folder " + outputDir.toStdString());
    }

    auto source = openPdf(input);
    std::vector<QPDFPageObjectHelper> pages;
    std::vector<QPDFObjectHandle> links;
    std::vector<TocEntry> toc;
    QPDFObjectHandle info;
    try {
        pages = QPDFPageDocumentHelper(*source).getAllPages();
        PageIndex index;
        for (size_t i = 0; i < pages.size(); ++i) index[pages[i].getObjectHandle().getObjGen()] = static_cast<int>(i);
        NamedDestinations named(*source);
        links = takeInternalLinks(pages, index, named);
        toc = readOutline(*source, named, index);
        info = source->getTrailer().getKey("/Info");
    } catch (const HelperError&) {
        throw;
    } catch (const WorkLimitExceeded&) {
        throw;
    } catch (const std::exception& error) {
        throw HelperError("INVALID_PDF", std::string("Could not read the PDF's pages: ") + error.what());
    }
    if (pages.empty()) throw HelperError("INVALID_PDF", "The PDF has no pages");
    const size_t untargeted = static_cast<size_t>(
        std::count_if(toc.begin(), toc.end(), [](const TocEntry& entry) { return !entry.target; }));
    if (untargeted * pages.size() > kMaxTocRecords) {
        refuseTooComplex("The PDF's outline has too many entries that lead to no page for its " +
                         std::to_string(pages.size()) + " pages");
    }

    Json written = Json::array();
    const QDir dir(outputDir);
    PageContentCheck contentCheck(*source);
    PageResourcePass resourcePass(*source);
    // The page files wait in a private folder until every one is written: a
    // split refused part way, however it ends, leaves none of them behind.
    ScratchFolder scratch(outputDir);
    std::vector<QString> names;
    for (size_t i = 0; i < pages.size(); ++i) {
        const QString name = baseName + QLatin1Char('_') + QString::number(i + 1) + ".pdf";
        const QString path = scratch.path(name);
        // The page is checked before anything of it is copied: the copy, the
        // resource pass (which reads each content with qpdf's tokenizer, a
        // token at a time) and the writer then work on a page within the
        // limits. A stream shared by many pages is read once by each.
        contentCheck.check(static_cast<int>(i));
        QPDF single;
        single.emptyPDF();
        single.setSuppressWarnings(true);
        try {
            QPDFPageDocumentHelper(single).addPage(pages[i], false);
            // What the copy took in, which the resource pass walks and the
            // writer writes.
            chargeWork(static_cast<std::uint64_t>(single.getObjectCount()) * kWorkPerObject);
            keepToOwnPage(QPDFPageDocumentHelper(single).getAllPages().front(), pages[i].getObjectHandle(),
                          resourcePass);
            if (info.isIndirect() && info.isDictionary()) {
                single.getTrailer().replaceKey("/Info", single.copyForeignObject(info));
            }
        } catch (const WorkLimitExceeded&) {
            throw;
        } catch (const std::exception& error) {
            throw HelperError("SPLIT_FAILED", "Could not copy page " + std::to_string(i + 1) + ": " + error.what());
        }
        QPDFObjectHandle root = single.getRoot();
        root.replaceKey(kPageIndexKey, QPDFObjectHandle::newInteger(static_cast<long long>(i)));
        root.replaceKey(kPageCountKey, QPDFObjectHandle::newInteger(static_cast<long long>(pages.size())));
        root.replaceKey(kLinksKey, links[i]);
        auto tocRecords = QPDFObjectHandle::newArray();
        for (const auto& entry : toc) {
            // An entry travels with the page it leads to, so a sealed page's
            // headings stay inside that page's file.
            if (!entry.target || *entry.target == static_cast<int>(i)) tocRecords.appendItem(tocRecord(entry));
        }
        root.replaceKey(kTocKey, tocRecords);
        writePdf(single, path, true);
        // Each page file holds its own copy of everything its page draws: a
        // stream or picture that every page shares is written once per page.
        chargeWork(static_cast<std::uint64_t>(std::max<qint64>(QFileInfo(path).size(), 0)) * kWorkPerWrittenByte);
        names.push_back(name);
        written.push_back(dir.filePath(name).toStdString());
    }
    pauseForTest("written");
    scratch.place(names);
    return Json{{"success", true}, {"pages", written}};
}

namespace {

// A page file given to merge-pages: its place in the list, its document, the
// page index split-pages wrote into it, and its links and outline entries.
struct MergePart {
    size_t position = 0;
    std::unique_ptr<QPDF> pdf;
    std::optional<int> index;
    QPDFObjectHandle links;
    QPDFObjectHandle toc;
};

// The page files opened, in their page index's order when all carry one.
std::vector<MergePart> openMergeParts(const std::vector<QString>& paths) {
    std::vector<MergePart> parts;
    for (size_t i = 0; i < paths.size(); ++i) {
        MergePart part;
        part.position = i;
        part.pdf = openPdf(paths[i]);
        chargeWork(static_cast<std::uint64_t>(part.pdf->getObjectCount()) * kWorkPerObject);
        part.pdf->setImmediateCopyFrom(true);
        QPDFObjectHandle root = part.pdf->getRoot();
        part.index = intKey(root, kPageIndexKey);
        part.links = root.getKey(kLinksKey);
        part.toc = root.getKey(kTocKey);
        parts.push_back(std::move(part));
    }
    const bool allIndexed =
        std::all_of(parts.begin(), parts.end(), [](const MergePart& p) { return p.index.has_value(); });
    if (allIndexed) {
        std::stable_sort(parts.begin(), parts.end(),
                         [](const MergePart& a, const MergePart& b) { return *a.index < *b.index; });
    }
    return parts;
}

// The merged document's pages: each present page index's page, and the first
// page each part brought.
struct JoinedPages {
    std::map<int, QPDFObjectHandle> pageByIndex;  // original page index -> merged page
    std::vector<std::pair<MergePart*, QPDFObjectHandle>> firstPageOfPart;
};

// Adds every part's pages to `merged` and takes the first part's document
// information; "MERGE_FAILED".
JoinedPages joinPages(QPDF& merged, std::vector<MergePart>& parts) {
    QPDFPageDocumentHelper mergedPages(merged);
    JoinedPages joined;
    auto& pageByIndex = joined.pageByIndex;
    auto& firstPageOfPart = joined.firstPageOfPart;
    try {
        for (auto& part : parts) {
            auto pages = QPDFPageDocumentHelper(*part.pdf).getAllPages();
            bool first = true;
            for (auto& page : pages) {
                chargeWork(kWorkPerObject);
                mergedPages.addPage(page, false);
                QPDFObjectHandle added = merged.getAllPages().back();
                if (first) {
                    firstPageOfPart.emplace_back(&part, added);
                    if (part.index && pages.size() == 1) pageByIndex.emplace(*part.index, added);
                }
                first = false;
            }
        }
        QPDFObjectHandle info = parts.front().pdf->getTrailer().getKey("/Info");
        if (info.isIndirect() && info.isDictionary()) {
            merged.getTrailer().replaceKey("/Info", merged.copyForeignObject(info));
        }
    } catch (const HelperError&) {
        throw;
    } catch (const WorkLimitExceeded&) {
        throw;
    } catch (const std::exception& error) {
        throw HelperError("MERGE_FAILED", std::string("Could not join the pages: ") + error.what());
    }
    return joined;
}

// A destination in the merged document for a link or outline record of
// split-pages; null when its target page is not present.
QPDFObjectHandle destinationTo(const std::map<int, QPDFObjectHandle>& pageByIndex, QPDFObjectHandle record) {
    const auto target = intKey(record, "/Target");
    if (!target) return QPDFObjectHandle::newNull();
    const auto page = pageByIndex.find(*target);
    if (page == pageByIndex.end()) return QPDFObjectHandle::newNull();
    auto dest = QPDFObjectHandle::newArray();
    dest.appendItem(page->second);
    QPDFObjectHandle view = record.getKey("/View");
    if (view.isArray() && view.getArrayNItems() > 0) {
        for (auto& item : view.aitems()) dest.appendItem(plainCopy(item));
    } else {
        dest.appendItem(QPDFObjectHandle::newName("/Fit"));
    }
    return dest;
}

// Internal links whose target page is present.
void addInternalLinks(QPDF& merged, const JoinedPages& joined) {
    for (auto [part, page] : joined.firstPageOfPart) {
        if (!part->links.isArray()) continue;
        for (auto& record : part->links.aitems()) {
            if (!record.isDictionary()) continue;
            QPDFObjectHandle dest = destinationTo(joined.pageByIndex, record);
            QPDFObjectHandle rect = plainCopy(record.getKey("/Rect"));
            if (dest.isNull() || !rect.isArray() || rect.getArrayNItems() != 4) continue;
            auto annotation = QPDFObjectHandle::newDictionary();
            annotation.replaceKey("/Type", QPDFObjectHandle::newName("/Annot"));
            annotation.replaceKey("/Subtype", QPDFObjectHandle::newName("/Link"));
            annotation.replaceKey("/Rect", rect);
            annotation.replaceKey("/Border", QPDFObjectHandle::parse("[0 0 0]"));
            annotation.replaceKey("/Dest", dest);
            QPDFObjectHandle annotations = page.getKey("/Annots");
            if (!annotations.isArray()) {
                annotations = QPDFObjectHandle::newArray();
                page.replaceKey("/Annots", annotations);
            }
            annotations.appendItem(merged.makeIndirectObject(annotation));
        }
    }
}

// The outline: entries of the present pages (and those that lead to no
// page), each under its nearest present ancestor.
void addOutline(QPDF& merged, std::vector<MergePart>& parts,
                const std::map<int, QPDFObjectHandle>& pageByIndex) {
    std::map<int, QPDFObjectHandle> tocByOrder;
    for (auto& part : parts) {
        if (!part.toc.isArray()) continue;
        for (auto& record : part.toc.aitems()) {
            const auto order = intKey(record, "/Order");
            if (order && !tocByOrder.count(*order)) tocByOrder.emplace(*order, record);
            if (tocByOrder.size() > kMaxOutlineEntries) {
                refuseTooComplex("The page files hold more than " + std::to_string(kMaxOutlineEntries) +
                                 " outline entries");
            }
        }
    }
    if (!tocByOrder.empty()) {
        // Nodes come in order, each after its parent, so that the counts and
        // links are made in two flat passes rather than by recursion.
        struct Node {
            QPDFObjectHandle object;
            size_t parent = 0;
            int depth = 0;
            std::vector<size_t> kids;
            long long descendants = 0;
        };
        std::vector<Node> nodes(1);  // node 0 is the outline root
        nodes[0].object = merged.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Outlines >>"));
        std::map<int, size_t> nodeByOrder;
        for (auto& [order, record] : tocByOrder) {
            QPDFObjectHandle title = record.getKey("/Title");
            auto item = QPDFObjectHandle::newDictionary();
            item.replaceKey("/Title", QPDFObjectHandle::newString(title.isString() ? title.getStringValue() : ""));
            QPDFObjectHandle dest = destinationTo(pageByIndex, record);
            if (!dest.isNull()) item.replaceKey("/Dest", dest);
            size_t parent = 0;
            QPDFObjectHandle path = record.getKey("/Path");
            if (path.isArray()) {
                // A path written by split-pages is no longer than the outline
                // is deep; only its innermost ancestors are looked at.
                const int items = path.getArrayNItems();
                for (int i = items - 1; i >= 0 && i >= items - kMaxOutlineDepth - 1; --i) {
                    QPDFObjectHandle ancestor = path.getArrayItem(i);
                    if (!ancestor.isInteger()) continue;
                    const auto found = nodeByOrder.find(static_cast<int>(ancestor.getIntValue()));
                    if (found != nodeByOrder.end()) {
                        parent = found->second;
                        break;
                    }
                }
            }
            while (nodes[parent].depth > kMaxOutlineDepth) parent = nodes[parent].parent;
            nodes.push_back({merged.makeIndirectObject(item), parent, nodes[parent].depth + 1, {}, 0});
            nodeByOrder[order] = nodes.size() - 1;
            nodes[parent].kids.push_back(nodes.size() - 1);
        }
        for (size_t n = nodes.size() - 1; n > 0; --n) nodes[nodes[n].parent].descendants += 1 + nodes[n].descendants;
        for (Node& node : nodes) {
            for (size_t k = 0; k < node.kids.size(); ++k) {
                QPDFObjectHandle kid = nodes[node.kids[k]].object;
                kid.replaceKey("/Parent", node.object);
                if (k > 0) kid.replaceKey("/Prev", nodes[node.kids[k - 1]].object);
                if (k + 1 < node.kids.size()) kid.replaceKey("/Next", nodes[node.kids[k + 1]].object);
            }
            if (!node.kids.empty()) {
                node.object.replaceKey("/First", nodes[node.kids.front()].object);
                node.object.replaceKey("/Last", nodes[node.kids.back()].object);
                node.object.replaceKey("/Count", QPDFObjectHandle::newInteger(node.descendants));
            }
        }
        merged.getRoot().replaceKey("/Outlines", nodes[0].object);
    }
}

}  // namespace

Json mergePages(const CommandLine& line) {
    const std::vector<QString> paths = parsePathList(line.text("pages"), "pages");
    const QString output = line.text("output");
    if (paths.empty()) throw HelperError("INVALID_ARGUMENTS", "argument --pages: no page files given");
    std::vector<MergePart> parts = openMergeParts(paths);

    QPDF merged;
    merged.emptyPDF();
    merged.setSuppressWarnings(true);
    const JoinedPages joined = joinPages(merged, parts);
    addInternalLinks(merged, joined);
    addOutline(merged, parts, joined.pageByIndex);

    writePdf(merged, output, false);
    return Json{{"success", true}, {"page_count", merged.getAllPages().size()}};
}

Json areLayeredPages(const CommandLine& line) {
    const std::vector<QString> paths = parsePathList(line.text("pages"), "pages");
    bool layered = !paths.empty();
    for (const auto& path : paths) {
        auto pdf = openPdf(path);
        if (!intKey(pdf->getRoot(), kPageIndexKey)) layered = false;
    }
    return Json{{"success", true}, {"are_layered_pages", layered}};
}

}  // namespace tressel::pdfhelper
