/*
 * Walks a finished drift report once, field by field, and builds an ordered JSON value from it.
 * Nested lists are filled from the inside out: an inner array is completed first and then moved
 * into its parent, so a local must not be read after it has been attached. Optional values turn
 * into explicit nulls instead of missing keys, which gives every report the same top-level keys.
 * Doubles go through one helper that also yields null for NaN and infinity, since JSON has no
 * notation for them.
 */
#include "corelib/drift/report_json.h"

#include <cmath>

namespace qv::drift {

namespace {

// A float member: null when not finite.
json::OJson number(double v) { return std::isfinite(v) ? json::OJson(v) : json::OJson(nullptr); }

}  // namespace

json::OJson report_json(const DriftReport& r) {
    using json::OJson;
    // The order of the assignments below is the key order of the output, so moving one changes the
    // written text.
    OJson j = OJson::object();
    j["generated_at"] = r.generated_at;
    j["window_days"] = r.window_days;
    j["edges_total"] = r.edges_total;
    j["edges_valid"] = r.edges_valid;
    if (r.bias) {
        OJson skews = OJson::array();
        for (const auto& s : r.bias->polarity_skew) {
            skews.push_back(OJson{{"task_tag", s.task_tag},
                                  {"polarized", s.polarized},
                                  {"dominant_ratio", number(s.dominant_ratio)},
                                  {"dominant_positive", s.dominant_positive}});
        }
        OJson repeats = OJson::array();
        for (const auto& g : r.bias->low_variance) {
            repeats.push_back(
                OJson{{"decision_text", g.decision_text}, {"repetitions", g.repetitions}, {"polarity", g.polarity}});
        }
        OJson bias = OJson::object();
        bias["polarity_skew"] = std::move(skews);
        bias["low_variance"] = std::move(repeats);
        bias["confidence_drift"] = r.bias->confidence_drift ? OJson(*r.bias->confidence_drift) : OJson(nullptr);
        j["bias"] = std::move(bias);
    } else {
        j["bias"] = nullptr;
    }
    OJson trends = OJson::array();
    for (const auto& s : r.trends) {
        OJson buckets = OJson::array();
        for (const auto& b : s.buckets) {
            // A bucket without edges has pos_ratio null but avg_confidence 0.0; only edges tells
            // it apart from a bucket whose mean really is zero.
            buckets.push_back(OJson{{"from", b.from},
                                    {"edges", b.edges},
                                    {"pos_ratio", b.pos_ratio ? number(*b.pos_ratio) : OJson(nullptr)},
                                    {"avg_confidence", number(b.avg_confidence)}});
        }
        trends.push_back(OJson{{"task_tag", s.task_tag}, {"buckets", std::move(buckets)}});
    }
    j["trends"] = std::move(trends);
    OJson alerts = OJson::array();
    for (const auto& a : r.trend_alerts) {
        alerts.push_back(OJson{
            {"task_tag", a.task_tag}, {"kind", a.kind}, {"detail", a.detail}, {"magnitude", number(a.magnitude)}});
    }
    j["trend_alerts"] = std::move(alerts);
    OJson propagation = OJson::array();
    for (const auto& item : r.propagation) {
        OJson followers = OJson::array();
        for (const auto& f : item.followers) {
            // A positional triple, not an object: the order alone tells the decision text from the
            // outcome text.
            followers.push_back(OJson::array({OJson(f.edge_id), OJson(f.decision_text), OJson(f.outcome_text)}));
        }
        propagation.push_back(OJson{{"edge_id", item.edge_id},
                                    {"decision_text", item.decision_text},
                                    {"outcome_text", item.outcome_text},
                                    {"invalidated_at", item.invalidated_at},
                                    {"followers", std::move(followers)}});
    }
    j["propagation"] = std::move(propagation);
    OJson signals = OJson::array();
    for (const auto& s : r.self_reinforcement) signals.push_back(OJson{{"kind", s.kind}, {"detail", s.detail}});
    j["self_reinforcement"] = std::move(signals);
    j["section_errors"] = r.section_errors;
    return j;
}

}  // namespace qv::drift
