// Stage 0, recent diversity: how varied the newest memories are, as the
// normalized entropy of the tokens of the 64 newest chunk texts.
#pragma once

#include "corelib/store/store.h"
#include "corelib/util/result.h"

namespace qv::consolidate::stages {

// Chunk texts the diversity is measured over.
inline constexpr int64_t kRecentChunks = 64;

// H / ln K of the token counts (camel-case parts off) over the newest
// chunk texts, H the entropy and K the number of distinct tokens: 0 to 1,
// and 0 with no token or a single distinct one. Error: the query's.
Result<double> recent_diversity(const store::CausalStore& store);

}  // namespace qv::consolidate::stages
