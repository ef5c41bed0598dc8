/*
 * Changes single values in YAML text while leaving the text around them, comments included, as it
 * was. set() applies a change twice: to the JSON data, and through plan_set as byte-range patches
 * worked out from the node offsets. commit() splices the patches into a copy, parses that again
 * and adopts it if it equals the intended data. New text is rendered in block style and reuses the
 * old quoting where a string is unchanged. A successful edit replaces the tree, so nodes obtained
 * from find() before it go stale.
 */
#include "config/yaml_edit.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace beatforge {
namespace {

using Kind = YamlNode::Kind;
using Style = YamlNode::Style;

bool is_merge_key(const YamlNode& key) {
  return key.kind == Kind::Scalar && key.style == Style::Plain && key.tag.empty() && key.text == "<<";
}

bool is_inline_value(const Json& value) { return !value.is_structured() || value.empty(); }

bool is_block(const YamlNode& node) {
  return (node.is_collection() && node.style == Style::Block) || node.style == Style::Literal ||
         node.style == Style::Folded;
}

// Compares resolved key text, so "7" finds a key written 007, in line with the JSON names. A null
// or non-mapping node gives null, which lets the renderers pass on an old node that may not exist.
const YamlNode* map_value(const YamlNode* map, const std::string& key) {
  if (!map || map->kind != Kind::Mapping) return nullptr;
  for (std::size_t i = 0; i + 1 < map->children.size(); i += 2) {
    if (map->children[i].kind == Kind::Scalar && yaml_key_text(map->children[i]) == key) return &map->children[i + 1];
  }
  return nullptr;
}

const YamlNode* seq_item(const YamlNode* seq, std::size_t index) {
  if (!seq || seq->kind != Kind::Sequence || index >= seq->children.size()) return nullptr;
  return &seq->children[index];
}

bool has_merge_key(const YamlNode& map) {
  for (std::size_t i = 0; i < map.children.size(); i += 2) {
    if (is_merge_key(map.children[i])) return true;
  }
  return false;
}

// Without a dot, "3" would read back as an integer, so it becomes "3.0". An exponent form such as
// "1e+20" becomes "1.0e+20", since YAML 1.1 floats need the dot.
std::string format_float(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string s = fmt::format("{}", d);
  const auto e = s.find_first_of("eE");
  if (s.find('.') == std::string::npos) {
    if (e == std::string::npos) {
      s += ".0";
    } else {
      s.insert(e, ".0");
    }
  }
  return s;
}

// Decodes one UTF-8 code point at s[i]; -1 when malformed.
long decode_utf8(const std::string& s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return -1;
  long cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (c & 0x3F);
  }
  // The smallest code point per length rules out overlong forms: C0 80 decodes to 0, below 0x80.
  // Surrogates are refused as well. i moves on success alone.
  const long min[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += len;
  return cp;
}

// Characters YAML does not allow unescaped in a document.
bool needs_escape(long cp) {
  return (cp < 0x20) || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF;
}

// Would some YAML reader (1.1 or 1.2) take this for a number, a time or a date?
bool looks_numeric(const std::string& s) {
  std::string_view b = s;
  if (b[0] == '-' || b[0] == '+') b.remove_prefix(1);
  if (b.empty()) return false;
  auto only = [](std::string_view v, const char* set) {
    return !v.empty() && v.find_first_not_of(set) == std::string_view::npos;
  };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (b.size() > 2 && b[0] == '0' && std::string_view("xXoObB").find(b[1]) != std::string_view::npos) return true;
  if (!(digit(b[0]) || (b[0] == '.' && b.size() > 1 && digit(b[1])))) return false;
  if (b.size() >= 5 && only(b.substr(0, 4), "0123456789") && b[4] == '-') return true;  // a date
  if (only(b, "0123456789_")) return true;                                               // an integer
  const auto dots = std::count(b.begin(), b.end(), '.');
  // YAML 1.1 reads 1:20 as a base-60 number, 80, so such text gets quotes.
  if (only(b, "0123456789_:.") && b.find(':') != std::string_view::npos && dots <= 1) return true;  // 1:20
  // What remains can be a float: at most one dot before the exponent, then digits. "1.5e3" counts
  // as numeric, "1.2.3" and "12e" do not.
  const auto e = b.find_first_of("eE");
  const std::string_view mantissa = b.substr(0, e);
  if (std::count(mantissa.begin(), mantissa.end(), '.') > 1 || !only(mantissa, "0123456789_.")) return false;
  if (e == std::string_view::npos) return true;
  std::string_view exponent = b.substr(e + 1);
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.remove_prefix(1);
  return only(exponent, "0123456789");
}

}  // namespace

