#include "input/object_depth.h"

#include "command_line/helper_error.h"
#include "input/input_limits.h"
#include "run/run_limits.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tressel::pdfhelper {

namespace {

// The containers (arrays, dictionaries, streams) a PDF's pages reach, each
// written one (direct) or referenced one (indirect, read once), with the
// containers each holds or references.
class ObjectGraph {
public:
    explicit ObjectGraph(const std::set<QPDFObjGen>& pageNodes) : pageNodes_(pageNodes) {}

    // The node of `object`, read with everything it reaches (depth first:
    // the objects being read form a route, so one longer than the cap with
    // `above` levels before it is refused as soon as it is met); -1 for what
    // is not a container or is a page.
    template <typename Refuse>
    int add(QPDFObjectHandle object, size_t above, const Refuse& refuse) {
        const auto [root, added] = nodeOf(object);
        if (!added) return root;
        struct Frame {
            int node;
            std::vector<QPDFObjectHandle> children;
            size_t next = 0;
        };
        std::vector<Frame> route;
        const auto enter = [&](int node, QPDFObjectHandle handle) {
            if (route.size() + 1 + above > static_cast<size_t>(kMaxObjectDepth)) refuse();
            chargeWork(kWorkPerObject);
            route.push_back({node, childrenOf(handle), 0});
        };
        enter(root, object);
        while (!route.empty()) {
            Frame& frame = route.back();
            if (frame.next == frame.children.size()) {
                route.pop_back();
                continue;
            }
            QPDFObjectHandle child = frame.children[frame.next++];
            const auto [target, fresh] = nodeOf(child);
            if (target < 0) continue;
            if (fresh && !child.isIndirect()) holder_[static_cast<size_t>(target)] = frame.node;
            children_[static_cast<size_t>(frame.node)].push_back(target);
            if (fresh) enter(target, child);
        }
        return root;
    }

    const std::vector<std::vector<int>>& children() const { return children_; }
    // The container that holds each one written inside it; -1 for one
    // referenced, and for one a page holds.
    const std::vector<int>& holders() const { return holder_; }

private:
    // An object that does not read counts as nothing (the renderer draws
    // what it can read).
    static bool isContainer(QPDFObjectHandle object) {
        try {
            return object.isDictionary() || object.isArray() || object.isStream();
        } catch (const std::exception&) {
            return false;
        }
    }

    static std::vector<QPDFObjectHandle> childrenOf(QPDFObjectHandle object) {
        std::vector<QPDFObjectHandle> children;
        try {
            if (object.isArray()) {
                children = object.getArrayAsVector();
            } else {
                QPDFObjectHandle dictionary = object.isStream() ? object.getDict() : object;
                for (auto& [key, value] : dictionary.ditems()) children.push_back(value);
            }
        } catch (const std::exception&) {
            children.clear();
        }
        return children;
    }

    // The node of `object` (-1 for none), and whether it is new.
    std::pair<int, bool> nodeOf(QPDFObjectHandle object) {
        if (!isContainer(object)) return {-1, false};
        if (object.isIndirect()) {
            const QPDFObjGen id = object.getObjGen();
            if (pageNodes_.count(id)) return {-1, false};
            const auto key = (static_cast<unsigned long long>(static_cast<unsigned>(id.getObj())) << 20) ^
                             static_cast<unsigned long long>(static_cast<unsigned>(id.getGen()));
            const auto [known, added] = indirect_.emplace(key, static_cast<int>(children_.size()));
            if (!added) return {known->second, false};
        }
        children_.emplace_back();
        holder_.push_back(-1);
        return {static_cast<int>(children_.size() - 1), true};
    }

