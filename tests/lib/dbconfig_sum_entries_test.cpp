// Sum entries in the attached TagAdd table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "dbconfig_database.hpp"
#include "qx.h"

namespace {

// Gives tags 10, 20 and 4096 the sum function and tag 30 the alternative one before attaching the
// database, so the Sum functions work on its tables. TearDown clears the attach state so that
// tests do not share it.
class SumEntries : public ::testing::Test {
protected:
    void SetUp() override {
        db_.info->TagAddMax = QX_TAGADD_MAX;
        db_.tags[10].Fkt = QX_FKT_SUM;
        db_.tags[20].Fkt = QX_FKT_SUM;
        db_.tags[30].Fkt = QX_FKT_SUM_ALT;
        db_.tags[4096].Fkt = QX_FKT_SUM;
        db_.attach();
    }
    void TearDown() override { QX_ClearAttachState(); }

    // The used table as (SumTag, AddTag) pairs.
    std::vector<std::pair<int, int>> Table() const {
        std::vector<std::pair<int, int>> t;
        // Reads only the used part of the table, up to TagAddCount.
        for (int i = 0; i < db_.info->TagAddCount; ++i) t.emplace_back(db_.tag_add[i].SumTag, db_.tag_add[i].AddTag);
        return t;
    }

    qx::dbconfig::Database db_;
};

TEST_F(SumEntries, AddKeepsTheTableSortedAndReturnsThePosition) {
    // The returned position counts only the entries of the same sum tag. (10,9) is third among tag
    // 10's entries and returns 2, while (20,1) returns 0 even though it sits after all of tag 10's
    // entries.
    EXPECT_EQ(SumAddEntry(20, 5, 1.0), 0);
    EXPECT_EQ(SumAddEntry(10, 7, 2.0), 0);
    EXPECT_EQ(SumAddEntry(10, 3, 3.0), 0);  // before 7
    EXPECT_EQ(SumAddEntry(10, 9, 4.0), 2);
    EXPECT_EQ(SumAddEntry(20, 1, 5.0), 0);
    EXPECT_EQ(SumAddEntry(4096, 4096, 6.0), 0);
    EXPECT_EQ(SumAddEntry(10, 3, 9.0), -5);  // pair exists
    EXPECT_EQ(Table(), (std::vector<std::pair<int, int>>{{10, 3}, {10, 7}, {10, 9}, {20, 1}, {20, 5}, {4096, 4096}}));

    TagAdd* e = nullptr;
    // The count comes back with a pointer to the start of the sum tag's run in the shared sorted
    // table, so tag 20's run starts at index 3.
    ASSERT_EQ(SumGetAnzEntries(10, &e), 3);
    EXPECT_EQ(e, &db_.tag_add[0]);
    ASSERT_EQ(SumGetAnzEntries(20, &e), 2);
    EXPECT_EQ(e, &db_.tag_add[3]);
    EXPECT_EQ(e[1].Factor, 1.0);
}

TEST_F(SumEntries, Checks) {
    TagAdd* e = reinterpret_cast<TagAdd*>(&db_);  // must be reset to null
    EXPECT_EQ(SumGetAnzEntries(10, &e), 0);       // a sum tag without entries
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(SumGetAnzEntries(30, &e), 0);  // 212 counts as a sum tag for lookups
    struct Case {
        int sum, add, expected;
    };
    // -4 means a sum tag or addend outside 1..4096. -1 means a tag that cannot take entries: tag
    // 11 has no sum function, and tag 30's alternative function counts for lookups but not for
    // adds.
    for (const Case& c : {Case{0, 1, -4}, Case{4097, 1, -4}, Case{10, 0, -4}, Case{10, 4097, -4}, Case{-1, 1, -4},
                          Case{11, 1, -1}, Case{30, 1, -1}}) {
        EXPECT_EQ(SumAddEntry(c.sum, c.add, 1.0), c.expected) << c.sum << "," << c.add;
    }
    EXPECT_EQ(SumGetAnzEntries(0, &e), -4);
    EXPECT_EQ(SumGetAnzEntries(4097, &e), -4);
    EXPECT_EQ(SumGetAnzEntries(11, &e), -1);
    EXPECT_EQ(SumDelEntry(11, 0), -1);
    // A sum tag with no entries has no index 0, so the delete returns -2.
    EXPECT_EQ(SumDelEntry(10, 0), -2);
    int32_t add = 0;
    double factor = 0;
    EXPECT_EQ(SumGetEntry(0, 0, &add, &factor), -4);
    ASSERT_EQ(SumAddEntry(10, 1, 0.5), 0);
    // Index 1 equals the count and -1 is negative, so both are out of range, and SumSetEntry
    // checks the index the same way.
    EXPECT_EQ(SumGetEntry(10, 1, &add, &factor), -2);
    EXPECT_EQ(SumGetEntry(10, -1, &add, &factor), -2);
    EXPECT_EQ(SumSetEntry(10, 1, 2, 1.0), -2);
}

TEST_F(SumEntries, FullTable) {
    // Lowering the capacity to 3 makes the fourth add return -3.
    db_.info->TagAddMax = 3;
    EXPECT_EQ(SumAddEntry(10, 1, 1), 0);
    EXPECT_EQ(SumAddEntry(10, 2, 1), 1);
    EXPECT_EQ(SumAddEntry(10, 3, 1), 2);
    EXPECT_EQ(SumAddEntry(10, 4, 1), -3);
    // A corrupt capacity beyond the table is never trusted.
    db_.info->TagAddMax = 1 << 30;
    // Fills the count to the real table size, so only the check against the table itself can
    // refuse the add.
    db_.info->TagAddCount = QX_TAGADD_MAX;
    EXPECT_EQ(SumAddEntry(10, 5, 1), -3);
}

TEST_F(SumEntries, DeleteGetAndSet) {
    // Factors are the addend times 1.5, so addend 8 later reads back with 12.0.
    for (int add : {4, 2, 8, 6}) ASSERT_GE(SumAddEntry(10, add, add * 1.5), 0);
    ASSERT_EQ(SumAddEntry(20, 1, 1.0), 0);
    // Tag 10's sorted addends are 2, 4, 6, 8, so index 1 removes 4.
    EXPECT_EQ(SumDelEntry(10, 1), 0);  // addend 4
    EXPECT_EQ(Table(), (std::vector<std::pair<int, int>>{{10, 2}, {10, 6}, {10, 8}, {20, 1}}));

    int32_t add = 0;
    double factor = 0;
    ASSERT_EQ(SumGetEntry(10, 2, &add, &factor), 0);
    EXPECT_EQ(add, 8);
    EXPECT_EQ(factor, 12.0);
    // Null output pointers are accepted.
    EXPECT_EQ(SumGetEntry(10, 0, nullptr, nullptr), 0);

    // Index 0 is addend 2; passing that same addend changes only the factor.
    ASSERT_EQ(SumSetEntry(10, 0, 2, -1.0), 0);  // factor only
    EXPECT_EQ(db_.tag_add[0].Factor, -1.0);
    // A new addend must not duplicate a pair and keeps the order.
    EXPECT_EQ(SumSetEntry(10, 0, 6, 0.0), -5);
    EXPECT_EQ(SumSetEntry(10, 0, 4097, 0.0), -4);
    // Replacing addend 2 with 7 moves the entry between 6 and 8, and its new factor lands at index
    // 1.
    ASSERT_EQ(SumSetEntry(10, 0, 7, 7.0), 0);
    EXPECT_EQ(Table(), (std::vector<std::pair<int, int>>{{10, 6}, {10, 7}, {10, 8}, {20, 1}}));
    EXPECT_EQ(db_.tag_add[1].Factor, 7.0);
    EXPECT_EQ(SumAddEntry(10, 2, 1.0), 0);  // the binary search still finds its place
    EXPECT_EQ(db_.info->TagAddCount, 5);
}

TEST_F(SumEntries, CompareFunctionsOrderBySumTagThenAddend) {
    // The initializers give Factor, AddTag and SumTag in that order. S1 compares the sum tag only,
    // so a and c, both with sum tag 10, compare equal; the full compare then orders them by
    // addend.
    TagAdd a{1.0, 5, 10}, b{1.0, 1, 11}, c{1.0, 9, 10}, low{0, 0, INT32_MIN}, high{0, 0, INT32_MAX};
    EXPECT_EQ(CompareVelmoTagAddS1(&a, &b), -1);
    EXPECT_EQ(CompareVelmoTagAddS1(&a, &c), 0);
    EXPECT_LT(CompareVelmoTagAdd(&a, &c), 0);
    EXPECT_GT(CompareVelmoTagAdd(&b, &a), 0);
    // With INT32_MIN against INT32_MAX a subtraction would overflow, so the comparison has to
    // order the values without one.
    EXPECT_LT(CompareVelmoTagAddS1(&low, &high), 0);  // no overflow
    EXPECT_GT(CompareVelmoTagAddS1(&high, &low), 0);
    // Usable with qsort/bsearch.
    std::vector<TagAdd> v{b, c, a};
    std::qsort(v.data(), v.size(), sizeof(TagAdd),
               [](const void* x, const void* y) { return static_cast<int>(CompareVelmoTagAdd(x, y)); });
    EXPECT_EQ(v[0].AddTag, 5);
    EXPECT_EQ(v[2].SumTag, 11);
}

TEST(SumEntriesUnattached, FailWithoutRecords) {
    QX_ClearAttachState();
    TagAdd* e = nullptr;
    // With nothing attached, lookups and adds return -1.
    EXPECT_EQ(SumGetAnzEntries(1, &e), -1);
    EXPECT_EQ(SumAddEntry(1, 2, 1.0), -1);
    // Tags but no TagAdd table (no segment 2): nothing to add to.
    std::vector<Tags> tags(QX_TAG_RECORDS);
    tags[1].Fkt = QX_FKT_SUM;
    // Attaches only the tag records: an add has no table to write into and returns -3, while a
    // lookup finds zero entries.
    QX_SetAttachState(nullptr, tags.data(), nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(SumAddEntry(1, 2, 1.0), -3);
    EXPECT_EQ(SumGetAnzEntries(1, &e), 0);
    QX_ClearAttachState();
}

}  // namespace
