/*
 * Turns a parsed where object into a tree of AND, OR, NOT and TEST nodes, and evaluates that tree
 * against field columns into a bit set with one bit per document. Filter::compile checks the whole
 * input through Compiler and numbers the field names. Filter::evaluate then expects its columns in
 * the order of those numbers, and resolves each test once against its column through a Matcher
 * before going over the documents. FilterSets::matching keeps recent results under the text made
 * by Filter::key, together with the columns and the count they were computed for.
 */
#include "filter/filter.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

#include "platform/thread_pool.h"

namespace {

// Stores at least this large are evaluated on the module's pool, TASK_WORDS words (64
// documents each) per task.
constexpr uint64_t PARALLEL_DOCUMENTS = 1 << 16;
constexpr uint64_t TASK_WORDS = 256;

std::string described(const FilterValue& v) {
  switch (v.type) {
    case FilterValue::NULL_VALUE: return "null";
    case FilterValue::BOOLEAN: return "a boolean";
    case FilterValue::NUMBER: return "a number";
    case FilterValue::STRING: return "a string";
    case FilterValue::ARRAY: return "an array";
    case FilterValue::OBJECT: return "an object";
    // The text goes into the message unchanged, so it has to read well after "got".
    case FilterValue::UNSUPPORTED: return v.text;
  }
  return "another value";
}

bool is_scalar(const FilterValue& v) {
  return v.type == FilterValue::NULL_VALUE || v.type == FilterValue::BOOLEAN || v.type == FilterValue::NUMBER ||
         v.type == FilterValue::STRING;
}

// All the value fields are copied whatever the type; Matcher and append_node look at type first
// and read only the field that belongs to it.
Filter::Operand operand_of(const FilterValue& v) { return {v.type, v.boolean, v.number, v.text}; }

struct OperatorName {
  const char* name;
  Filter::Op op;
};
constexpr OperatorName OPERATORS[] = {
    {"eq", Filter::EQ}, {"ne", Filter::NE},   {"in", Filter::IN},   {"nin", Filter::NIN},       {"gt", Filter::GT},
    {"gte", Filter::GTE}, {"lt", Filter::LT}, {"lte", Filter::LTE}, {"exists", Filter::EXISTS},
};

// Recursive descent over the where object: where calls field for a field name and any_of for "or",
// and any_of and "not" come back to where. Each method returns false at the first refusal and its
// callers pass that straight up, so error holds the message of the first problem met. The path in
// at grows on the way down, which gives messages such as "where.or[1].year.gte must be a number or
// a string".
class Compiler {
 public:
  explicit Compiler(std::vector<std::string>& fields) : fields(fields) {}

  // A where object at `at` ("where", "where.or[2]", ...) into out, an AND of its members.
  bool where(const FilterValue& v, const std::string& at, Filter::Node& out) {
    if (v.type != FilterValue::OBJECT) return refuse(at + " must be an object, got " + described(v));
    out.type = Filter::Node::AND;
    // The keys "or" and "not" are taken as connectives before field sees them, so a field with
    // exactly one of these names cannot be tested. An object without members leaves an AND without
    // children, which evaluates to every document.
    for (const auto& [key, value] : v.members) {
      Filter::Node child;
      if (key == "or") {
        if (!any_of(value, at + ".or", child)) return false;
      } else if (key == "not") {
        child.type = Filter::Node::NOT;
        child.children.emplace_back();
        // "not" takes a where object, not a list: its single child is the AND of that object's
        // members, so the negation covers them together.
        if (!where(value, at + ".not", child.children.back())) return false;
      } else if (!field(key, value, at, child)) {
        return false;
      }
      out.children.push_back(std::move(child));
    }
    return true;
  }

  std::string error;

 private:
  bool refuse(std::string message) {
    error = std::move(message);
    return false;
  }

  // An empty array is accepted and leaves an OR without children, which matches no document.
  bool any_of(const FilterValue& v, const std::string& at, Filter::Node& out) {
    if (v.type != FilterValue::ARRAY) return refuse(at + " must be an array of objects, got " + described(v));
    out.type = Filter::Node::OR;
    for (size_t i = 0; i < v.items.size(); ++i) {
      out.children.emplace_back();
      // The reference to the last child stays valid during the call, as the nested where adds only
      // to that child's own children.
      if (!where(v.items[i], at + "[" + std::to_string(i) + "]", out.children.back())) return false;
    }
    return true;
  }

