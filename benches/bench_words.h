// Pseudo-text for the benchmarks: words drawn from a fixed vocabulary with
// Zipf-like frequencies.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qv::bench {

// Zipf-like pseudo-words, so a few are common and most are rare.
class Words {
public:
    explicit Words(uint64_t seed) : rng_(seed) {
        const char* syl[] = {"ka", "lo", "mi",  "ren", "tas", "vo",  "pel", "dri", "sun", "gar",
                             "ix", "bo", "cel", "nu",  "or",  "fen", "qua", "zer", "hal", "tri"};
        std::mt19937_64 g(7);
        for (int i = 0; i < 5000; ++i) {
            std::string w;
            for (int p = 0, parts = 2 + static_cast<int>(g() % 2); p < parts; ++p) w += syl[g() % 20];
            vocab_.push_back(w);
        }
        std::vector<double> weights;
        for (size_t i = 0; i < vocab_.size(); ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
        pick_ = std::discrete_distribution<size_t>(weights.begin(), weights.end());
    }
    std::string text(int words) {
        std::string s;
        for (int i = 0; i < words; ++i) (s += i ? " " : "") += vocab_[pick_(rng_)];
        return s;
    }
    std::mt19937_64& rng() { return rng_; }

private:
    std::mt19937_64 rng_;
    std::vector<std::string> vocab_;
    std::discrete_distribution<size_t> pick_;
};

}  // namespace qv::bench
