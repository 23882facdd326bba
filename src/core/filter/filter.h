#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "filter/metadata_columns.h"
#include "platform/mutex.h"
#include "platform/status.h"

// A value as the caller wrote a filter, before it is compiled: what the binding reads from a
// JavaScript object. UNSUPPORTED stands for a value no filter can hold (undefined, a function,
// a symbol, a BigInt); text then names it, and compiling refuses it.
struct FilterMember;
struct FilterValue {
  enum Type : uint8_t { NULL_VALUE, BOOLEAN, NUMBER, STRING, ARRAY, OBJECT, UNSUPPORTED };
  Type type = NULL_VALUE;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<FilterValue> items;                            // ARRAY
  std::vector<FilterMember> members;  // OBJECT, in the caller's order
};

// A key of an object value and its value. A struct of its own rather than a std::pair: clang
// with libstdc++ refuses a pair holding FilterValue inside FilterValue, where it is incomplete.
struct FilterMember {
  FilterMember() = default;
  FilterMember(std::string key, FilterValue value) : first(std::move(key)), second(std::move(value)) {}
  std::string first;
  FilterValue second;
};

// A set of entry indexes below size(), one bit each: the documents a filter keeps, which the
// scans skip by.
class DocumentSet {
 public:
  explicit DocumentSet(uint64_t size = 0, bool full = false);
  uint64_t size() const { return bits; }
  bool contains(uint64_t i) const {
    assert(i < bits);
    return (words[i >> 6] >> (i & 63)) & 1;
  }
  void insert(uint64_t i) {
    assert(i < bits);
    words[i >> 6] |= uint64_t{1} << (i & 63);
  }
  void erase(uint64_t i) { words[i >> 6] &= ~(uint64_t{1} << (i & 63)); }
  // Keeps only the members that other (of the same size) holds too.
  void intersect(const DocumentSet& other);
  // size grows to at least the current one; the members it adds are all in the set.
  void grow(uint64_t size);
  uint64_t count() const;
  // The members in increasing order.
  std::vector<uint32_t> members() const;
  // Word w holds members 64w to 64w + 63.
  uint64_t word(uint64_t w) const { return words[w]; }
  uint64_t word_count() const { return words.size(); }
  const uint64_t* data() const { return words.data(); }

 private:
  friend class Filter;
  uint64_t bits;
  std::vector<uint64_t> words;
};

// A compiled `where`: which documents to keep, by their metadata fields.
//
// Shape: an object whose members all hold (AND); a member is
//   field: scalar                 the field equals the scalar (eq)
//   field: { op: operand, ... }   every operator holds
//   or: [ where, ... ]            at least one holds (an empty list keeps nothing)
//   not: where                    it does not hold
// A field is a dotted name that reaches nested objects ("source.year"). Operators:
//   eq, ne        a string, number, boolean or null
//   in, nin       an array of those
//   gt, gte, lt, lte  a number or a string
//   exists        a boolean
// Matching: numbers compare as numbers, strings by their UTF-8 bytes, booleans and null by
// equality (null matches a field holding null; a missing field is `exists: false`). A field
// holding an array matches eq and in when any element does. ne is not-eq and nin is not-in, so
// both match a missing field. A range operator matches only a value of its operand's type: a
// number against numbers, a string against strings; any other value (an array included) is
// false, not an error.
class Filter {
 public:
  // Compiles where into out; on a refusal returns REFUSED with a message naming the field or
  // operator, and leaves out unusable. Every rule of the shape above is checked here and nowhere else.
  static Status compile(const FilterValue& where, Filter& out);

  // The fields the filter reads, each once, in order of first mention.
  const std::vector<std::string>& fields() const { return field_names; }

  // The documents [0, count) the filter keeps, given the columns of fields() in that order.
  // Runs on all cores for large stores.
  DocumentSet evaluate(const std::vector<std::shared_ptr<const FieldColumn>>& columns, uint64_t count) const;

  // The filter as bytes that equal those of another filter exactly when both keep the same
  // documents by the same tests in the same shape (the fields by name, every operand as written).
  std::string key() const;

  struct Operand {
    FilterValue::Type type;
    bool boolean;
    double number;
    std::string text;
  };
  enum Op : uint8_t { EQ, NE, IN, NIN, GT, GTE, LT, LTE, EXISTS };
  struct Node {
    enum Type : uint8_t { AND, OR, NOT, TEST } type;
    std::vector<Node> children;  // AND, OR, NOT (one child)
    uint32_t field = 0;          // TEST: index into fields()
    Op op = EQ;
    std::vector<Operand> operands;  // TEST: one, or the list of in / nin
    bool exists = true;
  };

 private:
  std::vector<std::string> field_names;
  Node root;
};

// The sets that the latest wheres of one store kept, for the queries that ask for the same
// again (a server's filters recur: a tenant, a category, a language), which then skip the
// evaluation over every document. A set is kept with the columns it was evaluated over and the
// document count; columns read again, or another count, make another entry, so a set never
// outlives what it was made from. At most KEPT sets (the least recently used goes first): at
// most KEPT * n / 8 bytes for n documents, 2 MB at a million.
//
// Threads: any number at once; the table is guarded by one short lock, and evaluation runs
// outside it (two threads asking for one new where at once may both evaluate it).
class FilterSets {
 public:
  // The documents [0, count) that where keeps, given the columns of where.fields() in order.
  DocumentSet matching(const Filter& where, const std::vector<std::shared_ptr<const FieldColumn>>& columns,
                       uint64_t count);
  // Bytes the kept sets hold, and how many of the calls so far found their set kept.
  uint64_t memory_usage() const;
  uint64_t hits() const;

  static constexpr size_t KEPT = 16;

 private:
  struct Kept {
    std::string key;  // Filter::key()
    std::vector<std::shared_ptr<const FieldColumn>> columns;
    std::shared_ptr<const DocumentSet> set;
    uint64_t used = 0;
  };
  mutable Mutex mutex;
  std::vector<Kept> kept GUARDED_BY(mutex);
  uint64_t clock GUARDED_BY(mutex) = 0;
  uint64_t found GUARDED_BY(mutex) = 0;
};

