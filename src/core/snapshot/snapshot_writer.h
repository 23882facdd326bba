#pragma once

#include <string>

#include "snapshot/snapshot.h"
#include "store/vector_store.h"

// Writes store, which must be finalized, to path: into a temporary file in path's directory
// (".<name>.<random>.tmp"), synced, then renamed over path, and the directory synced, so that a
// crash at any point leaves either the old file at path or the new one. Space for the whole file
// is reserved first, so a full disk fails before anything is written. On failure the temporary
// file is removed and whatever was at path stays as it was. A store must not change while it is
// saved (a finalized store does not).
SnapshotError save_snapshot(const VectorStore& store, const std::string& path);