// Picks the lightest form that reads back as the same string: plain, then single quotes, then
// double quotes when a character needs an escape. The first pass also validates the UTF-8, so the
// second can use decode_utf8 without checking for -1.
std::string render_yaml_string(const std::string& text) {
  bool escape = false;
  for (std::size_t i = 0; i < text.size();) {
    const long cp = decode_utf8(text, i);
    if (cp < 0) throw YamlEditError("text is not valid UTF-8");
    if (needs_escape(cp) && cp != '\t') escape = true;
    if (cp == '\t') escape = true;
  }
  if (escape) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t at = i;
      const long cp = decode_utf8(text, i);
      switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
          if (needs_escape(cp)) {
            // The highest code point that needs_escape accepts is 0xFFFF, so four digits are
            // enough.
            out += cp <= 0xFF ? fmt::format("\\x{:02X}", cp) : fmt::format("\\u{:04X}", cp);
          } else {
            out.append(text, at, i - at);
          }
      }
    }
    return out + "\"";
  }
  const std::string indicators = "-?:,[]{}#&*!|>'\"%@`";
  const std::string lower = [&] {
    std::string l = text;
    std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
    return l;
  }();
  // Quotes text that would change its type ("12", "true") or that YAML would split or cut at ": ",
  // " #" or a flow character. "y", "n" and "=" matter to YAML 1.1 readers, and outer spaces would
  // be dropped. The empty test has to come first, since looks_numeric, text[0] and back() need a
  // character.
  const bool quote = text.empty() || !resolve_plain_scalar(text).is_string() || looks_numeric(text) ||
                     lower == "y" || lower == "n" || text == "=" || text == "<<" ||
                     indicators.find(text[0]) != std::string::npos || text.find(": ") != std::string::npos ||
                     text.find(" #") != std::string::npos || text.back() == ':' ||
                     text.find_first_of(",[]{}") != std::string::npos || text.front() == ' ' || text.back() == ' ';
  if (!quote) return text;
  std::string out = "'";
  for (char c : text) {
    out += c;
    // A single quote is doubled inside single quotes: 'tis becomes '''tis'.
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// tree_ is parsed from text_, not from the moved-from parameter, so text_ has to be initialised
// first. A document without content counts as an empty map, which lets set() add the first key.
YamlDocument::YamlDocument(std::string text) : text_(std::move(text)), tree_(parse_yaml_tree(text_)) {
  data_ = yaml_to_json(tree_);
  if (data_.is_null()) data_ = Json::object();
  const auto nl = text_.find('\n');
  eol_ = (nl != std::string::npos && nl > 0 && text_[nl - 1] == '\r') ? "\r\n" : "\n";
}

// An empty path gives the root node. Names are matched in the text's own maps, so a path that
// leads through an alias or to a merged key gives null.
const YamlNode* YamlDocument::find(const std::vector<std::string>& path) const {
  if (!tree_.has_document) return nullptr;
  const YamlNode* node = &tree_.root;
  for (const std::string& key : path) {
    node = map_value(node, key);
    if (!node) return nullptr;
  }
  return node;
}

std::size_t YamlDocument::line_start(std::size_t pos) const {
  // Searching from pos - 1 leaves a line break at pos itself to the current line: in "a\nb",
  // position 1 gives 0 and position 2 gives 2.
  const auto nl = pos == 0 ? std::string::npos : text_.rfind('\n', pos - 1);
  return nl == std::string::npos ? 0 : nl + 1;
}

std::size_t YamlDocument::after_line(std::size_t pos) const {
  // A position already at a line start stays put. Block scalars end there, and moving on would
  // swallow the following line.
  if (pos > 0 && pos <= text_.size() && text_[pos - 1] == '\n') return pos;
  const auto nl = text_.find('\n', pos);
  return nl == std::string::npos ? text_.size() : nl + 1;
}

std::size_t YamlDocument::after_colon(const YamlNode& key) const {
  const auto colon = text_.find(':', key.end);
  return colon == std::string::npos ? key.end : colon + 1;
}

// Meant for values that pass is_inline_value: an array or object is written as empty without a
// look at its contents.
std::string YamlDocument::render_inline(const Json& value, const YamlNode* old) const {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_float()) return format_float(value.get<double>());
  if (value.is_number()) return value.dump();
  if (value.is_array()) return "[]";
  if (value.is_object()) return "{}";
  const std::string& s = value.get_ref<const std::string&>();
  // The same text as before at this place keeps its quoting.
  if (old && old->kind == Kind::Scalar && old->tag.empty() &&
      (old->style == Style::Plain || old->style == Style::SingleQuoted || old->style == Style::DoubleQuoted) &&
      old->text == s && scalar_value(*old).is_string()) {
    const std::string_view source = std::string_view(text_).substr(old->start, old->end - old->start);
    // A quoted string that runs over several lines is rendered anew, because its continuation
    // lines carry the old indentation.
    if (source.find('\n') == std::string_view::npos) return std::string(source);
  }
  return render_yaml_string(s);
}