  // A bare scalar is short for eq, while an object names operators that must all hold: {year:
  // {gte: 2000, lt: 2010}} becomes an AND of two TEST nodes sharing one field index.
  bool field(const std::string& name, const FilterValue& v, const std::string& at, Filter::Node& out) {
    // Refuses "", ".a", "a." and "a..b", the forms in which splitting at the dots would give an
    // empty part.
    if (name.empty() || name.front() == '.' || name.back() == '.' || name.find("..") != std::string::npos) {
      return refuse(at + ": \"" + name + "\" is not a field name (a dotted name has no empty part)");
    }
    const std::string here = at + "." + name;
    const uint32_t index = field_index(name);
    if (v.type != FilterValue::OBJECT) {
      if (!is_scalar(v)) {
        return refuse(here + " must be a string, number, boolean, null or an object of operators, got " +
                      described(v));
      }
      out = test(index, Filter::EQ);
      out.operands.push_back(operand_of(v));
      return true;
    }
    if (v.members.empty()) return refuse(here + " must name at least one operator");
    out.type = Filter::Node::AND;
    for (const auto& [key, operand] : v.members) {
      const std::string& operator_name = key;  // a structured binding, which clang 14 cannot capture
      const OperatorName* known = std::find_if(std::begin(OPERATORS), std::end(OPERATORS),
                                               [&](const OperatorName& o) { return operator_name == o.name; });
      if (known == std::end(OPERATORS)) {
        // An unknown operator is often a nested field written as an object, so {author: {name:
        // "x"}} gets a message that points to "author.name".
        return refuse(here + ": unknown operator \"" + key + "\" (a nested field is named \"" + name + "." + key +
                      "\")");
      }
      Filter::Node node = test(index, known->op);
      const std::string place = here + "." + key;
      switch (known->op) {
        case Filter::EQ:
        case Filter::NE:
          if (!is_scalar(operand)) {
            return refuse(place + " must be a string, number, boolean or null, got " + described(operand));
          }
          node.operands.push_back(operand_of(operand));
          break;
        case Filter::IN:
        case Filter::NIN:
          if (operand.type != FilterValue::ARRAY) return refuse(place + " must be an array, got " + described(operand));
          // An empty list passes and leaves no operands: "in" then matches no document and "nin"
          // matches all of them.
          for (size_t i = 0; i < operand.items.size(); ++i) {
            if (!is_scalar(operand.items[i])) {
              return refuse(place + "[" + std::to_string(i) + "] must be a string, number, boolean or null, got " +
                            described(operand.items[i]));
            }
            node.operands.push_back(operand_of(operand.items[i]));
          }
          break;
        case Filter::GT:
        case Filter::GTE:
        case Filter::LT:
        case Filter::LTE:
          // Only numbers and strings have an order here; the Matcher relies on a range test having
          // exactly one operand of one of these two types.
          if (operand.type != FilterValue::NUMBER && operand.type != FilterValue::STRING) {
            return refuse(place + " must be a number or a string, got " + described(operand));
          }
          node.operands.push_back(operand_of(operand));
          break;
        case Filter::EXISTS:
          if (operand.type != FilterValue::BOOLEAN) return refuse(place + " must be a boolean, got " + described(operand));
          node.exists = operand.boolean;
          break;
      }
      out.children.push_back(std::move(node));
    }
    return true;
  }

  static Filter::Node test(uint32_t field, Filter::Op op) {
    Filter::Node node;
    node.type = Filter::Node::TEST;
    node.field = field;
    node.op = op;
    return node;
  }

  // Gives each distinct name one index, in order of first use, so a field tested several times
  // needs one column. The index is what TEST nodes store and what evaluate_node uses to pick from
  // columns.
  uint32_t field_index(const std::string& name) {
    auto it = std::find(fields.begin(), fields.end(), name);
    if (it != fields.end()) return static_cast<uint32_t>(it - fields.begin());
    fields.push_back(name);
    return static_cast<uint32_t>(fields.size() - 1);
  }

