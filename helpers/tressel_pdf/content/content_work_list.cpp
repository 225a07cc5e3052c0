#include "content/content_work_list.h"

#include "content/content_stops.h"
#include "content/page_content_limits.h"

#include <algorithm>
#include <string>
#include <tuple>

namespace tressel::pdfhelper::contentcheck {

void WorkList::addShading(QPDFObjectHandle shading, long long times) {
    if (shading.isStream()) shading = shading.getDict();
    if (!shading.isDictionary()) return;
    QPDFObjectHandle type = shading.getKey("/ShadingType");
    const long long kind = type.isInteger() ? type.getIntValue() : 0;
    if (kind < 1 || kind > 3) return;
    const long long operations = functions_.operationsOf(shading.getKey("/Function"));
    const auto addTimes = [times](long long& sum, long long each) {
        static constexpr long long kPast = 1LL << 50;
        sum = each > 0 && times > kPast / each ? kPast : std::min(kPast, sum + times * each);
    };
    if (kind == 1) addTimes(shadingPerPixel_, operations);
    else addTimes(shadingOperations_, operations * kShadingSteps);
}

void WorkList::addPatternMesh(QPDFObjectHandle shading, long long times) {
    const MeshCover cover = meshCover(shading);
    if (cover.patches == 0) return;
    const double count = static_cast<double>(times);
    meshes_.area = std::min(1e30, meshes_.area + count * cover.area * static_cast<double>(kWorkPerMeshPixel));
    meshes_.weights = std::min(1e30, meshes_.weights + count * static_cast<double>(cover.patches) *
                                                           static_cast<double>(kWorkPerMeshPixel));
    meshes_.steps = std::min(1e30, meshes_.steps + count * static_cast<double>(cover.patches) *
                                                       static_cast<double>(kWorkPerMeshPatch));
}

void WorkList::add(Drawing drawing, int parent, long long times, double scale, int glyphOf) {
    const auto key = std::make_pair(drawing.streams.front().getObjGen(), drawing.resources.key);
    charge(kWorkPerOperator);
    auto [found, added] = ids_.emplace(key, static_cast<int>(nodes_.size()));
    if (added) {
        charge(kWorkPerObject);
        if (nodes_.size() >= static_cast<size_t>(kMaxPageContentStreams)) tooMany();
        nodes_.emplace_back();
        drawing.id = found->second;
        pending_.push_back(std::move(drawing));
    }
    if (++edges_ > kMaxEdges) tooMany();
    if (parent >= 0) nodes_[static_cast<size_t>(parent)].drawn.push_back({found->second, times, scale});
    else roots_.emplace_back(found->second, scale);
    if (glyphOf >= 0) nodes_[static_cast<size_t>(glyphOf)].glyphs.push_back(found->second);
}

WorkList::Drawn WorkList::drawn(double pageArea) const {
    static constexpr long long kPast = std::max(kMaxPageOperators, kMaxPageFormsDrawn) + 1;
    const auto add = [](long long a, long long b) { return std::min(kPast, a + b); };
    const auto times = [](long long count, long long each) {
        return each == 0 ? 0 : (count > kPast / each ? kPast : std::min(kPast, count * each));
    };
    enum : char { kNew, kOpen, kDone };
    std::vector<char> state(nodes_.size(), kNew);
    std::vector<Drawn> cost(nodes_.size());
    Drawn total;
    // Painting adds up in floating point, as far as any budget goes.
    constexpr double kPastPainting = 1e30;
    const auto painted = [&](Painting& sum, const Painting& each, long long count, double scale) {
        // Each operation touches the page at most.
        sum.area = std::min(kPastPainting, sum.area + std::min(scale * each.area,
                                                               static_cast<double>(count) * each.weights * pageArea));
        sum.weights = std::min(kPastPainting, sum.weights + static_cast<double>(count) * each.weights);
        sum.steps = std::min(kPastPainting, sum.steps + static_cast<double>(count) * each.steps);
    };
    for (const auto& [root, rootScale] : roots_) {
        if (state[static_cast<size_t>(root)] != kNew) continue;
        state[static_cast<size_t>(root)] = kOpen;
        std::vector<std::pair<int, size_t>> stack{{root, 0}};
        while (!stack.empty()) {
            auto& [id, next] = stack.back();
            const Node& node = nodes_[static_cast<size_t>(id)];
            if (next < node.drawn.size()) {
                const int child = node.drawn[next++].child;
                if (state[static_cast<size_t>(child)] == kNew) {
                    state[static_cast<size_t>(child)] = kOpen;
                    stack.emplace_back(child, 0);
                }
                continue;
            }
            Drawn sum{node.operators, 0, node.painting};
            for (const auto& [child, count, scale] : node.drawn) {
                if (state[static_cast<size_t>(child)] != kDone) continue;
                const Drawn& each = cost[static_cast<size_t>(child)];
                sum.operators = add(sum.operators, times(count, each.operators));
                sum.forms = add(sum.forms, times(count, add(each.forms, 1)));
                painted(sum.painting, each.painting, count, scale);
            }
            cost[static_cast<size_t>(id)] = sum;
            state[static_cast<size_t>(id)] = kDone;
            stack.pop_back();
        }
        total.operators = add(total.operators, cost[static_cast<size_t>(root)].operators);
        total.forms = add(total.forms, cost[static_cast<size_t>(root)].forms);
        painted(total.painting, cost[static_cast<size_t>(root)].painting, 1, rootScale);
    }
    painted(total.painting, meshes_, 1, 1);
    std::tie(total.formNesting, total.glyphNesting) = nesting();
    return total;
}

std::pair<int, int> WorkList::nesting() const {
    // Depth first from every drawing, without recursion: a form drawn adds
    // a level of forms, a glyph shown a level of glyphs; a drawing met again
    // on its own chain (a loop, which the renderer draws no further) adds
    // nothing.
    enum : char { kNew, kOpen, kDone };
    std::vector<char> state(nodes_.size(), kNew);
    std::vector<std::pair<int, int>> depth(nodes_.size());
    const auto childAt = [this](const Node& node, size_t at) {
        return at < node.drawn.size() ? std::pair{node.drawn[at].child, true}
                                      : std::pair{node.glyphs[at - node.drawn.size()], false};
    };
    std::pair<int, int> deepest;
    for (size_t start = 0; start < nodes_.size(); ++start) {
        if (state[start] != kNew) continue;
        state[start] = kOpen;
        std::vector<std::pair<int, size_t>> stack{{static_cast<int>(start), 0}};
        while (!stack.empty()) {
            auto& [id, next] = stack.back();
            const Node& node = nodes_[static_cast<size_t>(id)];
            if (next < node.drawn.size() + node.glyphs.size()) {
                const int child = childAt(node, next++).first;
                if (state[static_cast<size_t>(child)] == kNew) {
                    state[static_cast<size_t>(child)] = kOpen;
                    stack.emplace_back(child, 0);
                }
                continue;
            }
            std::pair<int, int> own;
            for (size_t at = 0; at < node.drawn.size() + node.glyphs.size(); ++at) {
                const auto [child, form] = childAt(node, at);
                if (state[static_cast<size_t>(child)] != kDone) continue;
                const auto [forms, glyphs] = depth[static_cast<size_t>(child)];
                own.first = std::max(own.first, forms + (form ? 1 : 0));
                own.second = std::max(own.second, glyphs + (form ? 0 : 1));
            }
            depth[static_cast<size_t>(id)] = own;
            state[static_cast<size_t>(id)] = kDone;
            deepest = {std::max(deepest.first, own.first), std::max(deepest.second, own.second)};
            stack.pop_back();
        }
    }
    return deepest;
}

void WorkList::tooMany() {
    throw Excess{"draws more than " + std::to_string(kMaxPageContentStreams) +
                 " forms, patterns, glyphs and appearances"};
}

}  // namespace tressel::pdfhelper::contentcheck