std::string YamlDocument::render_entry(const std::string& key, const Json& value, std::size_t column,
                                       const YamlNode* old) const {
  const bool digits = !key.empty() && key.find_first_not_of("0123456789") == std::string::npos;
  std::string out = digits ? key : render_yaml_string(key);
  out += ':';
  if (is_inline_value(value)) return out + ' ' + render_inline(value, old) + eol_;
  return out + eol_ + render_block(value, column, old);
}

// Children stand two columns right of the key: a list under a key at column 0 gives lines such as
// "  - 1". The old node is followed in parallel, by key for maps and by index for lists, so
// unchanged strings find their former quoting.
std::string YamlDocument::render_block(const Json& value, std::size_t key_column, const YamlNode* old) const {
  const std::string pad(key_column + 2, ' ');
  std::string out;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      out += pad + render_entry(it.key(), it.value(), key_column + 2, map_value(old, it.key()));
    }
    return out;
  }
  std::size_t index = 0;
  for (const Json& item : value) {
    const YamlNode* old_item = seq_item(old, index++);
    if (is_inline_value(item)) {
      out += pad + "- " + render_inline(item, old_item) + eol_;
    } else if (item.is_object()) {
      // The dash and its space take two columns, so a map's later keys are padded to line up with
      // the first, which shares the dash's line.
      const std::string content_pad(key_column + 4, ' ');
      bool first = true;
      for (auto it = item.begin(); it != item.end(); ++it) {
        out += (first ? pad + "- " : content_pad) +
               render_entry(it.key(), it.value(), key_column + 4, map_value(old_item, it.key()));
        first = false;
      }
    } else {
      out += pad + "-" + eol_ + render_block(item, key_column + 2, old_item);
    }
  }
  return out;
}