  std::vector<std::string>& fields;
};

// One test of a compiled filter against one column, its operands resolved against the column:
// which scalars satisfy the test's positive form (eq, in, or the range), per kind, with the
// column's strings judged once each rather than once per document.
class Matcher {
 public:
  // The op and exists members must be set before the body runs, since in_range reads op. The
  // vector string_ok has one entry per dictionary string, and all start as not matching.
  Matcher(const Filter::Node& node, const FieldColumn& column) : column(column), op(node.op), exists(node.exists) {
    const FieldColumn::Dictionary dictionary = column.dictionary();
    string_ok.assign(dictionary.size(), 0);
    if (op == Filter::EXISTS) return;
    const bool range = op == Filter::GT || op == Filter::GTE || op == Filter::LT || op == Filter::LTE;
    if (range) {
      const Filter::Operand& bound = node.operands[0];
      // A numeric bound leaves every string_ok entry at 0, and a string bound leaves
      // range_on_numbers false and numbers empty, so a range matches only values of its bound's
      // own type.
      if (bound.type == FilterValue::NUMBER) {
        number_bound = bound.number;
        range_on_numbers = true;
      } else {
        for (size_t s = 0; s < dictionary.size(); ++s) {
          string_ok[s] = in_range(dictionary[s].compare(bound.text));
        }
      }
      return;
    }
    for (const Filter::Operand& o : node.operands) {
      switch (o.type) {
        case FilterValue::NULL_VALUE: null_ok = true; break;
        // Picks the flag to set from the operand: eq true sets true_ok alone, while in [true,
        // false] sets both.
        case FilterValue::BOOLEAN: (o.boolean ? true_ok : false_ok) = true; break;
        case FilterValue::NUMBER: numbers.push_back(o.number); break;
        case FilterValue::STRING:
          for (size_t s = 0; s < dictionary.size(); ++s) {
            if (dictionary[s] == o.text) string_ok[s] = 1;
          }
          break;
        default: break;
      }
    }
  }

  // The negative operators are the exact complement of the positive ones, so ne and nin also match
  // documents that lack the field. For an array, eq asks whether some element matches and ne
  // whether none does: with ["a", "b"], eq "a" holds and ne "a" does not. Ranges never match an
  // array.
  bool matches(uint64_t doc) const {
    const ValueKind kind = column.kind(doc);
    switch (op) {
      case Filter::EXISTS: return (kind != ValueKind::MISSING) == exists;
      case Filter::EQ:
      case Filter::IN: return any(doc, kind);
      case Filter::NE:
      case Filter::NIN: return !any(doc, kind);
      default: return kind != ValueKind::ARRAY && scalar(kind, column.payload(doc));
    }
  }

 private:
  // Takes the result of a three-way comparison of a value with the bound, of which only the sign
  // counts.
  bool in_range(int order) const {
    switch (op) {
      case Filter::GT: return order > 0;
      case Filter::GTE: return order >= 0;
      case Filter::LT: return order < 0;
      case Filter::LTE: return order <= 0;
      default: return false;
    }
  }

  bool any(uint64_t doc, ValueKind kind) const {
    if (kind != ValueKind::ARRAY) return scalar(kind, column.payload(doc));
    const FieldColumn::Element* e = column.elements(doc);
    for (uint32_t i = 0, n = column.element_count(doc); i < n; ++i) {
      if (scalar(e[i].kind, e[i].payload)) return true;
    }
    return false;
  }

  // Judges one value, be it a document's own or an array element. The null and boolean flags stay
  // false for a range, and a missing value falls to the default, so neither satisfies one.
  bool scalar(ValueKind kind, uint64_t payload) const {
    switch (kind) {
      case ValueKind::NULL_VALUE: return null_ok;
      case ValueKind::FALSE_VALUE: return false_ok;
      case ValueKind::TRUE_VALUE: return true_ok;
      // A string's payload is its position in the column's dictionary, so the verdict worked out
      // in the constructor is looked up without comparing text.
      case ValueKind::STRING: return string_ok[payload] != 0;
      case ValueKind::NUMBER: {
        const double x = FieldColumn::as_number(payload);
        if (range_on_numbers) {
          switch (op) {
            case Filter::GT: return x > number_bound;
            case Filter::GTE: return x >= number_bound;
            case Filter::LT: return x < number_bound;
            case Filter::LTE: return x <= number_bound;
            default: return false;
          }
        }
        // Numbers are compared exactly as doubles, without tolerance; a NaN equals nothing and so
        // is never found.
        return std::find(numbers.begin(), numbers.end(), x) != numbers.end();
      }
      default: return false;
    }
  }

