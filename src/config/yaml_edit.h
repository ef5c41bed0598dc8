#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "config/yaml.h"
#include "core/json.h"

namespace beatforge {

// An edit that the round-trip editor refuses (duplicate or aliased target, merge key,
// not a block map, result that would not read back as intended). Nothing is written.
class YamlEditError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A YAML document edited by byte-range patches on its original text, so comments, blank
// lines, quotes, key order, anchors and line endings of everything not touched stay
// byte-identical. Every edit is parsed again and must read back as the intended data,
// otherwise it throws and the document is unchanged.
class YamlDocument {
 public:
  // Throws YamlError when the text does not parse.
  explicit YamlDocument(std::string text);

  const std::string& text() const { return text_; }
  // The document as data; an empty document is an empty map.
  const Json& data() const { return data_; }
  // The node at a path of mapping keys, or nullptr.
  const YamlNode* find(const std::vector<std::string>& path) const;

  // Sets the value at a path of mapping keys. Missing or null maps on the way are
  // created; an existing key keeps its place, a new key goes after the map's last entry
  // (at the end of the file for the top level). Non-empty maps and lists are written in
  // block style (mapping +2, dash +2, item content +4).
  void set(const std::vector<std::string>& path, const Json& value);

  // Removes a top-level key with its value. Nothing happens when it is absent.
  void erase_top_level(const std::string& key);

 private:
  struct Patch {
    std::size_t begin;
    std::size_t end;
    std::string text;
  };

  void commit(std::vector<Patch> patches, Json expected);
  void plan_set(const YamlNode* map, const std::vector<std::string>& path, std::size_t index, const Json& value,
                std::vector<Patch>& patches) const;
  void plan_replace(const YamlNode& key, const YamlNode& old, const Json& value, std::vector<Patch>& patches) const;
  void plan_insert(const YamlNode* map, const std::string& key, const Json& value, std::vector<Patch>& patches) const;

  std::string render_inline(const Json& value, const YamlNode* old) const;
  std::string render_entry(const std::string& key, const Json& value, std::size_t column, const YamlNode* old) const;
  std::string render_block(const Json& value, std::size_t key_column, const YamlNode* old) const;
  std::size_t line_start(std::size_t pos) const;
  std::size_t after_line(std::size_t pos) const;
  std::size_t after_colon(const YamlNode& key) const;

  std::string text_;
  YamlTree tree_;
  Json data_;
  std::string eol_;
};

// A text rendered as a YAML scalar: plain when it reads back as that same text under
// YAML 1.1 and 1.2 and in flow context, else quoted. Throws YamlEditError on text that is
// not valid UTF-8.
std::string render_yaml_string(const std::string& text);

}  // namespace beatforge
