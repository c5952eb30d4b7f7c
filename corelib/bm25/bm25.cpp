#include "corelib/bm25/bm25.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <string>

#include "corelib/tokens/tokenizer.h"
#include "corelib/util/sql_text.h"

namespace qv::bm25 {
namespace {

// Postings of one document go in by statements of kPostingRows rows, or of
// 8 or 16 when fewer are left: {rows} = "(?2,?1),(?3,?1),..." with ?1 the
// document id. Rows left over stay NULL, which the NOT NULL token refuses
// and OR IGNORE skips, so three statement texts cover every document.
constexpr std::string_view kInsertPostings = "INSERT OR IGNORE INTO bm25_index (token, chunk_id) VALUES {rows}";
constexpr size_t kPostingRows = 32;

// Documents with this many places of their tokens in the query or more
// share one sum per set of terms.
constexpr uint64_t kSharedSumPlaces = 256;
// Queries of at most this many places sum a document's terms by walking them.
constexpr size_t kFewPlaces = 32;

std::string insert_postings_sql(size_t rows) {
    std::string values;
    for (size_t i = 0; i < rows; ++i) {
        if (i > 0) values += ',';
        values += "(?" + std::to_string(i + 2) + ",?1)";
    }
    std::string sql(kInsertPostings);
    return sql.replace(sql.find("{rows}"), 6, values);
}

// The statement text for `rows` rows (8, 16 or kPostingRows), built once.
const std::string& insert_postings(size_t rows) {
    static const std::string* texts[] = {new std::string(insert_postings_sql(8)),
                                         new std::string(insert_postings_sql(16)),
                                         new std::string(insert_postings_sql(kPostingRows))};
    return rows <= 8 ? *texts[0] : rows <= 16 ? *texts[1] : *texts[2];
}

}  // namespace

void Bm25Corpus::add_document(std::string id, const std::vector<std::string>& tokens) {
    std::unordered_map<std::string, uint64_t> tf;
    tf.reserve(tokens.size());
    for (const auto& t : tokens) ++tf[t];
    append(std::move(id), std::move(tf), tokens.size());
}

void Bm25Corpus::add_document(std::string id, const std::vector<std::string>& tokens,
                              const std::vector<std::string>& only) {
    std::unordered_map<std::string, uint64_t> tf;
    for (const auto& t : tokens) {
        for (const auto& o : only) {
            if (t == o) {
                ++tf[t];
                break;
            }
        }
    }
    append(std::move(id), std::move(tf), tokens.size());
}

void Bm25Corpus::append(std::string id, std::unordered_map<std::string, uint64_t> tf, uint64_t length) {
    for (const auto& [token, count] : tf) ++doc_freqs[token];
    term_freqs.push_back(std::move(tf));
    doc_ids.push_back(std::move(id));
    doc_lengths.push_back(length);
    total_length_ += length;
    avg_doc_length = static_cast<double>(total_length_) / static_cast<double>(doc_lengths.size());
}

void Bm25Corpus::add_text(std::string id, std::string_view text) {
    add_document(std::move(id), patterns::tokenizer::tokenize(text, true));
}

namespace {

// `n` documents of average length `avgdl` in the whole corpus; `corpus`
// holds every one of them that contains a query token.
std::vector<ScoredDoc> score_with(const Bm25Corpus& corpus, const std::vector<std::string>& query_tokens, size_t top_k,
                                  double n, double avgdl) {
    std::vector<ScoredDoc> out;

    // The distinct query tokens some document holds, each with its idf, and
    // their places in the query (repeats included).
    struct Term {
        const std::string* token;
        double idf;
    };
    std::vector<Term> terms;
    std::unordered_map<std::string_view, uint32_t> term_of;
    std::vector<uint32_t> token_of_place;
    for (const auto& t : query_tokens) {
        auto it = corpus.doc_freqs.find(t);
        if (it == corpus.doc_freqs.end()) continue;
        const auto [at, fresh] = term_of.try_emplace(t, static_cast<uint32_t>(terms.size()));
        if (fresh) terms.push_back({&t, inverse_doc_freq(n, static_cast<double>(it->second))});
        token_of_place.push_back(at->second);
    }
    if (terms.empty()) return out;
    QueryPlaces places(token_of_place, terms.size());
    token_of_place = {};

    std::vector<std::pair<uint32_t, double>> held;  // one document's terms, by index
    // The top_k best sums so far, the worst on top: a document whose bound
    // stays below it cannot be among the first top_k (StreamRanker::add).
    std::vector<double> best_sums;
    for (size_t d = 0; d < corpus.doc_lengths.size(); ++d) {
        const auto& tf_map = corpus.term_freqs[d];
        const double dl = static_cast<double>(corpus.doc_lengths[d]);
        held.clear();
        auto hold = [&](uint32_t k, uint64_t tf) {
            held.emplace_back(k, term_score(static_cast<double>(tf), terms[k].idf, dl, avgdl));
        };
        // Whichever side is smaller is walked, the other looked up.
        if (terms.size() <= tf_map.size()) {
            for (uint32_t k = 0; k < terms.size(); ++k) {
                if (auto it = tf_map.find(*terms[k].token); it != tf_map.end()) hold(k, it->second);
            }
        } else {
            for (const auto& [token, tf] : tf_map) {
                if (auto it = term_of.find(token); it != term_of.end()) hold(it->second, tf);
            }
            std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        }
        if (best_sums.size() == top_k && places.upper_bound(held) < best_sums.front()) continue;
        const double sum = places.sum(held);
        if (!(sum > 0.0)) continue;
        out.emplace_back(corpus.doc_ids[d], sum);
        if (best_sums.size() < top_k) {
            best_sums.push_back(sum);
            std::push_heap(best_sums.begin(), best_sums.end(), std::greater<>());
        } else if (sum > best_sums.front()) {
            std::pop_heap(best_sums.begin(), best_sums.end(), std::greater<>());
            best_sums.back() = sum;
            std::push_heap(best_sums.begin(), best_sums.end(), std::greater<>());
        }
    }
    // Best top_k by score, then id bytes (std::string compares them as
    // unsigned), then document order: the order a stable sort gives, without
    // ordering the documents that are cut.
    const size_t keep = std::min(top_k, out.size());
    std::vector<uint32_t> order(out.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                      [&](uint32_t x, uint32_t y) {
                          const ScoredDoc& a = out[x];
                          const ScoredDoc& b = out[y];
                          if (a.second != b.second) return a.second > b.second;
                          if (a.first != b.first) return a.first < b.first;
                          return x < y;
                      });
    std::vector<ScoredDoc> best;
    best.reserve(keep);
    for (size_t i = 0; i < keep; ++i) best.push_back(std::move(out[order[i]]));
    return best;
}

}  // namespace

std::vector<ScoredDoc> score(const Bm25Corpus& corpus, const std::vector<std::string>& query_tokens, size_t top_k) {
    if (top_k == 0 || query_tokens.empty() || corpus.doc_lengths.empty()) return {};
    return score_with(corpus, query_tokens, top_k, static_cast<double>(corpus.doc_lengths.size()),
                      corpus.avg_doc_length);
}

void merge_counts(std::span<const TermCount> a, std::span<const TermCount> b, std::vector<TermCount>& out) {
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (j == b.size() || (i < a.size() && a[i].index < b[j].index)) {
            out.push_back(a[i++]);
        } else if (i == a.size() || b[j].index < a[i].index) {
            out.push_back(b[j++]);
        } else {
            out.push_back({a[i].index, a[i].count + b[j].count});
            ++i;
            ++j;
        }
    }
}