  // Held by reference, so the column must outlive the Matcher; evaluate_node keeps it alive
  // through the shared pointers in columns.
  const FieldColumn& column;
  Filter::Op op;
  bool exists;
  bool null_ok = false, false_ok = false, true_ok = false;
  bool range_on_numbers = false;
  double number_bound = 0;
  std::vector<double> numbers;
  std::vector<uint8_t> string_ok;
};

using Words = std::vector<uint64_t>;

// Bits past count in the last word stay clear, so counts and complements need no mask.
void clear_tail(Words& words, uint64_t count) {
  // For 70 documents the last word keeps its low 70 % 64 = 6 bits. A multiple of 64 has to be
  // skipped, because the mask would come out as 0 and wipe a full word.
  if (count % 64 != 0 && !words.empty()) words.back() &= (uint64_t{1} << (count % 64)) - 1;
}

// Returns one word per 64 documents, with bit i % 64 of word i / 64 standing for document i. Every
// branch returns its tail bits clear, which lets parents combine the words directly. All children
// are evaluated in full, even when an earlier one has already settled the result.
Words evaluate_node(const Filter::Node& node, const std::vector<std::shared_ptr<const FieldColumn>>& columns,
                    uint64_t count) {
  const uint64_t word_count = (count + 63) / 64;
  const bool parallel = count >= PARALLEL_DOCUMENTS;
  switch (node.type) {
    case Filter::Node::TEST: {
      Words words(word_count, 0);
      const Matcher matcher(node, *columns[node.field]);
      // Rounds up so that a last partial block gets its task: 65,536 documents make 1,024 words
      // and so 4 tasks.
      const size_t tasks = static_cast<size_t>((word_count + TASK_WORDS - 1) / TASK_WORDS);
      // Each task writes only its own range of words and the matcher is only read, so the tasks
      // need no lock.
      ThreadPool::shared().parallel_for(tasks, [&](size_t task, unsigned) {
        for (uint64_t w = task * TASK_WORDS; w < std::min(word_count, (task + 1) * TASK_WORDS); ++w) {
          // With 100 documents the second word covers 64 to 99, so its upper 28 bits stay 0.
          const uint64_t first = w * 64, last = std::min(count, first + 64);
          uint64_t bits = 0;
          for (uint64_t i = first; i < last; ++i) bits |= static_cast<uint64_t>(matcher.matches(i)) << (i - first);
          words[w] = bits;
        }
      }, parallel ? 0 : 1);
      return words;
    }
    case Filter::Node::NOT: {
      Words words = evaluate_node(node.children[0], columns, count);
      for (uint64_t& w : words) w = ~w;
      // The complement has just set the bits past count, which would otherwise be counted as
      // documents.
      clear_tail(words, count);
      return words;
    }
    case Filter::Node::AND: {
      // Starts from every document, so that an AND without children matches all; OR below starts
      // from none for the same reason.
      Words words(word_count, ~uint64_t{0});
      clear_tail(words, count);
      for (const Filter::Node& child : node.children) {
        const Words part = evaluate_node(child, columns, count);
        for (uint64_t w = 0; w < word_count; ++w) words[w] &= part[w];
      }
      return words;
    }
    case Filter::Node::OR: {
      Words words(word_count, 0);
      for (const Filter::Node& child : node.children) {
        const Words part = evaluate_node(child, columns, count);
        for (uint64_t w = 0; w < word_count; ++w) words[w] |= part[w];
      }
      return words;
    }
  }
  return Words(word_count, 0);
}

}  // namespace

DocumentSet::DocumentSet(uint64_t size, bool full) : bits(size), words((size + 63) / 64, full ? ~uint64_t{0} : 0) {
  clear_tail(words, size);
}

void DocumentSet::intersect(const DocumentSet& other) {
  // Words past the end of the other set are left as they are.
  for (size_t w = 0; w < words.size() && w < other.words.size(); ++w) words[w] &= other.words[w];
}

// Documents added by growing become members; a smaller or equal size changes nothing. From 70 to
// 130, the first loop inserts 70 to 127 to finish the second word, then the third word is filled
// whole and cut back to its 2 valid bits.
void DocumentSet::grow(uint64_t size) {
  if (size <= bits) return;
  const uint64_t old = bits;
  words.resize((size + 63) / 64, 0);
  bits = size;
  // Stops at the next word boundary, and does nothing when the old size was already on one.
  for (uint64_t i = old; i < size && (i & 63) != 0; ++i) insert(i);
  for (uint64_t w = (old + 63) / 64; w < words.size(); ++w) words[w] = ~uint64_t{0};
  clear_tail(words, size);
}

uint64_t DocumentSet::count() const {
  uint64_t n = 0;
  for (const uint64_t w : words) n += static_cast<uint64_t>(std::popcount(w));
  return n;
}

std::vector<uint32_t> DocumentSet::members() const {
  std::vector<uint32_t> out;
  out.reserve(count());
  for (size_t w = 0; w < words.size(); ++w) {
    // Clearing the lowest set bit each round visits only the members and yields them in ascending
    // order: bits 1 and 3 of word 1 give 65 and 67.
    for (uint64_t bits = words[w]; bits; bits &= bits - 1) {
      out.push_back(static_cast<uint32_t>(w * 64 + static_cast<uint64_t>(std::countr_zero(bits))));
    }
  }
  return out;
}

