#pragma once

#include <string>

class VectorStore;

// Bulk loading of a store from a directory of .json files (each one array of document objects,
// or one document object). One call lists the directory, reads the files on a reader thread,
// parses them on one parse thread per logical processor, adds every document to the store, and
// finalizes the store. Problems with files or documents are lines on standard error that begin
// with "Error "; the load goes on.
class VectorStoreLoader {
 public:
  static void loadDirectory(VectorStore* store, const std::string& directory);
  static void loadDirectoryMMap(VectorStore* store, const std::string& directory);
  static void loadDirectoryAdaptive(VectorStore* store, const std::string& directory);
};
