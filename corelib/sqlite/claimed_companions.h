// The companions SQLite opens beside a run file this process claims
// (util/claimed_names.h): its log ("-wal"), rollback journal ("-journal")
// and shared-memory index ("-shm").
//
// A run builds a memory's whole content in such a file, often in a folder
// other users may write. SQLite opens these names with O_CREAT and without
// O_EXCL, whenever a connection needs them (not only as the run claims its
// file), so a file another user makes there first, even between the run's
// look and SQLite's open, would receive the pages the run writes, or hand
// the run pages of that user's choosing. Hence a missing companion is made
// here, new (O_CREAT | O_EXCL) and with the run file's permissions, right
// before SQLite opens it; one that exists is used only when it is a regular
// file with a single name whose owner may write the run file and whose
// mode grants nothing the run file's does not (files::fits_beside), as
// this run's own connections made it. Other names pass through untouched.
//
// One window stays: between this look (or make) and SQLite's open of the
// name, a user who may rename files in the folder (one without the sticky
// bit) may put another file there.
#pragma once

namespace qv::sqlite {

// Whether SQLite may open `companion`, a companion of the database file
// `db`, making it first when it is missing and `db` is a run file of this
// process. False (with a warning naming the file and its owner) when
// something else lies there.
bool claimed_companion_usable(const char* db, const char* companion);

}  // namespace qv::sqlite
