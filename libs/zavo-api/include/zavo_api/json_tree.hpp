// A strict JSON reader for server replies.
//
// nlohmann-json's own parse keeps the last of two members with the same key;
// the server records must notice a repeated key instead. `parse` therefore
// reads through nlohmann's SAX interface into this small tree, which keeps
// every member in document order, repeats included, and keeps integers apart
// from numbers with a fraction or exponent. The record readers
// (zavo_api/records.hpp) walk the tree.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "zavo_core/result.hpp"

namespace zavo_api::json {

struct Member;

struct Node {
  enum class Kind : std::uint8_t {
    Null,
    Boolean,
    Integer,   // fits std::int64_t
    Unsigned,  // above INT64_MAX, fits std::uint64_t
    Float,     // a fraction or an exponent, or beyond 64 bits
    String,
    Array,
    Object,
  };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  // The decoded text of a string; the number as written for a float.
  std::string text;
  std::vector<Node> items;
  // Every member in document order; a repeated key appears twice. (A named
  // struct rather than std::pair: a pair of an incomplete Node is not
  // allowed, and some standard libraries check.)
  std::vector<Member> members;

  // The value as an nlohmann tree (for members kept as plain JSON). A
  // repeated key keeps its last value there.
  [[nodiscard]] nlohmann::json to_json() const;
};

struct Member {
  std::string key;
  Node value;
};

// Deepest nesting of arrays and objects a reply may have.
inline constexpr std::size_t kMaxDepth = 512;

// Most values (of any kind, containers included) a reply may hold: the tree
// is many times larger than the text, so its size is bounded on its own.
inline constexpr std::size_t kMaxValues = std::size_t{1} << 21;

// Reads exactly one JSON value; only blanks (space, tab, line feed, carriage
// return) may surround it: a byte-order mark or a NUL byte fails. Fails with Error::Json carrying
// the reader's text.
[[nodiscard]] zavo_core::Result<Node> parse(std::string_view text);

// The text of each element of the array that is the member `key` of the
// top-level object of `text`, exactly as written there (blanks around an
// element left off): for passing values on whose number text or key order
// must not change. `text` must be one JSON value that `parse` accepts; the
// first member named `key` counts (its name compared once decoded). Nothing
// when the value is no object, has no such member, or it is no array.
[[nodiscard]] std::vector<std::string> member_element_texts(std::string_view text,
                                                            std::string_view key);

// Short name of a node's kind for error texts ("string", "null", ...).
[[nodiscard]] std::string_view kind_name(Node::Kind kind);

}  // namespace zavo_api::json