void YamlDocument::plan_replace(const YamlNode& key, const YamlNode& old, const Json& value,
                                std::vector<Patch>& patches) const {
  if (old.kind == Kind::Scalar && !old.is_null() && !value.is_structured()) {
    const Json current = scalar_value(old);
    // Types are compared too, because the JSON library holds 1 and 1.0 equal; changing one to the
    // other still rewrites the text.
    if (current == value && current.type() == value.type()) return;  // already so: leave the text alone
  }
  const bool old_inline = !is_block(old) || text_.find('\n', old.start) >= old.end;
  const std::size_t colon = after_colon(key);
  if (is_inline_value(value)) {
    const std::string rendered = render_inline(value, &old);
    // An empty value is a zero-width spot right after the colon, so a space has to come along:
    // "key: # note" becomes "key: 5 # note".
    if (old.start == old.end) {
      patches.push_back({old.start, old.end, ' ' + rendered});
    } else if (!is_block(old)) {
      patches.push_back({old.start, old.end, rendered});
    } else {
      // A block value below the key collapses onto the key's line.
      const bool ends_line = old.end > 0 && text_[old.end - 1] == '\n';
      // A literal or folded scalar's range includes its last line break, which must be put back or
      // the next key would join this line. A block collection can end before its break.
      patches.push_back({colon, old.end, ' ' + rendered + (ends_line ? eol_ : "")});
    }
    return;
  }
  const std::string block = render_block(value, key.column, &old);
  if (old.kind == Kind::Scalar && (old.style == Style::Literal || old.style == Style::Folded)) {
    // The | or > indicator stands on the key's line, so the patch begins at the colon.
    patches.push_back({colon, old.end, eol_ + block});
  } else if (old_inline || line_start(old.start) <= key.start) {
    // `fixtures: []  # add here` becomes `fixtures:  # add here` followed by the block.
    const std::size_t insert_at = after_line(old.end);
    const bool newline_missing = insert_at == text_.size() && (text_.empty() || text_.back() != '\n');
    // Two patches, so that a comment after the old value survives between them.
    patches.push_back({colon, old.end, ""});
    patches.push_back({insert_at, insert_at, (newline_missing ? eol_ : "") + block});
  } else {
    // The old block's lines give way to the new block; comments above it stay.
    const std::size_t end = after_line(old.end);
    const bool newline_missing = end == text_.size() && (text_.empty() || text_.back() != '\n');
    std::string replacement = block;
    // The rendered block ends with a line break; it is trimmed so that the text ends without one,
    // as before.
    if (newline_missing) replacement.resize(replacement.size() - eol_.size());
    patches.push_back({line_start(old.start), end, replacement});
  }
}

void YamlDocument::plan_insert(const YamlNode* map, const std::string& key, const Json& value,
                               std::vector<Patch>& patches) const {
  // A new top-level key goes to the end of the text at column 0. A nested one goes below its map's
  // last line at that map's column: a map at column 2 gets two spaces before the key.
  const bool top = !map || map == &tree_.root;
  std::size_t column = 0;
  std::size_t at = text_.size();
  if (!top) {
    column = map->column;
    at = after_line(map->end);
  }
  std::string prefix;
  if (at == text_.size() && !text_.empty() && text_.back() != '\n') prefix = eol_;
  patches.push_back({at, at, prefix + std::string(column, ' ') + render_entry(key, value, column, nullptr)});
}

// Follows path from index downwards, one map level per call. A missing name is inserted, the last
// name is replaced, and a null on the way becomes a map that holds the rest.
void YamlDocument::plan_set(const YamlNode* map, const std::vector<std::string>& path, std::size_t index,
                            const Json& value, std::vector<Patch>& patches) const {
  const std::string& key = path[index];
  const bool last = index + 1 == path.size();
  auto nested_value = [&](Json base) {
    Json::json_pointer pointer;
    for (std::size_t i = index + 1; i < path.size(); ++i) pointer /= path[i];
    // For path a, b, c with index 0 this turns {} into {"b": {"c": value}}.
    base[pointer] = value;
    return base;
  };
  // The key may come from the merged map, in which case this map has no text of its own to patch.
  if (map && has_merge_key(*map)) {
    throw YamlEditError(fmt::format("cannot edit '{}': its map uses a merge key (<<)", key));
  }
  const YamlNode* key_node = nullptr;
  const YamlNode* old = nullptr;
  if (map) {
    for (std::size_t i = 0; i + 1 < map->children.size(); i += 2) {
      if (map->children[i].kind == Kind::Scalar && yaml_key_text(map->children[i]) == key) {
        key_node = &map->children[i];
        old = &map->children[i + 1];
      }
    }
  }
  if (!old) {
    plan_insert(map, key, last ? value : nested_value(Json::object()), patches);
    return;
  }
  if (old->kind == Kind::Alias) throw YamlEditError(fmt::format("cannot edit '{}': it is an alias", key));
  // Text behind an anchor is also the source for its aliases, so a change here would show up in
  // other places.
  if (!old->anchor.empty()) throw YamlEditError(fmt::format("cannot edit '{}': it carries an anchor", key));
  if (last) {
    plan_replace(*key_node, *old, value, patches);
  } else if (old->kind == Kind::Mapping && old->style == Style::Block) {
    plan_set(old, path, index + 1, value, patches);
  } else if (old->kind == Kind::Mapping) {
    // A flow map that changes is rewritten as a block.
    plan_replace(*key_node, *old, nested_value(yaml_to_json(YamlTree{true, *old})), patches);
  } else if (old->is_null()) {
    plan_replace(*key_node, *old, nested_value(Json::object()), patches);
  } else {
    throw YamlEditError(fmt::format("cannot edit '{}': it is not a map", key));
  }
}

