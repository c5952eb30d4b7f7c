/*
 * Checks the two containers that hold per-node data: an index from string id to 32-bit node
 * number, and a column of optional labels. The index tests cover which call replaces a mapping,
 * exact matching, growth and iteration order. The column test writes labels, grows the column well
 * past them and reads them back, keeping a missing label apart from an empty one.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "corelib/hippocampus/label_column.h"
#include "corelib/util/id_index.h"

using namespace qv::hippocampus;
using qv::IdIndex;

TEST(IdIndex, FirstMappingStaysUnlessAssigned) {
    IdIndex idx;
    EXPECT_TRUE(idx.empty());
    EXPECT_EQ(idx.find("d1"), idx.end());
    EXPECT_TRUE(idx.emplace("d1", 0));
    EXPECT_FALSE(idx.emplace("d1", 5));  // kept
    EXPECT_EQ(idx.at("d1"), 0u);
    // The two results read differently: emplace returns true when it adds the id, assign returns
    // true when it replaces a mapping, so a new id gives false here and is still stored.
    EXPECT_FALSE(idx.assign("", 1));   // the empty id is an id like any other
    EXPECT_TRUE(idx.assign("d1", 2));  // replaced
    EXPECT_EQ(idx.at("d1"), 2u);
    EXPECT_EQ(idx.at(""), 1u);
    EXPECT_EQ(idx.count("d"), 0u);
    EXPECT_THROW(idx.at("d10"), std::out_of_range);
    EXPECT_EQ(idx.size(), 2u);
}

TEST(IdIndex, GrowsAndIteratesInOrderOfFirstSight) {
    IdIndex idx;
    std::vector<std::string> ids;
    // Odd positions give 2500 distinct ids such as "d7"; even ones cycle through 20 ids, so 2 and
    // 42 both give "xxo" and the first position stays.
    for (int i = 0; i < 5000; ++i) ids.push_back(i % 2 ? "d" + std::to_string(i) : std::string(i % 40, 'x') + "o");
    for (size_t i = 0; i < ids.size(); ++i) idx.emplace(ids[i], static_cast<uint32_t>(i));
    idx.assign(ids[7], 99);
    ASSERT_EQ(idx.size(), 2500u + 20u);  // the "x...o" ids come back every 40
    for (size_t i = 0; i < ids.size(); ++i) {
        const uint32_t want = i == 7 ? 99 : (i % 2 ? static_cast<uint32_t>(i) : static_cast<uint32_t>(i % 40));
        ASSERT_EQ(idx.at(ids[i]), want) << ids[i];
    }
    std::vector<std::string> seen;
    for (const auto& [id, node] : idx) {
        EXPECT_EQ(idx.at(id), node);
        seen.emplace_back(id);
    }
    ASSERT_EQ(seen.size(), idx.size());
    EXPECT_EQ(seen[0], "o");
    EXPECT_EQ(seen[1], "d1");
    EXPECT_EQ(seen[2], "xxo");
}

TEST(LabelColumn, KeepsEachNodesLabelApartFromNone) {
    LabelColumn col;
    col.push_back(std::nullopt);
    col.push_back(std::string("area01"));
    col.push_back(std::string(""));  // an empty tag is a tag
    col.resize(5);
    col.set(4, std::string("area01"));
    // Taken before the 1000 pushes below, so storage that moved its labels while growing would
    // leave it dangling.
    const std::optional<std::string>& second = col[1];
    for (int i = 0; i < 1000; ++i) col.push_back("tag" + std::to_string(i));
    const std::vector<std::optional<std::string>> want = {std::nullopt, "area01", "", std::nullopt, "area01"};
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(col[i], want[i]) << i;
    EXPECT_EQ(second, "area01");  // references outlive later labels
    EXPECT_EQ(col[1004], "tag999");
    col.set(1, std::nullopt);
    EXPECT_FALSE(col[1].has_value());
    EXPECT_EQ(col.size(), 1005u);
}
