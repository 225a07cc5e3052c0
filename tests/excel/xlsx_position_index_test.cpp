// PositionIndex against a plain map: keys in order and out of it, values
// that are the keys' positions (kept implicit) and values that are not.
#include "excel/xlsx_position_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tressel {
namespace {

struct Operation {
    enum Kind { Insert, Set } kind;
    std::uint64_t key;
    std::int64_t value;
};

struct IndexCase {
    std::string name;
    std::vector<Operation> operations;
};

class PositionIndexTest : public ::testing::TestWithParam<IndexCase> {};

TEST_P(PositionIndexTest, AgreesWithAMapAfterEveryOperation) {
    PositionIndex index;
    index.reserve(4);
    std::map<std::uint64_t, std::int64_t> model;
    std::vector<std::uint64_t> probes = {0, 1, 2, 3, 5, 7, 9, 40, 41, 1000};
    for (const Operation& operation : GetParam().operations) {
        probes.push_back(operation.key);
        if (operation.kind == Operation::Insert) {
            const auto found = model.find(operation.key);
            const std::int64_t expected = found == model.end() ? -1 : found->second;
            EXPECT_EQ(index.insert(operation.key, operation.value), expected) << "insert " << operation.key;
            model.emplace(operation.key, operation.value);
        } else {
            index.set(operation.key, operation.value);
            model[operation.key] = operation.value;
        }
        ASSERT_EQ(index.size(), model.size());
        for (const std::uint64_t key : probes) {
            const auto found = model.find(key);
            EXPECT_EQ(index.find(key), found == model.end() ? -1 : found->second) << "key " << key;
        }
    }
}

using Op = Operation;
const std::vector<IndexCase> kCases = {
        // Values that are the keys' positions: nothing stored for them.
        IndexCase{"InOrderPositions", {{Op::Insert, 1, 0}, {Op::Insert, 3, 1}, {Op::Insert, 9, 2}, {Op::Insert, 40, 3}}},
        // A value that is not its key's position, first and later.
        IndexCase{"FirstValueElsewhere", {{Op::Insert, 2, 7}, {Op::Insert, 3, 1}, {Op::Insert, 5, 2}}},
        IndexCase{"LaterValueElsewhere",
                  {{Op::Insert, 1, 0}, {Op::Insert, 3, 1}, {Op::Insert, 5, 9}, {Op::Insert, 7, 3}}},
        // A known key: insert keeps its value, set replaces it.
        IndexCase{"InsertKnownKey", {{Op::Insert, 1, 0}, {Op::Insert, 3, 1}, {Op::Insert, 1, 5}, {Op::Insert, 9, 2}}},
        IndexCase{"SetKnownKey", {{Op::Insert, 1, 0}, {Op::Insert, 3, 1}, {Op::Set, 1, 5}, {Op::Insert, 9, 2}}},
        IndexCase{"SetSameValue", {{Op::Insert, 1, 0}, {Op::Set, 1, 0}, {Op::Set, 3, 1}, {Op::Insert, 7, 2}}},
        // A key out of order turns the index into a table; the values kept
        // implicit so far come along.
        IndexCase{"OutOfOrder",
                  {{Op::Insert, 3, 0}, {Op::Insert, 5, 1}, {Op::Insert, 1, 2}, {Op::Insert, 41, 3}, {Op::Set, 3, 8}}},
        IndexCase{"OutOfOrderAfterStoredValues",
                  {{Op::Insert, 3, 0}, {Op::Insert, 5, 6}, {Op::Insert, 2, 2}, {Op::Insert, 7, 3}}},
        IndexCase{"ManyOutOfOrder",
                  {{Op::Insert, 40, 0}, {Op::Insert, 9, 1}, {Op::Insert, 7, 2}, {Op::Insert, 5, 3}, {Op::Insert, 3, 4},
                   {Op::Insert, 2, 5}, {Op::Insert, 1, 6}, {Op::Insert, 0, 7}, {Op::Insert, 41, 8},
                   {Op::Insert, 1000, 9}, {Op::Insert, 100, 10}, {Op::Insert, 11, 11}, {Op::Insert, 12, 12},
                   {Op::Insert, 13, 13}, {Op::Insert, 14, 14}, {Op::Insert, 15, 15}, {Op::Insert, 16, 16},
                   {Op::Set, 9, 99}}},
};

INSTANTIATE_TEST_SUITE_P(
    Sequences, PositionIndexTest, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<IndexCase>& info) { return info.param.name; });

TEST(PositionIndexClear, StartsOverWithPositionsImplicitAgain) {
    PositionIndex index;
    index.insert(4, 9);
    index.insert(2, 1);
    index.clear();
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(index.find(4), -1);
    EXPECT_EQ(index.insert(5, 0), -1);
    EXPECT_EQ(index.insert(6, 1), -1);
    EXPECT_EQ(index.find(5), 0);
    EXPECT_EQ(index.find(6), 1);
    EXPECT_EQ(index.find(4), -1);
}

}  // namespace
}  // namespace tressel
