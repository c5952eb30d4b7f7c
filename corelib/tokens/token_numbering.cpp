/*
 * Feeds the tokenizer's tokens straight into the numbering, without building a token list first.
 * Numbers persist across append calls, so a word met in two texts gets the same number in both.
 */
#include "corelib/tokens/token_numbering.h"

#include "corelib/tokens/tokenizer.h"

namespace qv::patterns {

namespace {

class Appender final : public tokenizer::TokenVisitor {
public:
    Appender(TokenNumbering& numbering, std::vector<uint32_t>& out) : numbering_(numbering), out_(out) {}

    void token(std::string_view raw, bool lower) override {
        // The view may point into folded_, which the next lowered token overwrites, so it is
        // numbered at once.
        out_.push_back(numbering_.number(tokenizer::token_text(raw, lower, folded_)));
    }

private:
    TokenNumbering& numbering_;
    std::vector<uint32_t>& out_;
    std::string folded_;
};

}  // namespace

void TokenNumbering::append(std::string_view text, std::vector<uint32_t>& out) {
    Appender appender(*this, out);
    tokenizer::visit_tokens(text, false, appender);
}

std::vector<std::string> TokenNumbering::texts() const {
    std::vector<std::string> out;
    out.reserve(size());
    for (uint32_t k = 0; k < size(); ++k) out.emplace_back(text(k));
    return out;
}

}  // namespace qv::patterns
