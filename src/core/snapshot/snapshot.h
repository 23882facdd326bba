#pragma once

#include <cstring>
#include <string>

// Saving a finalized store to one file (snapshot_writer.h) and opening a store from it
// (snapshot_reader.h); the file: docs/format.md, its records and checks: snapshot_format.h. Both
// run on the calling thread (the binding calls them from a job of the module's pool) and may use
// the pool for parts of the work.

// What a failed save or open reports: the system's errno when a system call failed (0 for a
// refused file), and the reason (strerror's text, or what is wrong with the file).
struct SnapshotError {
  int system_error = 0;
  std::string reason;
  bool failed() const { return !reason.empty(); }
};

// The failure of a system call that set errno to error.
inline SnapshotError system_failure(int error) { return {error, std::strerror(error)}; }

// How an opened snapshot holds the file's bytes (see open_snapshot).
enum class SnapshotMode { MAP, READ };