// The compiler writes into out.field_names while it fills out.root, so a refusal can leave both
// half built; out is reset then and the caller never gets a partial filter. The message survives
// the reset because the compiler owns it.
Status Filter::compile(const FilterValue& where, Filter& out) {
  out = Filter();
  Compiler compiler(out.field_names);
  if (!compiler.where(where, "where", out.root)) {
    out = Filter();
    return Status::refused(std::move(compiler.error));
  }
  return {};
}

DocumentSet Filter::evaluate(const std::vector<std::shared_ptr<const FieldColumn>>& columns, uint64_t count) const {
  DocumentSet set(count);
  // The words replace those of the empty set built for the same count, so size and word count
  // still agree.
  set.words = evaluate_node(root, columns, count);
  return set;
}

namespace {

void append_bytes(std::string& out, const void* bytes, size_t length) {
  out.append(static_cast<const char*>(bytes), length);
}

// The length in front keeps neighbouring texts apart: "ab" then "c" cannot give the same bytes as
// "a" then "bc".
void append_text(std::string& out, const std::string& text) {
  const uint64_t length = text.size();
  append_bytes(out, &length, sizeof length);
  out += text;
}

// Writes the node in a form that can be read only one way, with counts before children and
// operands, so different trees get different keys. Field names are written instead of indexes,
// which mean something only within one filter. Order counts: the same tests listed in another
// order give another key.
void append_node(std::string& out, const Filter::Node& node, const std::vector<std::string>& fields) {
  out += static_cast<char>(node.type);
  const uint64_t children = node.children.size();
  append_bytes(out, &children, sizeof children);
  for (const Filter::Node& child : node.children) append_node(out, child, fields);
  if (node.type != Filter::Node::TEST) return;
  append_text(out, fields[node.field]);
  out += static_cast<char>(node.op);
  out += static_cast<char>(node.exists);
  const uint64_t operands = node.operands.size();
  append_bytes(out, &operands, sizeof operands);
  for (const Filter::Operand& o : node.operands) {
    out += static_cast<char>(o.type);
    switch (o.type) {
      case FilterValue::BOOLEAN: out += static_cast<char>(o.boolean); break;
      case FilterValue::NUMBER: append_bytes(out, &o.number, sizeof o.number); break;
      case FilterValue::STRING: append_text(out, o.text); break;
      // A null operand is fully described by its type byte.
      default: break;
    }
  }
}

}  // namespace

std::string Filter::key() const {
  std::string out;
  append_node(out, root, field_names);
  return out;
}

// The evaluation runs outside the lock, so a slow filter does not hold up other callers; two
// threads may then compute the same set at once, and the second check keeps only one entry. The
// caller gets a copy, which later evictions cannot touch.
DocumentSet FilterSets::matching(const Filter& where, const std::vector<std::shared_ptr<const FieldColumn>>& columns,
                                 uint64_t count) {
  const std::string key = where.key();
  // Columns are compared by pointer, not by content. As an entry shares ownership of its columns,
  // their addresses cannot be reused by newer columns while the entry is kept.
  auto same = [&](const Kept& k) { return k.key == key && k.columns == columns && k.set->size() == count; };
  {
    MutexLock lock(mutex);
    for (Kept& k : kept) {
      if (!same(k)) continue;
      k.used = ++clock;
      ++found;
      return *k.set;
    }
  }
  auto set = std::make_shared<const DocumentSet>(where.evaluate(columns, count));
  MutexLock lock(mutex);
  if (std::none_of(kept.begin(), kept.end(), same)) {
    if (kept.size() < KEPT) {
      kept.push_back({key, columns, set, ++clock});
    } else {
      // When all places are taken, the entry with the smallest used value, the one least recently
      // stored or found, gives way.
      Kept& oldest = *std::min_element(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.used < b.used; });
      oldest = {key, columns, set, ++clock};
    }
  }
  return *set;
}

uint64_t FilterSets::memory_usage() const {
  MutexLock lock(mutex);
  uint64_t bytes = 0;
  // Counts the bit words and the key texts, not the columns an entry keeps alive.
  for (const Kept& k : kept) bytes += k.set->word_count() * sizeof(uint64_t) + k.key.size();
  return bytes;
}

uint64_t FilterSets::hits() const {
  MutexLock lock(mutex);
  return found;
}
