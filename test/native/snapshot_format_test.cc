/*
 * Builds a complete snapshot of one document in memory and checks that the validator accepts it
 * and refuses damaged copies with the exact reason. tiny_file lays out the header, the section
 * table and the aligned sections, then seals them with checksums. A damage case alters a fresh
 * copy through the accessors of TinyFile. Where an earlier checksum would hide the check it aims
 * at, it recomputes that checksum, the section's before the header's. validate then returns the
 * validator's message for comparison.
 */
#include "snapshot/snapshot_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace snapshot;

namespace {

// A file of one dimension-2 document "a" with the text "x" (term x, id 0) and one posting,
// laid out as a writer of the format lays it out.
struct TinyFile {
  // Holds the header, the section table and then the sections. The accessors return references
  // into this storage, so one taken before a resize must not be used after it.
  std::vector<std::byte> bytes;

  FileHeader& header() { return *reinterpret_cast<FileHeader*>(bytes.data()); }
  SectionEntry& section(uint32_t kind) {
    // Kinds count from 1, so the entry of a kind sits at index kind - 1. The lookup goes by
    // position and not by the entry's kind field, so it still finds an entry whose kind a case has
    // overwritten.
    return reinterpret_cast<SectionEntry*>(bytes.data() + sizeof(FileHeader))[kind - 1];
  }
  // The header checksum covers the section table too, so a change to an entry needs this call as
  // much as a change to a header field.
  void reseal() { header().checksum = header_checksum(header(), &section(1), header().section_count); }
  void reseal_section(uint32_t kind) {
    // The order matters: the section's checksum is stored in its table entry, which the header
    // checksum covers, so the header has to be sealed last. The entry's offset and length must
    // still be valid at this point.
    SectionEntry& e = section(kind);
    e.checksum = checksum(bytes.data() + e.offset, e.length);
    reseal();
  }
  std::string validate(bool verify = true) {
    SnapshotLayout layout;
    const Status status = validate_snapshot(bytes.data(), bytes.size(), verify, 1'000'000, layout);
    // A refusal must carry the DAMAGED code as well as its message, whatever the kind of damage.
    EXPECT_TRUE(status.ok() || status.code() == Status::Code::DAMAGED);
    return status.message();
  }
};

// Copies the items as they lie in memory, so T must be trivially copyable. The empty case skips
// memcpy, which must not be given the null pointer an empty vector may return.
template <class T>
std::vector<std::byte> raw(const std::vector<T>& items) {
  std::vector<std::byte> out(items.size() * sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), items.data(), out.size());
  return out;
}

TinyFile tiny_file() {
  // Slot 0 stays unused because kinds start at 1. A section that is not assigned below stays empty
  // but still gets a table entry.
  std::vector<std::vector<std::byte>> sections(SECTION_KINDS + 1);
  std::vector<float> embedding(16, 0.0f);  // one 64-byte row
  // 0.6 and 0.8 make a vector of length one, as 0.36 + 0.64 = 1. The other 14 floats pad the row
  // to 64 bytes.
  embedding[0] = 0.6f;
  embedding[1] = 0.8f;
  sections[EMBEDDINGS] = raw(embedding);
  sections[DOCUMENTS] = raw(std::vector<DocumentRecord>{{0, 1, 0, 1, 1, 2, 1}});
  // The explicit length keeps the NULs inside: "a", "x" and "{}" with a NUL after each make 7
  // bytes. Without it the string would end after "a".
  const std::string strings("a\0x\0{}\0", 7);
  sections[STRINGS] = raw(std::vector<char>(strings.begin(), strings.end()));
  sections[TERM_COUNTS] = raw(std::vector<TermCountRecord>{{0, 1}});
  sections[TERMS] = raw(std::vector<TermRecord>{{0, 0, 1, 1, 0, 0}});
  sections[TERM_BYTES] = raw(std::vector<char>{'x'});
  sections[POSTINGS] = raw(std::vector<uint32_t>{0});
  sections[TERM_BOUNDS] = raw(std::vector<double>{1.5});  // no filter columns
  sections[POSTING_COUNTS] = raw(std::vector<uint8_t>{1});
  // Indexed by kind, like the sections. An item is not always a byte: the embeddings are one item
  // of 64 bytes, while the strings count 7 items for 7 bytes.
  const uint64_t items[SECTION_KINDS + 1] = {0, 1, 1, 7, 1, 1, 1, 1, 0, 1, 1};

  TinyFile f;
  // The first section starts at the aligned end of the header and the table, and the loop rounds
  // up again after each section. The final offset is therefore the file size, padding included.
  uint64_t offset = align_up(sizeof(FileHeader) + SECTION_KINDS * sizeof(SectionEntry));
  std::vector<SectionEntry> table;
  for (uint32_t kind = 1; kind <= SECTION_KINDS; ++kind) {
    SectionEntry e{};
    e.kind = kind;
    std::strncpy(e.name, section_name(kind), sizeof e.name);
    e.offset = offset;
    e.length = sections[kind].size();
    e.item_count = items[kind];
    // Covers the section's own bytes and not the padding after them.
    e.checksum = checksum(sections[kind].data(), sections[kind].size());
    table.push_back(e);
    offset = align_up(offset + e.length);
  }
  // Zero fill, so the gaps between the sections have a defined content.
  f.bytes.assign(offset, std::byte{0});
  FileHeader h{};
  std::memcpy(h.magic, MAGIC, sizeof MAGIC);
  h.major_version = MAJOR_VERSION;
  h.minor_version = MINOR_VERSION;
  h.endian_mark = ENDIAN_MARK;
  h.file_size = offset;
  h.dimension = 2;
  h.document_count = 1;
  h.term_count = 1;
  h.total_doc_length = 1;
  h.bm25_k1 = 1.2;
  h.bm25_b = 0.75;
  h.bm25_delta = 1.0;
  std::strncpy(h.analyzer, "simple", sizeof h.analyzer);
  h.text_field = 1;
  h.section_count = SECTION_KINDS;
  h.header_size = sizeof(FileHeader);
  h.section_entry_size = sizeof(SectionEntry);
  std::memcpy(f.bytes.data(), &h, sizeof h);
  std::memcpy(f.bytes.data() + sizeof h, table.data(), table.size() * sizeof(SectionEntry));
  for (uint32_t kind = 1; kind <= SECTION_KINDS; ++kind) {
    if (!sections[kind].empty()) {
      std::memcpy(f.bytes.data() + table[kind - 1].offset, sections[kind].data(), sections[kind].size());
    }
  }
  // Has to come last, since it reads the header and the table back from the bytes just copied.
  f.reseal();
  return f;
}

}  // namespace

