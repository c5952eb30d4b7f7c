/*
 * Splits a query's analysis in two: tokens and lowercase text are made at construction, while the
 * embedding waits for the first vector() call, and only a successful answer ends the asking.
 */
#include "corelib/retrieval/prepared_query.h"

#include "corelib/embed/embed.h"
#include "corelib/tokens/tokenizer.h"
#include "corelib/util/text.h"

namespace qv::retrieval {

PreparedQuery::PreparedQuery(std::string_view text)
    : text_(text), tokens_(patterns::tokenizer::tokenize(text, true)), lowered_(text::to_lower(text)) {}

const std::optional<std::vector<float>>& PreparedQuery::vector() {
    if (embedded_) return vector_;
    auto answer = embed::embed_query(text_);
    if (answer.ok()) {
        vector_ = std::move(answer).value();
        embedded_ = true;
    }
    return vector_;
}

}  // namespace qv::retrieval
