// The graph's node texts in full lowercase (text::to_lower), lowered once
// when a node joins and kept back to back in one buffer, with an index of
// the words in them, so that a seed lookup lowers nothing and reads only the
// texts that can hold the query.
//
// A word here is a maximal run of bytes that are ASCII letters or digits or
// any byte of a multi-byte UTF-8 sequence. A needle's own word runs must lie
// inside words of any text holding it, which makes the index a safe filter
// before the exact substring search.
//
// No locking of its own: it lives inside a HippocampusGraph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/util/id_index.h"

namespace qv::hippocampus {

class LoweredTexts {
public:
    // The words of some nodes' lowered texts, each with its nodes, made
    // apart from the texts (on another thread) for append_words.
    struct Words {
        IdIndex ids;                               // word -> k, numbered as first seen
        std::vector<std::vector<uint32_t>> nodes;  // word k's nodes, ascending
    };
    // The words of text::to_lower(texts[i]) for i in [begin, end), node i
    // for texts[i].
    static Words words_of(const std::vector<std::string>& texts, size_t begin, size_t end);

    // Appends text::to_lower(text) as the next node's text.
    void append(std::string_view text);
    // The same without indexing its words, which append_words must bring.
    void append_unindexed(std::string_view text);
    // Indexes the words of nodes appended unindexed, all after every node
    // indexed so far, as appending them would have.
    void append_words(Words&& later);
    void reserve(size_t nodes, size_t bytes);
    size_t node_count() const { return starts_.size() - 1; }
    // The lowered text of node i (i < node_count()).
    std::string_view at(size_t i) const;

    // Every node whose lowered text contains `needle` (non-empty, already
    // lowered), ascending, each once.
    std::vector<uint32_t> nodes_containing(std::string_view needle) const;

    // Gives each word's node list exactly the room it uses (after a bulk load).
    void trim_postings();

private:
    // Adds `word` of node `node` (the latest node holding it so far) and
    // gives its node list; nullptr past 2^32 - 1 distinct words.
    std::vector<uint32_t>* index_word(std::string_view word, uint32_t node);
    // The nodes that may contain `needle` (ascending, each once), or false
    // when the index narrows too little and every text must be searched.
    // `exact`: the nodes are exactly those containing it.
    bool candidates(std::string_view needle, std::vector<uint32_t>& out, bool& exact) const;
    // The node lists of the words a word run of a needle can lie in: the
    // word itself when non-word bytes of the needle close it on both sides,
    // else the words it ends (closed on the right), begins (on the left) or
    // lies in. False when they hold more than `limit` postings.
    bool words_of_run(std::string_view word, bool closed_left, bool closed_right, size_t limit,
                      std::vector<const std::vector<uint32_t>*>& lists) const;
    void scan_all(std::string_view needle, std::vector<uint32_t>& out) const;
    // The node whose text holds byte `pos` of the buffer.
    size_t node_at(size_t pos) const;

    std::string bytes_;
    std::vector<size_t> starts_{0};  // node i is [starts_[i], starts_[i + 1])
    // Word k (in order of first sight): its id in `words_`, its nodes in
    // postings_[k] (ascending), and its entry in `vocabulary_`, every word
    // followed by '\n', entry k ending at vocabulary_ends_[k].
    IdIndex words_;  // word -> k, numbered as first seen
    std::vector<std::vector<uint32_t>> postings_;
    std::string vocabulary_;
    std::vector<size_t> vocabulary_ends_;
};

}  // namespace qv::hippocampus
