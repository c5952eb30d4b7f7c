#include "cli/commands/drift.h"

#include <fmt/format.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>

#include "cli/commands/db_path.h"
#include "cli/commands/shared.h"
#include "corelib/drift/compute.h"
#include "corelib/drift/render.h"
#include "corelib/drift/report_json.h"
#include "corelib/util/json.h"
#include "corelib/util/numbers.h"

namespace qv::cli::commands {

namespace {

constexpr std::string_view kUsage =
    "Usage: quorvel drift [--db <PATH>] [--json] [--days N]\n"
    "                     [--polarity-shift F] [--confidence-shift F]\n"
    "                     [--volume-ratio F] [--feedback-share F]";
constexpr std::string_view kDaysNeedsInteger = "--days requires an integer\n{}";
constexpr std::string_view kDaysTooLarge = "--days must be at most {}\n{}";
constexpr std::string_view kNeedsFloat = "{} requires a float\n{}";

struct DriftArgs {
    std::optional<std::string> db;
    bool json = false;
    drift::DriftOptions options;
};

// The float flags and the option each one sets.
struct FloatFlag {
    std::string_view name;
    double drift::DriftOptions::*field;
};
constexpr FloatFlag kFloatFlags[] = {
    {"--polarity-shift", &drift::DriftOptions::polarity_shift},
    {"--confidence-shift", &drift::DriftOptions::confidence_shift},
    {"--volume-ratio", &drift::DriftOptions::volume_ratio},
    {"--feedback-share", &drift::DriftOptions::feedback_share},
};

Result<uint32_t> parse_days(const std::string* word) {
    auto days = word ? num::parse_u64(*word) : Result<uint64_t>(Error(""));
    if (!days.ok() || *days > std::numeric_limits<uint32_t>::max()) {
        return Error(fmt::format(kDaysNeedsInteger, kUsage));
    }
    // More would mean thousands of buckets per tag and more; 100 years is
    // more history than any store holds.
    if (*days > drift::kMaxWindowDays) return Error(fmt::format(kDaysTooLarge, drift::kMaxWindowDays, kUsage));
    return static_cast<uint32_t>(*days);
}

Result<DriftArgs> parse_args(const Words& words) {
    DriftArgs args;
    for (size_t k = 0; k < words.size(); ++k) {
        QV_TRY(is_db, read_db_option(words, k, args.db, kUsage));
        if (is_db) continue;
        const std::string& w = words[k];
        const std::string* next = k + 1 < words.size() ? &words[k + 1] : nullptr;
        if (w == "--json") {
            args.json = true;
        } else if (w == "--days") {
            QV_TRY(days, parse_days(next));
            args.options.window_days = days;
            ++k;
        } else {
            const FloatFlag* flag = nullptr;
            for (const auto& f : kFloatFlags) {
                if (w == f.name) flag = &f;
            }
            if (!flag) return unknown_flag(w, kUsage);
            auto value = next ? num::parse_f64(*next) : Result<double>(Error(""));
            if (!value.ok()) return Error(fmt::format(kNeedsFloat, flag->name, kUsage));
            args.options.*(flag->field) = *value;
            ++k;
        }
    }
    return args;
}

}  // namespace

CommandResult cmd_drift(const Words& words, const Io& io) {
    QV_TRY(args, parse_args(words));
    QV_TRY(store, open_or_create_store(db_path_or_default(args.db)));
    const drift::DriftReport report = drift::compute_report(store, args.options);
    if (args.json) {
        io.out << json::dump_pretty(drift::report_json(report)) << '\n';
    } else {
        io.out << drift::render_report(report);
    }
    return Status::Ok();
}

}  // namespace qv::cli::commands
