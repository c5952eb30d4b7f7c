#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corelib/hippocampus/lowered_texts.h"
#include "corelib/util/text.h"

using namespace qv;
using qv::hippocampus::LoweredTexts;

namespace {

// Every node whose lowered text holds `needle`, by a plain scan.
std::vector<uint32_t> scanned(const std::vector<std::string>& texts, std::string_view needle) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (text::to_lower(texts[i]).find(needle) != std::string::npos) out.push_back(static_cast<uint32_t>(i));
    }
    return out;
}

}  // namespace

TEST(LoweredTexts, LowersAsciiAndUnicodeAndFindsWhatAScanFinds) {
    const std::vector<std::string> texts = {
        "Deploy the CANARY", "ÉCOLE Straße", "", "canary-deploy v2", "İstanbul ÉCOLE", "x", "deployed canaryish"};
    LoweredTexts lowered;
    for (const auto& t : texts) lowered.append(t);
    lowered.trim_postings();
    ASSERT_EQ(lowered.node_count(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(lowered.at(i), text::to_lower(texts[i]));
    for (std::string_view needle : {"canary", "deploy", " canary", "école", "straße", "i̇stanbul", "x", "v2", "ary-dep",
                                    "missing", "deploy the canary"}) {
        SCOPED_TRACE(needle);
        EXPECT_EQ(lowered.nodes_containing(needle), scanned(texts, needle));
    }
}
