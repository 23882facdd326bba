#pragma once

#include <memory>
#include <string>

#include "store/vector_store.h"

// Saving a finalized store to one file and opening a store from it (the file: docs/format.md,
// its records and checks: snapshot_format.h). Both run on the calling thread (the binding calls
// them from a job of the module's pool) and may use the pool for parts of the work.

// What a failed save or open reports: the system's errno when a system call failed (0 for a
// refused file), and the reason (strerror's text, or what is wrong with the file).
struct SnapshotError {
  int system_error = 0;
  std::string reason;
  bool failed() const { return !reason.empty(); }
};

// Writes store, which must be finalized, to path: into a temporary file in path's directory
// (".<name>.<random>.tmp"), synced, then renamed over path, and the directory synced, so that a
// crash at any point leaves either the old file at path or the new one. Space for the whole file
// is reserved first, so a full disk fails before anything is written. On failure the temporary
// file is removed and whatever was at path stays as it was. A store must not change while it is
// saved (a finalized store does not).
SnapshotError save_snapshot(const VectorStore& store, const std::string& path);
enum class SnapshotMode { MAP, READ };

// Opens the snapshot at path as a finalized store that answers from the file's bytes where they
// lie: MAP maps the file (shared, read-only: every store of every process that opens the file
// shares its pages), READ reads it into memory (for files that may change while open). Every
// offset and length is checked before it is followed; verify also checks every section's
// checksum. Null and the reason when the file cannot be opened or is refused.
std::unique_ptr<VectorStore> open_snapshot(const std::string& path, bool verify, SnapshotMode mode,
                                           SnapshotError& error);
