#include "cli/commands/config_cmds.h"

#include <sys/file.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "cli/commands/shared.h"
#include "corelib/util/files.h"
#include "corelib/util/json.h"
#include "corelib/util/text.h"

namespace qv::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage =
    "quorvel — config management\n"
    "USAGE:\n"
    "  quorvel setconfig KEY=VALUE [KEY=VALUE...]   write config keys (empty VALUE deletes)\n"
    "  quorvel getconfig                            list configured values (*_KEY / *_TOKEN masked)\n"
    "  quorvel config-path                          print the config file path\n"
    "Config file: $QUORVEL_CONFIG or ~/.local/share/quorvel/config.json\n"
    "Process env vars always override the file.";

constexpr std::string_view kNoPairs = "setconfig needs at least one KEY=VALUE pair";
// The configuration file and why it gives no settings
// (config::read_file_checked).
constexpr std::string_view kRefusingToOverwrite = "{} {} — refusing to overwrite";
constexpr std::string_view kSettingsIgnored = "{} {} — its settings are ignored";

std::string allowed_keys() {
    std::string s;
    for (auto k : kConfigKeys) {
        if (!s.empty()) s += ", ";
        s += k;
    }
    return s;
}

}  // namespace

namespace commands {

CommandResult cmd_config_path(const Words&, const Io& io) {
    io.out << config::config_path().string() << '\n';
    return Status::Ok();
}

CommandResult cmd_getconfig(const Words&, const Io& io) {
    const fs::path path = config::config_path();
    io.out << "config file: " << path.string() << '\n';
    if (auto read = config::read_file_checked(path); !read.ok()) {
        io.err << fmt::format(kSettingsIgnored, path.string(), read.error().message) << '\n';
    }
    for (auto name : kConfigKeys) {
        auto value = config::setting(name);
        if (!value) {
            io.out << name << "=(unset)\n";
        } else {
            io.out << name << '=' << display_value(name, *value) << '\n';
        }
    }
    return Status::Ok();
}

CommandResult cmd_setconfig(const Words& words, const Io& io) {
    if (words.empty()) {
        io.err << kNoPairs << '\n' << kUsage << '\n';
        return CommandResult::exit_code(2);
    }
    auto pairs = parse_pairs(words);
    if (!pairs) {
        io.err << pairs.error().to_string() << '\n';
        return CommandResult::exit_code(2);
    }
    QV_CHECK(write_config(*pairs));
    io.out << fmt::format("wrote {} key(s) to {}", pairs->size(), config::config_path().string()) << '\n';
    return Status::Ok();
}

}  // namespace commands

Result<std::vector<ConfigPair>> parse_pairs(const std::vector<std::string>& words) {
    std::vector<ConfigPair> pairs;
    for (const auto& w : words) {
        auto eq = w.find('=');
        if (eq == std::string::npos || eq == 0) return Error("invalid KEY=VALUE pair: " + w);
        pairs.emplace_back(w.substr(0, eq), w.substr(eq + 1));
        QV_CHECK(commands::require_utf8_word(fmt::format("value of {}", pairs.back().first), pairs.back().second));
    }
    return pairs;
}

std::string display_value(std::string_view name, std::string_view value) {
    if (!text::ends_with(name, "_KEY") && !text::ends_with(name, "_TOKEN")) return std::string(value);
    // A short secret shown "first four characters" would be shown whole.
    if (text::char_count(value) <= 4) return "***";
    return text::take_chars(value, 4) + "***";
}

std::string encode_config(const config::SettingsMap& map) {
    if (map.empty()) return "{}";
    json::Json obj = json::Json::object();
    for (const auto& [k, v] : map) obj[k] = v;
    return json::dump_pretty(obj, 2);
}

Status write_config(const std::vector<ConfigPair>& pairs) {
    for (const auto& [key, value] : pairs) {
        if (std::find(kConfigKeys.begin(), kConfigKeys.end(), key) == kConfigKeys.end()) {
            return Error(fmt::format("unknown config key {} (allowed: {})", key, allowed_keys()));
        }
    }
    const fs::path path = config::config_path();
    const fs::path dir = path.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return Error(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
    }
    const fs::path target = files::write_target(path);
    // A path that names no regular file (a FIFO, a device, a directory) is
    // refused before anything is made beside it: "<path>.lock" would
    // otherwise land in /dev for /dev/null.
    if (auto read = config::read_file_checked(target); !read.ok()) {
        return Error(fmt::format(kRefusingToOverwrite, path.string(), read.error().message));
    }

    // Concurrent setconfig runs serialise on a sibling lock file and each
    // re-reads the file under the lock, so no run loses another's pairs.
    // A link or another file planted at the lock's name is left as it is.
    auto lock = files::lock_file(target.string() + ".lock", target);
    if (!lock.ok()) return Error(fmt::format("write {}: {}", path.string(), lock.error().to_string()));

    // A file that is there but gives no settings may hold hand-written
    // ones (tokens, the sync root): it is left for its owner to mend.
    auto read = config::read_file_checked(target);
    if (!read.ok()) return Error(fmt::format(kRefusingToOverwrite, path.string(), read.error().message));
    config::SettingsMap map = std::move(*read);
    for (const auto& [key, value] : pairs) {
        if (value.empty()) {
            map.erase(key);
        } else {
            map[key] = value;
        }
    }
    // A 0600 temporary sibling renamed over the file: a reader never sees a
    // partial file, and the keys are never readable by others.
    Status written = files::replace_file(target, encode_config(map), files::FileMode::Private);
    if (!written.ok()) return Error(fmt::format("write {}: {}", path.string(), written.error().to_string()));
    ::flock((*lock)->fd.fd, LOCK_UN);
    config::install_written(path, map);
    return Status::Ok();
}

}  // namespace qv::cli
