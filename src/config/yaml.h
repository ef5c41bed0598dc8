#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace beatforge {

// A YAML document that cannot be read (syntax, encoding, unsupported construct, too
// large an alias expansion). line/column are one-based; 0 when not known.
class YamlError : public std::runtime_error {
 public:
  explicit YamlError(const std::string& message, std::size_t line = 0, std::size_t column = 0)
      : std::runtime_error(message), line_(line), column_(column) {}
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

 private:
  std::size_t line_;
  std::size_t column_;
};

// One node of the loaded document, with what the round-trip editor needs to patch the
// original text: style, anchor and the byte range the node occupies.
struct YamlNode {
  enum class Kind { Scalar, Sequence, Mapping, Alias };
  enum class Style { Plain, SingleQuoted, DoubleQuoted, Literal, Folded, Block, Flow };

  Kind kind = Kind::Scalar;
  Style style = Style::Plain;
  std::string tag;
  std::string anchor;  // for an alias: the anchor it refers to
  std::string text;    // scalar text after unescaping
  std::size_t start = 0;  // byte offsets into the source text: [start, end)
  std::size_t end = 0;
  std::size_t line = 0;    // zero-based line and character column of `start`
  std::size_t column = 0;
  std::vector<YamlNode> children;  // sequence items; mapping: key, value, key, value...

  bool is_collection() const { return kind == Kind::Sequence || kind == Kind::Mapping; }
  bool is_null() const;  // a scalar that resolves to null (`~`, `null`, empty)
};

struct YamlTree {
  bool has_document = false;  // false for an empty stream (nothing but comments)
  YamlNode root;
};

// Limits that keep a crafted file from exhausting memory or the stack.
inline constexpr std::size_t YAML_MAX_DEPTH = 256;
inline constexpr std::size_t YAML_MAX_ALIAS_NODES = 100000;

// The one type resolver, shared by reading and editing, for untagged plain scalars:
// `~`/`null`/empty -> null; true/false/yes/no/on/off in any letter case -> boolean;
// [-+]digits -> integer, decimal even with leading zeros; 0x.. -> integer;
// decimal floats, .inf, .nan -> float; anything else -> string.
Json resolve_plain_scalar(std::string_view text);

// The value of a scalar node (style and explicit tag applied).
Json scalar_value(const YamlNode& node);

// The text of a mapping key as a JSON object key.
std::string yaml_key_text(const YamlNode& key);

// Loads the node tree. Throws YamlError for syntax errors, more than one document,
// unsupported tags, and nesting beyond YAML_MAX_DEPTH.
YamlTree parse_yaml_tree(std::string_view text);

// The document as data: mapping key order kept, aliases expanded (capped at
// YAML_MAX_ALIAS_NODES copied nodes), merge keys (`<<`) applied. Empty stream -> null.
// Throws YamlError for duplicate mapping keys, undefined aliases and complex keys.
Json yaml_to_json(const YamlTree& tree);

Json parse_yaml(std::string_view text);

// Reads and parses a file; a file that cannot be read throws YamlError naming the path.
Json load_yaml_file(const std::filesystem::path& path);

}  // namespace beatforge
