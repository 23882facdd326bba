#pragma once

#include <string>

#include "platform/status.h"

// Saving a finalized store to one file (snapshot_writer.h) and opening a store from it
// (snapshot_reader.h); the file: docs/format.md, its records and checks: snapshot_format.h. Both
// run on the calling thread (the binding calls them from a job of the module's pool) and may use
// the pool for parts of the work.

// A failed save or open reports a Status (platform/status.h): SYSTEM with the system's errno
// when a system call failed, DAMAGED for a refused file, REFUSED for a refused request (a store
// not finalized); its message is the reason, the text after "Cannot save snapshot <path>: ".

// How an opened snapshot holds the file's bytes (see open_snapshot). SCREEN maps the file as MAP
// does, but of the documents keeps only the 8-bit screen of their embeddings in the process's
// pages: the embeddings and the texts are read from the mapped file where a query scores a
// document exactly or returns it.
enum class SnapshotMode { MAP, READ, SCREEN };
