// One recall's query, analysed once when the recall starts and handed to
// every stage: its text, its keyword tokens, its full lowercase form, and
// its embedding, asked of the endpoint when a stage first needs it.
//
// Not thread-safe: one recall, one thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::retrieval {

class PreparedQuery {
public:
    explicit PreparedQuery(std::string_view text);

    const std::string& text() const { return text_; }
    // patterns::tokenizer::tokenize(text, true): what the keyword searches
    // look up.
    const std::vector<std::string>& tokens() const { return tokens_; }
    // text::to_lower(text): what substring and phrase matches compare with.
    const std::string& lowered() const { return lowered_; }

    // The query's embedding (embed::embed_query); absent when no endpoint is
    // set or the request failed. Asked on the first call and kept, but a
    // failure is not kept: a later stage asks again, as it would have on its
    // own. Blocks while the endpoint answers.
    const std::optional<std::vector<float>>& vector();

private:
    std::string text_;
    std::vector<std::string> tokens_;
    std::string lowered_;
    std::optional<std::vector<float>> vector_;
    bool embedded_ = false;  // an answer (a vector or none) is kept in vector_
};

}  // namespace qv::retrieval