QueryPlaces::QueryPlaces(const std::vector<uint32_t>& token_of_place, size_t tokens) : first_(tokens + 1, 0) {
    for (uint32_t k : token_of_place) ++first_[k + 1];
    for (size_t k = 0; k < tokens; ++k) first_[k + 1] += first_[k];
    places_.resize(token_of_place.size());
    std::vector<uint32_t> fill(first_.begin(), first_.end() - 1);
    for (uint32_t p = 0; p < token_of_place.size(); ++p) places_[fill[token_of_place[p]]++] = p;
    if (token_of_place.size() <= kFewPlaces) {
        token_of_place_ = token_of_place;
        term_of_.assign(tokens, 0.0);
        held_.assign(tokens, 0);
    }
}

double QueryPlaces::upper_bound(std::span<const std::pair<uint32_t, double>> terms) const {
    uint64_t places = 0;
    double exact = 0.0;  // the sum with each term's places multiplied out
    for (const auto& [k, term] : terms) {
        const uint64_t n = first_[k + 1] - first_[k];
        places += n;
        exact += static_cast<double>(n) * term;
    }
    // Adding n positive terms one by one errs by less than (n - 1) units in
    // the last place of the exact sum, relative; the products and their sum
    // above by fewer than terms + 1 more. Four times both bounds the two.
    constexpr double kUnit = 0x1p-53;
    return exact * (1.0 + 4.0 * static_cast<double>(places + terms.size() + 2) * kUnit);
}

