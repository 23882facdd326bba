// Damaged snapshots: the input is a list of patches, each 8 bytes (a 32-bit little-endian file
// offset, taken modulo the file's size, a 16-bit value, an operation byte and a spare byte),
// applied to a sound snapshot of a small store. The header checksum is then computed again, so
// that the damage reaches the checks behind it; a file the reader accepts without verify is
// opened, searched and filtered (through the filter columns the file holds, and one it does not),
// which must not read outside the file (AddressSanitizer) or crash.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "search/ranked_search.h"
#include "simdjson.h"
#include "snapshot/snapshot_reader.h"
#include "snapshot/snapshot_writer.h"
#include "snapshot/snapshot_format.h"

using namespace snapshot;

namespace {

std::vector<std::byte> sound_file() {
  VectorStore store(5);
  const char* docs[] = {
      R"({"id":"a","text":"the cat sat on the mat","metadata":{"k":1,"embedding":[1,2,3,4,5]}})",
      R"({"id":"b","text":"dogs and cats","metadata":{"k":"b","embedding":[0,1,0,1,0]}})",
      R"({"id":"c","text":"","metadata":{"k":null,"tags":[],"embedding":[0,0,0,0,0]}})",
      R"({"id":"d","text":"cat cat cat dog","metadata":{"tags":["x",2,true,{"o":1},"y"],"embedding":[-1,0,2,0,1]}})",
  };
  simdjson::ondemand::parser parser;
  for (const char* d : docs) {
    simdjson::padded_string padded{std::string(d)};
    simdjson::ondemand::document document;
    if (parser.iterate(padded).get(document) || store.add_document(document) != SUCCESS) abort();
  }
  store.finalize();
  // Filter columns to save: every kind of value, arrays and a dictionary.
  (void)store.metadata_columns().columns({"k", "tags"}, store.size(),
                                         [&](uint64_t i) { return store.get_entry(i).stored_metadata.view(); });
  const std::string path =
      (std::filesystem::temp_directory_path() / ("vecfuse-snapshot-fuzz-" + std::to_string(getpid()))).string();
  if (save_snapshot(store, path).failed()) abort();
  FILE* f = std::fopen(path.c_str(), "rb");
  std::vector<std::byte> bytes(1 << 16);
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
  std::fclose(f);
  unlink(path.c_str());
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::byte> sound = sound_file();
  std::vector<std::byte> file = sound;
  for (size_t p = 0; p + 8 <= size; p += 8) {
    uint32_t offset;
    uint16_t value;
    std::memcpy(&offset, data + p, 4);
    std::memcpy(&value, data + p + 4, 2);
    const uint8_t op = data[p + 6];
    const size_t at = offset % file.size();
    switch (op % 4) {
      case 0: file[at] = std::byte(value); break;                      // a byte
      case 1: file[at] ^= std::byte(1u << (value % 8)); break;         // a bit
      case 2: if (at + 2 <= file.size()) std::memcpy(&file[at], &value, 2); break;  // two bytes
      case 3: file.resize(at); break;                                   // truncated
    }
    if (file.empty()) break;
  }
  if (file.size() >= sizeof(FileHeader)) {
    FileHeader& h = *reinterpret_cast<FileHeader*>(file.data());
    if (h.section_count <= (file.size() - sizeof(FileHeader)) / sizeof(SectionEntry)) {
      h.checksum = header_checksum(h, reinterpret_cast<const SectionEntry*>(file.data() + sizeof(FileHeader)),
                                   h.section_count);
    }
  }

  const int fd = memfd_create("snapshot", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (!file.empty() && write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) {
    close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  for (const SnapshotMode mode : {SnapshotMode::MAP, SnapshotMode::READ}) {
    Status error;
    std::unique_ptr<VectorStore> store = open_snapshot(path, false, mode, error);
    if (!store) {
      if (error.message().empty()) abort();  // a refusal always says why
      continue;
    }
    const float query[5] = {0.5f, -1, 0.25f, 2, 0};
    const std::vector<std::string> terms = {"cat", "the", "dog", "mat", "zzz"};
    (void)store->search_bm25(terms);
    if (store->get_dimension() == 5) {  // a query has the store's dimension (the binding checks it)
      (void)store->search(query, 3);
      (void)store->search_hybrid(query, terms, 0.5, 0.5, 2);
    }
    static const std::vector<Filter> filters = [] {
      std::vector<Filter> out;
      for (const char* path : {"k", "tags", "other"}) {
        for (const bool range : {false, true}) {
          FilterValue operand;
          operand.type = FilterValue::STRING;
          operand.text = "x";
          FilterValue where;
          where.type = FilterValue::OBJECT;
          if (range) {
            FilterValue test;
            test.type = FilterValue::OBJECT;
            test.members.emplace_back("gte", operand);
            where.members.emplace_back(path, test);
          } else {
            where.members.emplace_back(path, operand);
          }
          Filter filter;
          if (Filter::compile(where, filter).failed()) abort();
          out.push_back(std::move(filter));
        }
      }
      return out;
    }();
    const RankedSearch search(*store);
    for (const Filter& filter : filters) {
      const DocumentSet set = search.matching(filter);
      (void)search.keyword(terms, 2, &set);
    }
    for (uint64_t i = 0; i < store->size(); ++i) {
      const DocumentEntry& e = store->get_entry(i);
      volatile size_t sum = e.id.view().size() + e.text.view().size() + e.stored_metadata.view().size();
      (void)sum;
    }
  }
  close(fd);
  return 0;
}