void YamlDocument::set(const std::vector<std::string>& path, const Json& value) {
  if (path.empty()) throw YamlEditError("empty key path");
  const YamlNode* root = nullptr;
  if (tree_.has_document && !tree_.root.is_null()) {
    if (tree_.root.kind != Kind::Mapping || tree_.root.style != Style::Block) {
      throw YamlEditError("the top level of the configuration is not a block map");
    }
    root = &tree_.root;
  }
  // The intended data is built in place (no copy of a large document); a refused edit
  // rebuilds it from the unchanged tree.
  Json expected = std::move(data_);
  // data_ has been moved out by now, so a throw from the steps below must rebuild it. text_ and
  // tree_ are still unchanged then, because commit() assigns them after its checks.
  try {
    Json* cursor = &expected;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      Json& next = (*cursor)[path[i]];
      if (next.is_null()) next = Json::object();
      if (!next.is_object()) throw YamlEditError(fmt::format("cannot edit '{}': it is not a map", path[i]));
      cursor = &next;
    }
    (*cursor)[path.back()] = value;
    std::vector<Patch> patches;
    plan_set(root, path, 0, value, patches);
    commit(std::move(patches), std::move(expected));
  } catch (...) {
    data_ = yaml_to_json(tree_);
    if (data_.is_null()) data_ = Json::object();
    throw;
  }
}

void YamlDocument::erase_top_level(const std::string& key) {
  if (!tree_.has_document || tree_.root.kind != Kind::Mapping || !data_.contains(key)) return;
  if (tree_.root.style != Style::Block) throw YamlEditError("the top level of the configuration is not a block map");
  const auto& kids = tree_.root.children;
  for (std::size_t i = 0; i + 1 < kids.size(); i += 2) {
    if (kids[i].kind != Kind::Scalar || yaml_key_text(kids[i]) != key) continue;
    const std::size_t begin = line_start(kids[i].start);
    // Whole lines are removed, so the key must be the first thing on its line; an indented key is
    // refused as well.
    if (begin != kids[i].start) throw YamlEditError(fmt::format("cannot remove '{}': it shares a line", key));
    // Copied rather than moved: a throw from commit() leaves data_ as it was.
    Json expected = data_;
    expected.erase(key);
    commit({{begin, after_line(kids[i + 1].end), ""}}, std::move(expected));
    return;
  }
  throw YamlEditError(fmt::format("cannot remove '{}': it comes from a merge key", key));
}

// Patches must not overlap, and their offsets refer to the unedited text.
void YamlDocument::commit(std::vector<Patch> patches, Json expected) {
  if (patches.empty()) {
    data_ = std::move(expected);
    return;
  }
  // Applied from the back: with patches at 5 and 20, the one at 20 goes first, so offset 5 still
  // fits.
  std::sort(patches.begin(), patches.end(), [](const Patch& a, const Patch& b) { return a.begin > b.begin; });
  std::string edited = text_;
  for (const Patch& p : patches) edited.replace(p.begin, p.end - p.begin, p.text);
  YamlTree tree;
  Json data;
  try {
    tree = parse_yaml_tree(edited);
    data = yaml_to_json(tree);
    if (data.is_null()) data = Json::object();
  } catch (const YamlError& e) {
    throw YamlEditError(std::string("the edited configuration would not parse; nothing was written: ") + e.what());
  }
  // Catches an edit that parses but means something else, such as a key that landed in a different
  // map.
  if (data != expected) {
    throw YamlEditError("the edited configuration would not read back as intended; nothing was written");
  }
  text_ = std::move(edited);
  tree_ = std::move(tree);
  data_ = std::move(expected);
}

}  // namespace beatforge