double QueryPlaces::sum(std::span<const std::pair<uint32_t, double>> terms) {
    uint64_t count = 0;
    for (const auto& [k, term] : terms) count += first_[k + 1] - first_[k];
    // A document of many places is looked up by its terms first: the query
    // may repeat a common token a great many times, and documents with the
    // same terms have the same sum.
    double* shared = nullptr;
    if (count >= kSharedSumPlaces) {
        key_.clear();
        for (const auto& [k, term] : terms) {
            key_.append(reinterpret_cast<const char*>(&k), sizeof k);
            key_.append(reinterpret_cast<const char*>(&term), sizeof term);
        }
        const auto [it, fresh] = shared_.try_emplace(key_, 0.0);
        if (!fresh) return it->second;
        shared = &it->second;
    }
    double sum = 0.0;
    if (!token_of_place_.empty() && terms.size() > 1) {
        // The same additions in the same order as the merge below.
        for (const auto& [k, term] : terms) {
            term_of_[k] = term;
            held_[k] = 1;
        }
        for (uint32_t k : token_of_place_) {
            if (held_[k]) sum += term_of_[k];
        }
        for (const auto& [k, term] : terms) held_[k] = 0;
    } else if (terms.size() == 1) {
        // One token's places are in order already.
        for (uint32_t p = first_[terms[0].first]; p < first_[terms[0].first + 1]; ++p) sum += terms[0].second;
    } else if (!terms.empty()) {
        // The terms' places merged in order through a heap of their next ones.
        const auto later = [](const auto& a, const auto& b) { return a.first > b.first; };
        next_.clear();
        at_.assign(terms.size(), 0);
        for (uint32_t i = 0; i < terms.size(); ++i) {
            at_[i] = first_[terms[i].first];
            next_.emplace_back(places_[at_[i]], i);
        }
        std::make_heap(next_.begin(), next_.end(), later);
        while (!next_.empty()) {
            std::pop_heap(next_.begin(), next_.end(), later);
            const uint32_t i = next_.back().second;
            sum += terms[i].second;
            if (++at_[i] < first_[terms[i].first + 1]) {
                next_.back().first = places_[at_[i]];
                std::push_heap(next_.begin(), next_.end(), later);
            } else {
                next_.pop_back();
            }
        }
    }
    if (shared) *shared = sum;
    return sum;
}

StreamRanker::StreamRanker(const std::vector<std::string>& query_tokens, const std::vector<std::string_view>& distinct,
                           const std::vector<uint64_t>& doc_freqs, uint64_t documents, uint64_t total_length,
                           size_t top_k)
    : top_k_(top_k) {
    if (top_k == 0 || documents == 0) return;
    const double n = static_cast<double>(documents);
    // The query's places of each distinct token some document holds.
    // A hash per place finds its token: a pasted log has hundreds of
    // thousands of places and a search through the distinct tokens for each
    // compared texts a dozen times per place.
    std::unordered_map<std::string_view, uint32_t> index_of;
    index_of.reserve(distinct.size());
    for (uint32_t k = 0; k < distinct.size(); ++k) {
        if (doc_freqs[k] != 0) index_of.emplace(distinct[k], k);
    }
    std::vector<uint32_t> token_of_place;
    token_of_place.reserve(query_tokens.size());
    for (const auto& t : query_tokens) {
        if (auto it = index_of.find(t); it != index_of.end()) token_of_place.push_back(it->second);
    }
    places_ = QueryPlaces(token_of_place, distinct.size());
    idf_.assign(distinct.size(), 0.0);
    for (uint32_t k = 0; k < distinct.size(); ++k) {
        if (places_.placed(k)) idf_[k] = inverse_doc_freq(n, static_cast<double>(doc_freqs[k]));
    }
    // The average as Bm25Corpus keeps it.
    avgdl_ = static_cast<double>(total_length) / n;
}

bool StreamRanker::better(const Kept& a, const Kept& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.id != b.id) {
        // Ids compare as score() compares their decimal texts.
        char x[24], y[24];
        const auto ex = std::to_chars(x, x + sizeof x, a.id).ptr;
        const auto ey = std::to_chars(y, y + sizeof y, b.id).ptr;
        return std::string_view(x, static_cast<size_t>(ex - x)) < std::string_view(y, static_cast<size_t>(ey - y));
    }
    return a.order < b.order;
}

void StreamRanker::add(int64_t id, uint64_t length, std::span<const TermCount> counts) {
    const uint64_t order = added_++;
    if (places_.empty()) return;
    const double dl = static_cast<double>(length);
    terms_.clear();
    for (const TermCount& c : counts) {
        if (!places_.placed(c.index)) continue;
        terms_.emplace_back(c.index, term_score(static_cast<double>(c.count), idf_[c.index], dl, avgdl_));
    }
    // A document whose bound stays below the worst kept score cannot be kept
    // (not even on a tie, which needs an equal score): a query of many
    // places (a pasted log) then costs a few documents' sums, not every
    // candidate's.
    if (heap_.size() == top_k_ && places_.upper_bound(terms_) < heap_.front().score) return;
    ++summed_;
    const double sum = places_.sum(terms_);
    if (!(sum > 0.0)) return;
    const Kept doc{sum, id, order};
    if (heap_.size() < top_k_) {
        heap_.push_back(doc);
        std::push_heap(heap_.begin(), heap_.end(), better);
    } else if (better(doc, heap_.front())) {
        std::pop_heap(heap_.begin(), heap_.end(), better);
        heap_.back() = doc;
        std::push_heap(heap_.begin(), heap_.end(), better);
    }
}

