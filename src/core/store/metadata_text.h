#pragma once

#include <string>
#include <string_view>

// Appends to out the JSON text of a metadata object without its "embedding" members: the other
// members as they stand (their keys as written, their values' text without the whitespace
// around it), in their order, joined with commas and no other space. Any text that is not an
// object is appended as it is. Any thread.
//
// Stored metadata texts are valid JSON (the store took them from a parse), and a hit's
// metadata is cut from them on every query, so a quick scan of the text's structure does it:
// a value is skipped by its brackets and quotes alone, the embedding's kilobytes of numbers
// sixteen bytes a step. Where the scan meets anything it does not expect, the parser-based
// form below answers instead.
void append_metadata_without_embedding(std::string_view json, std::string& out);

// The quick scan alone: false, with out as it was, for a text it does not read as an object.
bool scan_metadata_without_embedding(std::string_view json, std::string& out);

// Where the value of the object's first member whose key is written key (as its bytes stand
// between the quotes, escapes unread) lies in json: [begin, end). False when json does not read
// as an object to its end or has no such member.
bool find_member_value(std::string_view json, std::string_view key, size_t& begin, size_t& end);

// The same through a JSON parser's structural index (simdjson).
void append_metadata_without_embedding_parsed(std::string_view json, std::string& out);

// Whether json is one whole JSON text, every value of it checked (simdjson's full parse). A
// store's metadata texts are taken from parses that pass over what they do not read (the loaders
// skip a metadata object's other members unread, and a snapshot's bytes are read as they lie), so
// a text that reaches JSON output is checked first. std::bad_alloc when the thread's parser
// cannot be had. Any thread.
bool is_json_text(std::string_view json);
