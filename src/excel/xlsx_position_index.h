#pragma once

// An index from 64-bit keys (packed cell positions) to non-negative values,
// without an allocation per entry: the analysis of a large sheet looks up
// every cell in it. Keys that arrive in ascending order (cells in document
// order, keyed row first) are only appended and found by binary search; the
// first key out of order turns the index into a flat hash table. While every
// value is the count of keys before it (an index into a list filled in the
// same order, the usual case), the values are not stored at all.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tressel {

class PositionIndex {
public:
    // The value at `key`, or -1.
    std::int64_t find(std::uint64_t key) const {
        if (sorted_) {
            const auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
            return it != keys_.end() && *it == key ? sortedValue(size_t(it - keys_.begin())) : -1;
        }
        for (size_t slot = slotOf(key);; slot = (slot + 1) & mask_) {
            if (values_[slot] < 0) {
                return -1;
            }
            if (keys_[slot] == key) {
                return values_[slot];
            }
        }
    }

    // Stores `value` (not negative) at `key` when the key is new and gives
    // -1; otherwise leaves the index as it is and gives the value there.
    std::int64_t insert(std::uint64_t key, std::int64_t value) { return store(key, value, false); }

    // Sets the value at `key`, new or not.
    void set(std::uint64_t key, std::int64_t value) { store(key, value, true); }

    // Hashes from the start, with room for `count` keys: for keys in no
    // particular order.
    void reserveHashed(size_t count) {
        clear();
        sorted_ = false;
        size_t capacity = 16;
        while (capacity < count * 2 + 2) {
            capacity *= 2;
        }
        resize(capacity);
    }

    void reserve(size_t count) {
        if (sorted_) {
            keys_.reserve(count);
            if (!implicitValues_) {
                values_.reserve(count);
            }
        }
    }

    void clear() {
        keys_.clear();
        values_.clear();
        implicitValues_ = true;
        sorted_ = true;
        mask_ = 0;
        shift_ = 64;
        size_ = 0;
    }

    size_t size() const { return sorted_ ? keys_.size() : size_; }

private:
    size_t slotOf(std::uint64_t key) const { return size_t((key * 0x9E3779B97F4A7C15ull) >> shift_); }

    std::int64_t sortedValue(size_t at) const { return implicitValues_ ? std::int64_t(at) : values_[at]; }

    // Stores the values kept implicit so far: a value that is not the
    // position of its key has come.
    void storeValues() {
        if (!implicitValues_) {
            return;
        }
        implicitValues_ = false;
        values_.resize(keys_.size());
        for (size_t i = 0; i < keys_.size(); ++i) {
            values_[i] = std::int64_t(i);
        }
    }

    // Puts `value` at a new key and gives -1; at a known key gives the value
    // there, replacing it when `overwrite`.
    std::int64_t store(std::uint64_t key, std::int64_t value, bool overwrite) {
        if (sorted_) {
            if (keys_.empty() || key > keys_.back()) {
                if (implicitValues_ && value != std::int64_t(keys_.size())) {
                    storeValues();
                }
                keys_.push_back(key);
                if (!implicitValues_) {
                    values_.push_back(value);
                }
                return -1;
            }
            const auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
            if (it != keys_.end() && *it == key) {
                const size_t at = size_t(it - keys_.begin());
                const std::int64_t existing = sortedValue(at);
                if (overwrite && value != existing) {
                    storeValues();
                    values_[at] = value;
                }
                return existing;
            }
            toHash();
        }
        if ((size_ + 1) * 2 > values_.size()) {
            rehash(values_.size() * 2);
        }
        for (size_t slot = slotOf(key);; slot = (slot + 1) & mask_) {
            if (values_[slot] < 0) {
                keys_[slot] = key;
                values_[slot] = value;
                ++size_;
                return -1;
            }
            if (keys_[slot] == key) {
                const std::int64_t existing = values_[slot];
                if (overwrite) {
                    values_[slot] = value;
                }
                return existing;
            }
        }
    }

    void toHash() {
        storeValues();
        std::vector<std::uint64_t> keys;
        std::vector<std::int64_t> values;
        keys.swap(keys_);
        values.swap(values_);
        sorted_ = false;
        size_ = 0;
        size_t capacity = 16;
        while (capacity < keys.size() * 2 + 2) {
            capacity *= 2;
        }
        resize(capacity);
        for (size_t i = 0; i < keys.size(); ++i) {
            place(keys[i], values[i]);
        }
    }

    void rehash(size_t capacity) {
        std::vector<std::uint64_t> keys;
        std::vector<std::int64_t> values;
        keys.swap(keys_);
        values.swap(values_);
        size_ = 0;
        resize(std::max<size_t>(capacity, 16));
        for (size_t i = 0; i < values.size(); ++i) {
            if (values[i] >= 0) {
                place(keys[i], values[i]);
            }
        }
    }

    void resize(size_t capacity) {
        keys_.assign(capacity, 0);
        values_.assign(capacity, -1);
        mask_ = capacity - 1;
        shift_ = 64;
        for (size_t c = capacity; c > 1; c >>= 1) {
            --shift_;
        }
    }

    // Puts a key known to be absent.
    void place(std::uint64_t key, std::int64_t value) {
        for (size_t slot = slotOf(key);; slot = (slot + 1) & mask_) {
            if (values_[slot] < 0) {
                keys_[slot] = key;
                values_[slot] = value;
                ++size_;
                return;
            }
        }
    }

    std::vector<std::uint64_t> keys_;
    std::vector<std::int64_t> values_;  // empty while implicitValues_ and sorted_
    bool implicitValues_ = true;
    bool sorted_ = true;
    size_t mask_ = 0;
    int shift_ = 64;
    size_t size_ = 0;
};

}  // namespace tressel