TEST(SnapshotFormat, ChecksumIsXxh3OfTheBytesAndStreamsAlike) {
  // XXH3-64 of the empty input with seed 0, as published with the algorithm.
  EXPECT_EQ(checksum("", 0), 0x2D06800538D394C2ull);
  const std::string text(1000, 'q');
  // The digest must not depend on how the input is divided, so that a file written in pieces and
  // one checked in a single call agree.
  Checksum sum;
  sum.update(text.data(), 10);
  sum.update(text.data() + 10, 990);
  EXPECT_EQ(sum.digest(), checksum(text.data(), text.size()));
}

TEST(SnapshotFormat, AWellFormedFileIsAcceptedWithItsSections) {
  TinyFile f = tiny_file();
  SnapshotLayout layout;
  ASSERT_TRUE(validate_snapshot(f.bytes.data(), f.bytes.size(), true, 1'000'000, layout).ok());
  EXPECT_EQ(layout.header->document_count, 1u);
  EXPECT_EQ(layout.items<float>(EMBEDDINGS)[1], 0.8f);
  EXPECT_EQ(layout.items<uint32_t>(POSTINGS)[0], 0u);
  // The empty filter columns have a table entry as well, so there is a section to look at for each
  // kind.
  for (uint32_t kind = 1; kind <= SECTION_KINDS; ++kind) EXPECT_EQ(layout.sections[kind]->offset % 64, 0u);
}

