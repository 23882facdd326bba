#pragma once

#include <memory>
#include <string>

#include "snapshot/snapshot.h"
#include "store/vector_store.h"

// Opens the snapshot at path as a finalized store that answers from the file's bytes where they
// lie: MAP maps the file (shared, read-only: every store of every process that opens the file
// shares its pages), READ reads it into memory (for files that may change while open), SCREEN
// maps it and keeps only the screen of the embeddings resident (SnapshotMode). Every
// offset and length is checked before it is followed; verify also checks every section's
// checksum. Null and the reason when the file cannot be opened or is refused.
std::unique_ptr<VectorStore> open_snapshot(const std::string& path, bool verify, SnapshotMode mode,
                                           Status& error);
