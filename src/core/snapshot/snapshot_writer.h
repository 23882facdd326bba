#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "snapshot/snapshot.h"
#include "store/vector_store.h"

// Writes store, which must be finalized, to path: into a temporary file in path's directory
// (".<name>.<random>.tmp"), synced, then renamed over path, and the directory synced, so that a
// crash at any point leaves either the old file at path or the new one. Space for the whole file
// is reserved first, so a full disk fails before anything is written. On failure the temporary
// file is removed and whatever was at path stays as it was. A store must not change while it is
// saved (a finalized store does not).
//
// before_rename, when given, is called once the new file is complete and synced, just before
// the rename, with the header checksum and size of the new file (what names it: see the change
// log); a failure it returns stops the save there, as any other failure does.
using BeforeRename = std::function<Status(uint64_t header_checksum, uint64_t file_size)>;
Status save_snapshot(const VectorStore& store, const std::string& path, const BeforeRename& before_rename = {});