// Each damage with the reason the reader gives; damage that the header checksum would catch
// first is resealed, so that each check is reached on its own.
TEST(SnapshotFormat, DamagedFilesAreRefusedWithTheirReason) {
  struct Case {
    const char* name;
    std::function<void(TinyFile&)> damage;
    // The whole message, compared exactly; an empty one means that the file must be accepted.
    std::string reason;
    // When false, the contents of the sections are not compared with their checksums, but their
    // structure and values are still checked.
    bool verify = true;
  };
  // Cases without a reseal also fix the order of the checks: a bad magic, a swapped endian mark
  // and a newer major version are reported although the header checksum no longer fits, while a
  // changed dimension is reported as that mismatch.
  const std::vector<Case> cases = {
      {"bad magic", [](TinyFile& f) { f.bytes[0] = std::byte{'W'}; }, "not a vecfuse snapshot (bad magic)"},
      {"shorter than the magic", [](TinyFile& f) { f.bytes.resize(5); }, "not a vecfuse snapshot (bad magic)"},
      {"shorter than the header", [](TinyFile& f) { f.bytes.resize(100); },
       "file is truncated (100 bytes, the header alone is 128)"},
      {"big-endian", [](TinyFile& f) { f.header().endian_mark = ENDIAN_MARK_SWAPPED; },
       "written on a big-endian machine"},
      {"newer major", [](TinyFile& f) { f.header().major_version = 2; },
       "format version 2." + std::to_string(MINOR_VERSION) + " is newer than this reader (1.x)"},
      {"newer minor is read", [](TinyFile& f) { f.header().minor_version = 7; f.reseal(); }, ""},
      {"truncated at a section boundary",
       [](TinyFile& f) { f.bytes.resize(f.section(POSTINGS).offset); },
       "file is truncated (" + std::to_string(tiny_file().section(POSTINGS).offset) + " bytes, header says " +
           std::to_string(tiny_file().bytes.size()) + ")"},
      {"section past the end", [](TinyFile& f) { f.section(STRINGS).offset = 1 << 20; f.reseal(); },
       "section strings runs past the end of the file"},
      {"length past the end", [](TinyFile& f) { f.section(POSTINGS).length = ~uint64_t{0}; f.reseal(); },
       "section postings runs past the end of the file"},
      {"misaligned", [](TinyFile& f) { f.section(TERMS).offset += 8; f.reseal(); },
       "section terms is not 64-byte aligned"},
      {"header byte flipped", [](TinyFile& f) { f.header().dimension = 3; }, "checksum mismatch in header"},
      {"missing section", [](TinyFile& f) { f.section(TERM_BYTES).kind = 99; f.reseal(); },
       "section term_bytes is missing"},
      {"term bounds of no term", [](TinyFile& f) { f.section(TERM_BOUNDS).length = 0; f.reseal(); },
       "section term_bounds has 0 bytes, which does not fit 1 items of 8"},
      {"posting counts for a posting too many", [](TinyFile& f) { f.section(POSTING_COUNTS).length = 2; f.reseal(); },
       "section posting_counts has 2 bytes, which does not fit 1 items of 1"},
      {"filter columns, term bounds and posting counts absent, as in 1.0",
       [](TinyFile& f) {
         // A kind the reader does not look for makes a section count as absent. These three may be
         // absent, unlike term_bytes in the case above, whose loss is refused.
         f.section(FILTER_COLUMNS).kind = 97;
         f.section(TERM_BOUNDS).kind = 98;
         f.section(POSTING_COUNTS).kind = 99;
         f.reseal();
       },
       ""},
      {"flipped embedding byte", [](TinyFile& f) { f.bytes[f.section(EMBEDDINGS).offset + 1] ^= std::byte{1}; },
       "checksum mismatch in section embeddings"},
      {"flipped embedding byte, no verify",
       [](TinyFile& f) { f.bytes[f.section(EMBEDDINGS).offset + 1] ^= std::byte{1}; }, "", false},
      {"flipped posting byte", [](TinyFile& f) { f.bytes[f.section(POSTINGS).offset] ^= std::byte{4}; },
       "checksum mismatch in section postings"},
      {"posting past the documents, no verify",
       [](TinyFile& f) { f.bytes[f.section(POSTINGS).offset] = std::byte{1}; },
       "section postings names a document past the document count", false},
      {"document strings past the section",
       [](TinyFile& f) {
         // The strings section has 7 bytes, so a text of 100 runs past it. Resealing the section
         // lets the reader get as far as the record; otherwise the section's checksum mismatch
         // would be the reason given.
         reinterpret_cast<DocumentRecord*>(f.bytes.data() + f.section(DOCUMENTS).offset)->text_length = 100;
         f.reseal_section(DOCUMENTS);
       },
       "document 0 has strings past the end of section strings"},
      {"term postings past the section",
       [](TinyFile& f) {
         // The file holds a single posting, so a count of 2 reaches one past the end.
         reinterpret_cast<TermRecord*>(f.bytes.data() + f.section(TERMS).offset)->postings_count = 2;
         f.reseal_section(TERMS);
       },
       "term 0 has postings past the end of section postings"},
      {"too many documents for the sections",
       [](TinyFile& f) { f.header().document_count = 2; f.reseal(); },
       "section embeddings has 64 bytes, which does not fit 2 items of 64"},
      {"BM25 k1 NaN", [](TinyFile& f) { f.header().bm25_k1 = std::nan(""); f.reseal(); },
       "BM25 parameters are not finite numbers (k1 nan, b 0.750000, delta 1.000000)"},
      {"BM25 delta infinite, no verify",
       [](TinyFile& f) { f.header().bm25_delta = -INFINITY; f.reseal(); },
       "BM25 parameters are not finite numbers (k1 1.200000, b 0.750000, delta -inf)", false},
      {"a negative term count",
       [](TinyFile& f) {
         reinterpret_cast<TermCountRecord*>(f.bytes.data() + f.section(TERM_COUNTS).offset)->count = -1;
         f.reseal_section(TERM_COUNTS);
       },
       "section term_counts holds a count of -1, below 1"},
      {"a term count of 0, no verify",
       [](TinyFile& f) {
         // Needs no reseal: the case runs without verification, and neither the header nor the
         // table has changed.
         reinterpret_cast<TermCountRecord*>(f.bytes.data() + f.section(TERM_COUNTS).offset)->count = 0;
       },
       "section term_counts holds a count of 0, below 1", false},
  };
  for (const Case& c : cases) {
    // A new file for each case, so that no damage carries over into the next one.
    TinyFile f = tiny_file();
    c.damage(f);
    EXPECT_EQ(f.validate(c.verify), c.reason) << c.name;
  }
}
