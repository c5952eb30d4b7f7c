// Snapshots taken from a store: its whole causal layer as the record lines
// of a commit body, with their counts (the exporter's work). The commit
// object format itself lives in corelib/snapshot; its names are brought in
// here so the snapshot steps speak of one namespace.
#pragma once

#include <string>
#include <vector>

#include "corelib/snapshot/commit_object.h"
#include "corelib/store/store.h"
#include "corelib/util/result.h"

// Namespace commands::git: the name the snapshot commands give these functions.
namespace qv::cli::commands::git {

using snapshot::body_hash;
using snapshot::build_commit_object;
using snapshot::Commit;
using snapshot::CommitMeta;
using snapshot::Counts;
using snapshot::is_commit_hash;
using snapshot::join_records;
using snapshot::kCommitFormatVersion;
using snapshot::parse_commit_object;
using snapshot::short_hash;
using snapshot::snapshot_hash;
using snapshot::verify_commit_object;

struct Snapshot {
    std::vector<std::string> records;  // the share lines without the header
    Counts counts;
};

// The record lines of the whole causal layer (invalidated edges included,
// nothing redacted). Error: the exporter's.
Result<Snapshot> snapshot_records(const store::CausalStore& store);
// Only the counts of a fresh snapshot.
Result<Counts> snapshot_counts(const store::CausalStore& store);

}  // namespace qv::cli::commands::git