std::vector<ScoredDoc> StreamRanker::take() {
    std::sort(heap_.begin(), heap_.end(), better);
    std::vector<ScoredDoc> out;
    out.reserve(heap_.size());
    for (const auto& k : heap_) out.emplace_back(std::to_string(k.id), k.score);
    heap_.clear();
    return out;
}

namespace {

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_token(std::string_view raw, bool lower, std::string_view want) {
    if (raw.size() != want.size()) return false;
    if (!lower) return raw == want;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (fold_ascii(raw[i]) != want[i]) return false;
    }
    return true;
}

}  // namespace

QueryTokenCounter::QueryTokenCounter(const std::vector<std::string_view>& distinct)
    : distinct_(distinct), counts_(distinct.size(), 0) {
    for (const auto& d : distinct) {
        if (d.size() < 64) sizes_ |= uint64_t{1} << d.size();
        else long_tokens_ = true;
    }
}

void QueryTokenCounter::take_counts(std::vector<TermCount>& out) {
    std::sort(seen_.begin(), seen_.end());
    for (uint32_t k : seen_) {
        out.push_back({k, counts_[k]});
        counts_[k] = 0;
    }
    seen_.clear();
}

void QueryTokenCounter::token(std::string_view raw, bool lower) {
    if (raw.size() < 64 ? !(sizes_ >> raw.size() & 1) : !long_tokens_) return;
    if (distinct_.size() <= kLinear) {
        for (size_t k = 0; k < distinct_.size(); ++k) {
            if (equal_token(raw, lower, distinct_[k])) {
                hit(k);
                return;
            }
        }
        return;
    }
    folded_.assign(raw);
    if (lower) {
        for (char& c : folded_) c = fold_ascii(c);
    }
    const auto at = std::lower_bound(distinct_.begin(), distinct_.end(), std::string_view(folded_));
    if (at != distinct_.end() && *at == folded_) hit(static_cast<size_t>(at - distinct_.begin()));
}

namespace {

// Posts `doc_id` under each of `distinct` (distinct tokens in the key's
// order, a repeated one would only be ignored by the database): the rows of
// a statement then walk the index from left to right.
Status insert_postings_of(sqlite::Connection& conn, std::string_view doc_id,
                          const std::vector<std::string_view>& distinct) {
    for (size_t first = 0; first < distinct.size(); first += kPostingRows) {
        const size_t rows = std::min(kPostingRows, distinct.size() - first);
        const size_t slots = std::min(kPostingRows, sql::padded_in_list_size(rows));
        QV_TRY(stmt, conn.prepare_cached(insert_postings(slots)));
        QV_CHECK(stmt.bind(1, doc_id));
        for (size_t i = 0; i < slots; ++i) {
            const int index = static_cast<int>(i + 2);
            QV_CHECK(i < rows ? stmt.bind(index, distinct[first + i]) : stmt.bind(index, nullptr));
        }
        auto done = stmt.execute();
        if (!done.ok()) return done.error();
    }
    return Status::Ok();
}

}  // namespace

Status index_chunk(sqlite::Connection& conn, std::string_view doc_id, std::string_view text) {
    // Only the distinct tokens are posted, so only they are gathered.
    uint64_t places = 0;
    const std::vector<patterns::tokenizer::TokenCount> counted =
        patterns::tokenizer::count_distinct(text, true, places);
    std::vector<std::string_view> distinct;
    distinct.reserve(counted.size());
    for (const auto& t : counted) distinct.push_back(t.token);
    return insert_postings_of(conn, doc_id, distinct);
}

Status index_tokens(sqlite::Connection& conn, std::string_view doc_id, const std::vector<std::string>& tokens) {
    if (tokens.empty()) return Status::Ok();
    return insert_postings_of(conn, doc_id, patterns::tokenizer::sorted_distinct(tokens));
}

std::string fact_doc_id(int64_t fact_id) { return "fact:" + std::to_string(fact_id); }

Status index_fact(sqlite::Connection& conn, int64_t fact_id, std::string_view key, std::string_view value) {
    std::string text;
    text.reserve(key.size() + 1 + value.size());
    text.append(key).append(" ").append(value);
    return index_chunk(conn, fact_doc_id(fact_id), text);
}

}  // namespace qv::bm25
