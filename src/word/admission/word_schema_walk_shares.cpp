/*
 * Splits the walk of a long document body over several threads and merges the results so that they
 * read like those of one walk. sharesBody decides whether a body qualifies. visitBodyInShares then
 * numbers the children, gives each share a SchemaWalk of its own and a run of children for
 * walkShare, and recounts the work in document order. New names and findings are taken over, the
 * findings by join, only once that count fits the budget; before that, a false return leaves the
 * body to be walked whole.
 */
#include "word/admission/word_schema_walk_impl.h"

namespace tressel {

// A walk tries this at most once: sharedBody_ is set as soon as sharing starts, so a failed
// attempt is not repeated, and isShare_ keeps a share from splitting its own work again.
bool SchemaWalk::Impl::sharesBody(const ElementInfo& info, int pathId, size_t children) const {
    if (isShare_ || sharedBody_ || !info.isWord || info.kind != WordKind::other) {
        return false;
    }
    const int parent = step(pathId).parent;
    // The body must sit directly below the root: its parent step exists and has no parent itself.
    if (parent < 0 || step(parent).parent >= 0 || info.qname.local() != QLatin1String("body")) {
        return false;
    }
    const int forTesting = sharedBodyChildrenForTesting.load(std::memory_order_relaxed);
    return children >= size_t(forTesting > 0 ? forTesting : kMinSharedBodyChildren);
}

// Runs in a share's Impl on the items from begin up to, not including, end. Step and display ids
// of owner mean nothing in this share's tables, so the path to the body is pushed again from the
// names in chain, root first. chain must not be empty, as its last entry names the parent.
void SchemaWalk::Impl::walkShare(const std::vector<ShareItem>& items, size_t begin, size_t end,
                                 const std::vector<std::pair<QString, int>>& chain, const Impl& owner) {
    int parentPath = -1;
    for (const auto& [display, index] : chain) {
        parentPath = pushStep(parentPath, displayId(display), index);
    }
    const QString& parentDisplay = chain.back().first;
    for (size_t i = begin; i < end; ++i) {
        const ShareItem& item = items[i];
        ElementInfo& childInfo = importInfo(item.element, item.rootScope, *item.info, owner);
        const int childPath = pushStep(parentPath, childInfo.displayId, item.index);
        visitChild(item.element, childInfo, childPath, item.rootScope, item.allowed, parentDisplay);
    }
}

bool SchemaWalk::Impl::visitBodyInShares(size_t first, size_t last, int pathId) {
    sharedBody_ = true;
    std::vector<ShareItem> items;
    items.reserve(last - first);
    SiblingCounter counter;
    // Siblings are numbered in one pass before the split, so an index, and the path built from it,
    // does not depend on which share gets the child.
    for (size_t i = first; i < last; ++i) {
        const Child& child = children_[i];
        items.push_back(
            {child.element, child.info, child.rootScope, child.allowed, counter.next(child.info->displayId)});
    }
    std::vector<std::pair<QString, int>> chain;
    for (int id = pathId; id >= 0; id = step(id).parent) {
        chain.emplace_back(displays_[size_t(step(id).displayId)], step(id).index);
    }
    std::reverse(chain.begin(), chain.end());

    const int forTesting = sharedBodyChildrenForTesting.load(std::memory_order_relaxed);
    const size_t count = items.size();
    // One share per kMinShareChildren children, but at least one and at most kMaxBodyShares. The
    // testing branch needs a count above zero, because share 0 is run regardless.
    const size_t shares = forTesting > 0 ? std::min<size_t>(kMaxBodyShares, count)
                                         : std::clamp<size_t>(count / kMinShareChildren, 1, kMaxBodyShares);
    const size_t firstShare = shares_.size();
    for (size_t s = 0; s < shares; ++s) {
        Share& share = shares_.emplace_back();
        share.walk = std::make_unique<SchemaWalk>(walk_->partName_, walk_->isNotePart_, share.lines);
        share.walk->impl_->isShare_ = true;
        // The walk keeps a pointer into its Share, so the Share must stay in place as long as the
        // walk is used.
        share.walk->impl_->lookups_ = &share.lookups;
    }
    // The shares count their steps together on a meter of their own that
    // holds what is left of this thread's budget (each in batches, so
    // they seldom wait on each other): together they stop once they pass
    // it, and the body is then walked at most twice over.
    WorkMeter* const meter = WorkMeter::current();
    WorkChargeBatch* const batch = meter ? WorkChargeBatch::of(meter) : nullptr;
    if (batch) {
        batch->settle();  // what this thread counted so far, so that the meter knows what is left
    }
    std::optional<WorkMeter> sharesMeter;
    if (meter) {
        sharesMeter.emplace(meter->remaining(), meter->operation());
    }
    auto runShare = [&](size_t s) -> std::exception_ptr {
        Share& share = shares_[firstShare + s];
        Impl& impl = *share.walk->impl_;
        // Neighbouring shares meet without gap or overlap: 10 children in 3 shares give 0 to 3, 3
        // to 6 and 6 to 10, each end exclusive.
        const size_t begin = count * s / shares;
        const size_t end = count * (s + 1) / shares;
        try {
            std::optional<WorkMeter::Use> use;
            if (sharesMeter) {
                use.emplace(*sharesMeter);
            }
            const NamespaceLookupCache namespaces;
            const NamespaceLookupLog::Recording recording(share.lookups);
            WorkChargeBatch charges;
            impl.walkShare(items, begin, end, chain, *this);
            charges.settle();
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    };
    bool stopped = false;
    {
        // Started on helpers (or here, when no thread can be started);
        // every one is waited for before this scope ends.
        std::vector<std::future<std::exception_ptr>> helpers;
        for (size_t s = 1; s < shares; ++s) {
            helpers.push_back(std::async(std::launch::async | std::launch::deferred, runShare, s));
        }
        stopped = runShare(0) != nullptr;
        for (size_t s = 1; s < shares; ++s) {
            // get() stands on the left so that it runs for each helper even after one has stopped;
            // the other way round, || would skip it.
            stopped = (helpers[s - 1].get() != nullptr) || stopped;
        }
    }
    const auto dropShares = [&] {
        while (shares_.size() > firstShare) {
            shares_.pop_back();
        }
    };
    // One exception in any share gives up all of them. Nothing they found has reached this walk
    // yet, so dropping them is enough.
    if (stopped) {
        dropShares();
        return false;
    }

    // The steps of the walk on one thread: the shares' own, and their
    // lookups made again in its order.
    WorkMeter::Steps steps = sharesMeter ? sharesMeter->used() : 0;
    // Takes the shares' lookups out of the count, since a later share repeats some that one thread
    // would make once. With 1000 steps used, 120 of them on lookups, 880 stay and the repeats
    // below add their own cost.
    for (size_t s = 0; s < shares && sharesMeter; ++s) {
        steps -= shares_[firstShare + s].lookups.steps();
    }
    std::optional<NamespaceLookupCache> namespaces;
    if (NamespaceLookupCache::active()) {
        namespaces.emplace(NamespaceLookupCache::CopyOfCurrent{});
    }
    std::unordered_set<std::string_view> newElements;
    std::unordered_set<std::string_view> newAttributes;
    std::vector<std::pair<const Impl*, const FirstUse*>> named;  // the names met first in a share
    for (size_t s = 0; s < shares; ++s) {
        const Impl& impl = *shares_[firstShare + s].walk->impl_;
        const NamespaceLookupLog& log = shares_[firstShare + s].lookups;
        size_t at = 0;
        // Goes through the log in order: the lookups between two first uses are always repeated,
        // those from use.from to use.to only for a name that is new to the whole walk.
        for (const FirstUse& use : impl.firstUses_) {
            steps += log.repeat(at, use.from);
            at = use.to;
            const std::string_view raw(use.raw);
            // A name first met in both share 0 and share 1 is new only in share 0: in share 1 the
            // insert fails, so its lookups are not counted again.
            const bool known = use.attribute ? attributeCache_.contains(raw) || !newAttributes.insert(raw).second
                                             : elementCache_.contains(raw) || !newElements.insert(raw).second;
            if (!known) {
                named.emplace_back(&impl, &use);
                steps += log.repeat(use.from, use.to);
            }
        }
        steps += log.repeat(at, log.size());
    }
    if (meter) {
        // This check has to come before the first change to the caches and results below, because
        // there is no way back after them.
        if (!meter->fits(steps)) {
            namespaces.reset();
            dropShares();
            return false;
        }
    }
    if (namespaces) {
        namespaces->handToPrevious();
        namespaces.reset();
    }
    // The names as the walk on one thread would know them from here on.
    for (const auto& [impl, use] : named) {
        const std::string_view raw(use->raw);
        if (use->attribute) {
            attributeCache_.emplace(raw, copyAttribute(impl->attributeCache_.find(raw)->second));
        } else {
            elementCache_.emplace(raw, copyInfo(impl->elementCache_.find(raw)->second, *impl));
        }
    }
    chargeWork(steps);
    // Joining in share order keeps the findings in document order.
    for (size_t s = 0; s < shares; ++s) {
        join(shares_[firstShare + s]);
    }
    joinedBodies.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void SchemaWalk::Impl::join(Share& share) {
    SchemaWalk& from = *share.walk;
    for (const QString& line : share.lines) {
        // The limit holds for the whole walk, not per share. With a limit of 5 and 3 lines
        // written, a share with 4 lines and 2 dropped adds 2 lines and raises the dropped count by
        // 4.
        if (walk_->writtenOffenders_ < kMaxWalkOffenderLines) {
            ++walk_->writtenOffenders_;
            walk_->offenders_->append(line);  // made short by the share
        } else {
            ++walk_->droppedOffenders_;
        }
    }
    walk_->droppedOffenders_ += from.droppedOffenders_;
    share.lines.clear();
    for (const QString& id : std::as_const(from.referencedIds_)) {
        reference(id);
    }
    walk_->pictureRefs_.append(from.pictureRefs_);
    walk_->opaqueRefs_.append(from.opaqueRefs_);
    walk_->opaqueSubtrees_ += from.opaqueSubtrees_;
    Impl& impl = *from.impl_;
    mixedRuns_.append(impl.mixedRuns_);
    // A Located from a share has its path in that share's steps, so it is pointed at the share's
    // Impl. The joined shares must therefore outlive these lists.
    const auto take = [&impl](std::vector<Located>& into, const std::vector<Located>& list) {
        for (const Located& located : list) {
            into.push_back(located);
            into.back().steps = &impl;
        }
    };
    take(hyperlinks_, impl.hyperlinks_);
    take(bookmarkStarts_, impl.bookmarkStarts_);
    take(bookmarkEnds_, impl.bookmarkEnds_);
    take(contentControls_, impl.contentControls_);
}

}  // namespace tressel
