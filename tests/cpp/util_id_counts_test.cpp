#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "corelib/util/id_counts.h"

namespace {

using qv::IdCounts;
using qv::IdList;

// Every id once, with the number of times it was added, whatever its length
// (held in a slot, or beside the table past a slot's bytes) and however the
// table grew meanwhile; ids that differ only in length or a last byte stay
// apart.
TEST(UtilIdCounts, CountsEveryIdAsAMapWould) {
    const std::string at_slot(27, 'x');
    const std::vector<std::string> edges = {
        "",
        std::string("a\0b", 3),
        std::string("a\0c", 3),
        "d1700001",
        "d17000010",
        at_slot,
        at_slot + "x",
        at_slot.substr(1) + "y",
        std::string(300, 'z'),
        "fact:12",
    };
    std::vector<std::string> added;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 5000; ++i) added.push_back("d" + std::to_string(1700000000 + i * (round + 1)));
        for (size_t e = 0; e <= static_cast<size_t>(round) * 3 && e < edges.size(); ++e) added.push_back(edges[e]);
        for (const auto& e : edges) added.push_back(e);
    }
    std::map<std::string, uint32_t> want;
    for (const auto& id : added) ++want[id];

    IdCounts counts;
    std::vector<size_t> hashes;
    IdList run;
    for (size_t i = 0; i < added.size(); ++i) {
        run.push_back(added[i]);
        if (run.size() == 1 + i % 700) {
            ASSERT_TRUE(counts.add(run, hashes));
            run.clear();
        }
    }
    ASSERT_TRUE(counts.add(run, hashes));

    std::map<std::string, uint32_t> got;
    counts.for_each([&](std::string_view id, uint32_t n) {
        EXPECT_TRUE(got.emplace(std::string(id), n).second) << "listed twice: " << id;
    });
    EXPECT_EQ(got, want);
    EXPECT_EQ(counts.size(), want.size());
    uint32_t most = 0;
    for (const auto& [id, n] : want) most = std::max(most, n);
    EXPECT_EQ(counts.most(), most);
}

// Two passes over parts of the same ids, added up, count as one pass over
// all of them.
TEST(UtilIdCounts, AddingAnotherTableSumsTheCounts) {
    const std::string long_id(40, 'q');
    const std::vector<std::string> ids = {"a", "b", long_id, "", "a", long_id, "c", "a"};
    std::map<std::string, uint32_t> want;
    IdList parts[2];
    for (size_t i = 0; i < ids.size(); ++i) {
        ++want[ids[i]];
        parts[i % 2].push_back(ids[i]);
    }
    for (int i = 0; i < 3000; ++i) {
        const std::string id = "x" + std::to_string(i);
        ++want[id];
        parts[i % 3 == 0 ? 0 : 1].push_back(id);
    }
    IdCounts a, b;
    std::vector<size_t> hashes;
    ASSERT_TRUE(a.add(parts[0], hashes));
    ASSERT_TRUE(b.add(parts[1], hashes));
    ASSERT_TRUE(a.add(b));
    std::map<std::string, uint32_t> got;
    a.for_each([&](std::string_view id, uint32_t n) { got.emplace(std::string(id), n); });
    EXPECT_EQ(got, want);
    EXPECT_EQ(a.most(), 3u);
}

TEST(UtilIdCounts, EmptyCountsNothing) {
    IdCounts counts;
    std::vector<size_t> hashes;
    ASSERT_TRUE(counts.add(IdList{}, hashes));
    EXPECT_EQ(counts.size(), 0u);
    EXPECT_EQ(counts.most(), 0u);
    size_t visited = 0;
    counts.for_each([&](std::string_view, uint32_t) { ++visited; });
    EXPECT_EQ(visited, 0u);
}

}  // namespace
