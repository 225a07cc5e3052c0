#pragma once

// A hash index from 64-bit keys (packed cell positions) to non-negative
// values, in one flat table: no allocation per entry, the analysis of a
// large sheet looks up every cell in it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tressel {

class PositionIndex {
public:
    // The value at `key`, or -1.
    std::int64_t find(std::uint64_t key) const {
        if (size_ == 0) {
            return -1;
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
    std::int64_t insert(std::uint64_t key, std::int64_t value) {
        if ((size_ + 1) * 2 > values_.size()) {
            grow();
        }
        for (size_t slot = slotOf(key);; slot = (slot + 1) & mask_) {
            if (values_[slot] < 0) {
                keys_[slot] = key;
                values_[slot] = value;
                ++size_;
                return -1;
            }
            if (keys_[slot] == key) {
                return values_[slot];
            }
        }
    }

    // Sets the value at `key`, new or not.
    void set(std::uint64_t key, std::int64_t value) {
        if ((size_ + 1) * 2 > values_.size()) {
            grow();
        }
        for (size_t slot = slotOf(key);; slot = (slot + 1) & mask_) {
            if (values_[slot] < 0) {
                keys_[slot] = key;
                values_[slot] = value;
                ++size_;
                return;
            }
            if (keys_[slot] == key) {
                values_[slot] = value;
                return;
            }
        }
    }

    void reserve(size_t count) {
        size_t capacity = 16;
        while (capacity < count * 2) {
            capacity *= 2;
        }
        if (capacity > values_.size()) {
            rehash(capacity);
        }
    }

    void clear() {
        keys_.clear();
        values_.clear();
        mask_ = 0;
        shift_ = 64;
        size_ = 0;
    }

    size_t size() const { return size_; }

private:
    size_t slotOf(std::uint64_t key) const {
        return size_t((key * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    void grow() { rehash(values_.empty() ? 16 : values_.size() * 2); }

    void rehash(size_t capacity) {
        std::vector<std::uint64_t> keys(capacity);
        std::vector<std::int64_t> values(capacity, -1);
        keys_.swap(keys);
        values_.swap(values);
        mask_ = capacity - 1;
        shift_ = 64;
        for (size_t c = capacity; c > 1; c >>= 1) {
            --shift_;
        }
        for (size_t i = 0; i < values.size(); ++i) {
            if (values[i] >= 0) {
                for (size_t slot = slotOf(keys[i]);; slot = (slot + 1) & mask_) {
                    if (values_[slot] < 0) {
                        keys_[slot] = keys[i];
                        values_[slot] = values[i];
                        break;
                    }
                }
            }
        }
    }

    std::vector<std::uint64_t> keys_;
    std::vector<std::int64_t> values_;
    size_t mask_ = 0;
    int shift_ = 64;
    size_t size_ = 0;
};

}  // namespace tressel