    const std::set<QPDFObjGen>& pageNodes_;
    std::unordered_map<unsigned long long, int> indirect_;
    std::vector<std::vector<int>> children_;
    std::vector<int> holder_;
};

// The most levels a route can take inside a group of containers that all
// reach one another, each container at most once. The route goes from one
// referenced object of the group to another, through the containers written
// inside each (a referenced object with those it holds counts at most one
// level more than its deepest one). It visits every referenced object of
// the group, less those that cannot stand inside it: an object whose
// references in the group (either way) lead to one other object only can
// stand at a route's ends only; taken away, the same holds again for what
// remains, two objects a round at most. So a tree of fields with
// references to their parents (an ordinary form) counts about twice its
// height; a ring counts all of its objects.
int longestRouteWithin(std::vector<int> members, const std::vector<std::vector<int>>& children,
                       const std::vector<int>& group, const std::vector<int>& holders) {
    if (members.size() == 1) return 1;
    // Holders come before what they hold.
    std::sort(members.begin(), members.end());
    std::unordered_map<int, std::pair<int, int>> place;  // member: its object, its level inside it
    std::vector<int> levels;                             // of each object
    for (int member : members) {
        const int holder = holders[static_cast<size_t>(member)];
        const auto held = holder < 0 ? place.end() : place.find(holder);
        if (held == place.end()) {
            place.emplace(member, std::make_pair(static_cast<int>(levels.size()), 1));
            levels.push_back(1);
        } else {
            const auto [object, level] = held->second;
            place.emplace(member, std::make_pair(object, level + 1));
            levels[static_cast<size_t>(object)] = std::max(levels[static_cast<size_t>(object)], level + 1);
        }
    }
    const int self = group[static_cast<size_t>(members.front())];
    std::vector<std::pair<int, int>> pairs;
    for (int member : members) {
        const int a = place[member].first;
        for (int child : children[static_cast<size_t>(member)]) {
            if (group[static_cast<size_t>(child)] != self) continue;
            const int b = place[child].first;
            if (a != b) pairs.emplace_back(std::min(a, b), std::max(a, b));
        }
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    const size_t count = levels.size();
    std::vector<std::vector<int>> neighbours(count);
    for (auto [a, b] : pairs) {
        neighbours[static_cast<size_t>(a)].push_back(b);
        neighbours[static_cast<size_t>(b)].push_back(a);
    }
    std::vector<size_t> degree(count);
    std::vector<char> taken(count, 0);
    std::vector<int> round;
    for (size_t i = 0; i < count; ++i) {
        degree[i] = neighbours[i].size();
        if (degree[i] <= 1) {
            round.push_back(static_cast<int>(i));
            taken[i] = 1;
        }
    }
    size_t rounds = 0;
    size_t left = count;
    while (!round.empty()) {
        ++rounds;
        left -= round.size();
        std::vector<int> next;
        for (int object : round) {
            for (int neighbour : neighbours[static_cast<size_t>(object)]) {
                const auto n = static_cast<size_t>(neighbour);
                if (taken[n]) continue;
                if (--degree[n] <= 1) {
                    taken[n] = 1;
                    next.push_back(neighbour);
                }
            }
        }
        round = std::move(next);
    }
    // The deepest objects the route can visit, as many as it can.
    const size_t visited = std::min(count, 2 * rounds + left);
    std::sort(levels.begin(), levels.end(), std::greater<>());
    long long total = 0;
    for (size_t i = 0; i < visited; ++i) total += levels[i];
    return static_cast<int>(std::min<long long>(total, static_cast<long long>(members.size())));
}

// The longest route from each node, in nodes: the groups of nodes that
// reach one another (Tarjan's, without recursion) come out each after every
// group it reaches, so each group's length is its own longest route and the
// longest of the groups it reaches.
std::vector<int> longestRoutes(const std::vector<std::vector<int>>& children, const std::vector<int>& holders) {
    const size_t count = children.size();
    constexpr int kUnseen = -1;
    std::vector<int> order(count, kUnseen), low(count, 0), group(count, kUnseen);
    std::vector<char> onStack(count, 0);
    std::vector<int> stack;
    std::vector<int> groupLength;
    std::vector<int> length(count, 0);
    struct Frame {
        int node;
        size_t next;
    };
    std::vector<Frame> calls;
    int seen = 0;
    for (size_t start = 0; start < count; ++start) {
        if (order[start] != kUnseen) continue;
        calls.push_back({static_cast<int>(start), 0});
        order[start] = low[start] = seen++;
        stack.push_back(static_cast<int>(start));
        onStack[start] = 1;
        while (!calls.empty()) {
            Frame& frame = calls.back();
            const auto node = static_cast<size_t>(frame.node);
            if (frame.next < children[node].size()) {
                const auto child = static_cast<size_t>(children[node][frame.next++]);
                if (order[child] == kUnseen) {
                    order[child] = low[child] = seen++;
                    stack.push_back(static_cast<int>(child));
                    onStack[child] = 1;
                    calls.push_back({static_cast<int>(child), 0});
                } else if (onStack[child]) {
                    low[node] = std::min(low[node], order[child]);
                }
                continue;
            }
            if (low[node] == order[node]) {
                const int id = static_cast<int>(groupLength.size());
                std::vector<int> members;
                int member = 0;
                do {
                    member = stack.back();
                    stack.pop_back();
                    onStack[static_cast<size_t>(member)] = 0;
                    group[static_cast<size_t>(member)] = id;
                    members.push_back(member);
                } while (member != frame.node);
                int below = 0;
                for (int m : members) {
                    for (int child : children[static_cast<size_t>(m)]) {
                        if (group[static_cast<size_t>(child)] != id) {
                            below = std::max(below, groupLength[static_cast<size_t>(group[static_cast<size_t>(child)])]);
                        }
                    }
                }
                const int within = longestRouteWithin(members, children, group, holders);
                groupLength.push_back(std::min(within + below, 1 << 30));
                for (int m : members) length[static_cast<size_t>(m)] = groupLength.back();
            }
            const int done = frame.node;
            calls.pop_back();
            if (!calls.empty()) {
                const auto parent = static_cast<size_t>(calls.back().node);
                low[parent] = std::min(low[parent], low[static_cast<size_t>(done)]);
            }
        }
    }
    return length;
}

}  // namespace

void checkObjectDepth(QPDF& pdf, const std::string& name, const std::set<QPDFObjGen>& pageNodes) {
    const auto refuse = [&] {
        throw HelperError(kTooComplexCode, "The PDF " + name + " nests its objects more than " +
                                               std::to_string(kMaxObjectDepth) + " levels deep");
    };
    ObjectGraph graph(pageNodes);
    // Each page's own level and the containers it holds (its parent is the
    // page tree); then the interactive form.
    std::vector<std::vector<int>> pageRoots;
    for (QPDFObjectHandle page : pdf.getAllPages()) {
        chargeWork(kWorkPerObject);
        std::vector<int>& roots = pageRoots.emplace_back();
        for (auto& [key, value] : page.ditems()) {
            if (key == "/Parent") continue;
            if (const int node = graph.add(value, 1, refuse); node >= 0) roots.push_back(node);
        }
    }
    const int form = graph.add(pdf.getRoot().getKey("/AcroForm"), 0, refuse);
    const std::vector<int> length = longestRoutes(graph.children(), graph.holders());
    for (const std::vector<int>& roots : pageRoots) {
        for (int root : roots) {
            if (length[static_cast<size_t>(root)] + 1 > kMaxObjectDepth) refuse();
        }
    }
    if (form >= 0 && length[static_cast<size_t>(form)] > kMaxObjectDepth) refuse();
}

}  // namespace tressel::pdfhelper
