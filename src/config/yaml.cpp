/*
 * Turns YAML text into a node tree and the tree into JSON. TreeBuilder drains libyaml's event
 * stream, keeps the open collections on a stack and gives each node its byte range through
 * OffsetTable. JsonBuilder then walks that tree depth first, resolving scalars, copying anchored
 * values in for aliases and applying merge keys. The rules for plain scalars sit in
 * resolve_plain_scalar, which values, mapping keys and null tests all reach through scalar_value,
 * so the three agree. Problems found in the text surface as YamlError.
 */
#include "config/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>

#include <fmt/format.h>

namespace beatforge {
namespace {

constexpr std::string_view TAG_PREFIX = "tag:yaml.org,2002:";

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads an optional sign and then decimal or 0x digits as a magnitude; the sign is applied last.
// "-0x10" gives -16 and "007" gives 7, not octal. Other text returns nullopt, which lets
// resolve_float try next.
std::optional<Json> resolve_int(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  // The size test asks for something after the prefix; a bare "0x" falls through to all_digits and
  // fails there.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    body.remove_prefix(2);
    if (!std::all_of(body.begin(), body.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      return std::nullopt;
    base = 16;
  } else if (!all_digits(body)) {
    return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude, base);
  if (ec == std::errc() && ptr == body.data() + body.size()) {
    if (!negative && magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Json(static_cast<std::int64_t>(magnitude));
    // The negative range reaches one further. For -9223372036854775808 the magnitude is 2^63, and
    // 0 - magnitude wraps in unsigned arithmetic to the bit pattern of the smallest int64, where
    // negating a signed value would overflow.
    if (negative && magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
      return Json(static_cast<std::int64_t>(0 - magnitude));
    if (!negative) return Json(magnitude);
  }
  // Too large for 64 bits: keep it as a number rather than failing.
  double value = std::strtod(std::string(body).c_str(), nullptr);
  return Json(negative ? -value : value);
}

std::optional<Json> resolve_float(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, ".inf")) {
    return Json(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  }
  // Equal sizes mean that no sign was stripped: "+.nan" and "-.nan" stay strings.
  if (iequals(body, ".nan") && text.size() == body.size()) return Json(std::numeric_limits<double>::quiet_NaN());
  // digits [. digits] [e[+-]digits], with at least one digit and a dot or an exponent
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++int_digits;
  bool dot = false, exponent = false;
  if (i < body.size() && body[i] == '.') {
    dot = true;
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    exponent = true;
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // The whole text must be consumed: "1.5.2" stops at its second dot and stays a string. "1e3"
  // passes on its exponent alone and gives 1000.0.
  if (i != body.size() || !(dot || exponent)) return std::nullopt;
  double value = std::strtod(std::string(text).c_str(), nullptr);
  return Json(value);
}

// libyaml's marks count characters (CRLF as two, a leading byte-order mark not at all):
// one table per source turns them into byte offsets.
class OffsetTable {
 public:
  explicit OffsetTable(std::string_view text) {
    std::size_t i = 0;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
    offsets_.reserve(text.size() - i + 1);
    for (; i < text.size(); ++i) {
      // Bytes of the form 10xxxxxx continue a character, so they get no entry. For "aéb" the table
      // is 0, 1, 3 and then the closing 4: character 2 starts at byte 3.
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) offsets_.push_back(static_cast<std::uint32_t>(i));
    }
    offsets_.push_back(static_cast<std::uint32_t>(text.size()));
  }
  std::size_t byte(std::size_t char_index) const {
    return char_index < offsets_.size() ? offsets_[char_index] : offsets_.back();
  }

 private:
  std::vector<std::uint32_t> offsets_;
};

// Ties libyaml's parser to a scope, so the throws in build() release it too. Copying is off
// because two destructors would free the same buffers.
struct Parser {
  yaml_parser_t parser{};
  Parser() { yaml_parser_initialize(&parser); }
  ~Parser() { yaml_parser_delete(&parser); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

// Owns one libyaml event. valid is set once the parser has filled the event, so a failed parse
// deletes nothing.
struct Event {
  yaml_event_t event{};
  bool valid = false;
  ~Event() {
    if (valid) yaml_event_delete(&event);
  }
};

std::string str_or_empty(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : std::string(); }

// Expects the parser right after a failed call, while its problem fields are still set. libyaml's
// marks count from zero, hence the + 1 in the text and in the exception.
[[noreturn]] void throw_parser_error(const yaml_parser_t& p) {
  std::string message = "YAML syntax error";
  if (p.context) {
    message += fmt::format(": {} (line {}, column {})", p.context, p.context_mark.line + 1, p.context_mark.column + 1);
  }
  const char* problem = p.problem ? p.problem : "unknown problem";
  message += fmt::format(": {} at line {}, column {}", problem, p.problem_mark.line + 1, p.problem_mark.column + 1);
  throw YamlError(message, p.problem_mark.line + 1, p.problem_mark.column + 1);
}

// Where a block scalar really ends: after the line break of its last content line
// (libyaml's end mark lies past the trailing blank lines).
std::size_t block_scalar_end(std::string_view text, std::size_t start, std::size_t end) {
  // For "a: |\n  x\n\n" the value spans 3 to 10. Trimming stops at 8, just after the x, and the
  // line break found there gives 9, so the blank line stays outside the node.
  std::size_t e = end;
  while (e > start && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r' || text[e - 1] == '\n')) --e;
  std::size_t nl = text.find('\n', e);
  return nl == std::string_view::npos ? text.size() : nl + 1;
}

// Builds the tree without recursion: a collection is pushed at its start event, gathers children
// through attach(), and is popped and attached to its own parent at its end event.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::string_view text) : text_(text), offsets_(text) {}

  YamlTree build() {
    // libyaml would decode UTF-16 by itself, but the byte offsets in OffsetTable are counted on
    // UTF-8.
    if (text_.substr(0, 2) == "\xFE\xFF" || text_.substr(0, 2) == "\xFF\xFE") {
      throw YamlError("YAML file is not UTF-8 encoded");
    }
    Parser p;
    yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(text_.data()), text_.size());
    YamlTree tree;
    std::vector<YamlNode> stack;
    int documents = 0;
    for (;;) {
      Event ev;
      if (!yaml_parser_parse(&p.parser, &ev.event)) throw_parser_error(p.parser);
      ev.valid = true;
      const yaml_event_t& e = ev.event;
      const std::size_t start = offsets_.byte(e.start_mark.index);
      const std::size_t end = offsets_.byte(e.end_mark.index);
      switch (e.type) {
        case YAML_STREAM_END_EVENT:
          return tree;
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1) {
            throw YamlError(fmt::format("more than one YAML document (second starts at line {})", e.start_mark.line + 1),
                            e.start_mark.line + 1, e.start_mark.column + 1);
          }
          break;
        case YAML_SCALAR_EVENT: {
          YamlNode node = make_node(YamlNode::Kind::Scalar, e, start);
          node.anchor = str_or_empty(e.data.scalar.anchor);
          node.tag = str_or_empty(e.data.scalar.tag);
          // The length is passed because an escaped "\0" can put a NUL inside the text.
          node.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
          switch (e.data.scalar.style) {
            case YAML_SINGLE_QUOTED_SCALAR_STYLE: node.style = YamlNode::Style::SingleQuoted; break;
            case YAML_DOUBLE_QUOTED_SCALAR_STYLE: node.style = YamlNode::Style::DoubleQuoted; break;
            case YAML_LITERAL_SCALAR_STYLE: node.style = YamlNode::Style::Literal; break;
            case YAML_FOLDED_SCALAR_STYLE: node.style = YamlNode::Style::Folded; break;
            default: node.style = YamlNode::Style::Plain; break;
          }
          node.end = end;
          if (node.style == YamlNode::Style::Literal || node.style == YamlNode::Style::Folded) {
            node.end = block_scalar_end(text_, start, end);
          }
          if (!node.tag.empty()) validate_tag(node, e);
          attach(stack, tree, std::move(node));
          break;
        }
        case YAML_ALIAS_EVENT: {
          YamlNode node = make_node(YamlNode::Kind::Alias, e, start);
          node.anchor = str_or_empty(e.data.alias.anchor);
          node.end = end;
          attach(stack, tree, std::move(node));
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          const bool seq = e.type == YAML_SEQUENCE_START_EVENT;
          YamlNode node = make_node(seq ? YamlNode::Kind::Sequence : YamlNode::Kind::Mapping, e, start);
          node.anchor = str_or_empty(seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor);
          node.tag = str_or_empty(seq ? e.data.sequence_start.tag : e.data.mapping_start.tag);
          const bool flow = seq ? e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                                : e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
          node.style = flow ? YamlNode::Style::Flow : YamlNode::Style::Block;
          node.end = start;
          // 256 collections may be open at once and the next one throws. Code that recurses over
          // the finished tree, such as JsonBuilder::convert, has its depth bounded by this too.
          if (stack.size() >= YAML_MAX_DEPTH) {
            throw YamlError(fmt::format("YAML nesting deeper than {} levels at line {}", YAML_MAX_DEPTH,
                                        e.start_mark.line + 1),
                            e.start_mark.line + 1, e.start_mark.column + 1);
          }
          stack.push_back(std::move(node));
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          // Popped before attach(), which takes the top of the stack as the parent.
          YamlNode node = std::move(stack.back());
          stack.pop_back();
          // A block collection ends where its last child ends (libyaml's end mark lies past
          // the comments that follow); a flow collection just after its bracket.
          if (node.style == YamlNode::Style::Flow) {
            node.end = end;
          } else if (!node.children.empty()) {
            node.end = node.children.back().end;
          }
          attach(stack, tree, std::move(node));
          break;
        }
        default:
          break;
      }
    }
  }

 private:
  YamlNode make_node(YamlNode::Kind kind, const yaml_event_t& e, std::size_t start) const {
    YamlNode node;
    node.kind = kind;
    node.start = start;
    node.line = e.start_mark.line;
    node.column = e.start_mark.column;
    return node;
  }

  // With nothing open the node becomes the document's root; otherwise it goes to the innermost
  // open collection. In a mapping an odd child count means that a key is waiting, so this node is
  // its value.
  void attach(std::vector<YamlNode>& stack, YamlTree& tree, YamlNode node) {
    if (stack.empty()) {
      tree.has_document = true;
      tree.root = std::move(node);
      return;
    }
    YamlNode& parent = stack.back();
    // An empty value (`key:`) sits right after the key's colon, whatever libyaml marks.
    if (parent.kind == YamlNode::Kind::Mapping && parent.children.size() % 2 == 1 &&
        node.kind == YamlNode::Kind::Scalar && node.style == YamlNode::Style::Plain && node.text.empty() &&
        node.tag.empty()) {
      // The search starts after the key so that a colon inside a quoted key is not taken. When no
      // colon lies before the node, as with "? key" alone, the marked position stays.
      const std::size_t colon = text_.find(':', parent.children.back().end);
      if (colon != std::string_view::npos && colon <= node.start) {
        node.start = node.end = colon + 1;
      }
    }
    parent.children.push_back(std::move(node));
  }

  // libyaml has already expanded "!!int" to the long form with TAG_PREFIX, so the short names are
  // compared after that prefix. A lone "!" passes and makes scalar_value return the raw text.
  static void validate_tag(const YamlNode& node, const yaml_event_t& e) {
    static const char* const known[] = {"str", "int", "float", "bool", "null"};
    if (node.tag == "!") return;
    if (node.tag.rfind(TAG_PREFIX, 0) == 0) {
      const std::string_view name = std::string_view(node.tag).substr(TAG_PREFIX.size());
      for (const char* k : known) {
        if (name == k) return;
      }
    }
    throw YamlError(fmt::format("unsupported YAML tag '{}' at line {}", node.tag, e.start_mark.line + 1),
                    e.start_mark.line + 1, e.start_mark.column + 1);
  }

  std::string_view text_;
  OffsetTable offsets_;
};

// An anchored value with its size, measured once so that each alias can be charged without walking
// it again.
struct Anchored {
  std::shared_ptr<const Json> value;
  std::size_t nodes = 0;
};

// Counts the value itself plus its descendants, keys excluded: [1, [2, 3]] gives 5.
std::size_t count_nodes(const Json& value) {
  std::size_t n = 1;
  if (value.is_structured()) {
    for (const auto& child : value) n += count_nodes(child);
  }
  return n;
}

// Converts one document per instance, because the anchors and the expansion count build up during
// the walk. Children are visited in document order, so an alias sees the anchors that come before
// it.
class JsonBuilder {
 public:
  Json convert(const YamlNode& node, std::size_t depth = 0) {
    if (depth > YAML_MAX_DEPTH) throw YamlError("YAML nesting too deep");
    Json out;
    switch (node.kind) {
      case YamlNode::Kind::Scalar:
        out = scalar_value(node);
        break;
      case YamlNode::Kind::Alias: {
        auto it = anchors_.find(node.anchor);
        if (it == anchors_.end()) {
          throw YamlError(fmt::format("undefined alias '{}' at line {}", node.anchor, node.line + 1), node.line + 1,
                          node.column + 1);
        }
        // Charged before the copy, so the limit stops an expansion before its memory is used. With
        // an anchor of 1000 nodes, 100 aliases reach 100000 and pass; the next one throws.
        expanded_ += it->second.nodes;
        if (expanded_ > YAML_MAX_ALIAS_NODES) {
          throw YamlError(fmt::format("YAML aliases expand to more than {} nodes", YAML_MAX_ALIAS_NODES),
                          node.line + 1, node.column + 1);
        }
        out = *it->second.value;
        break;
      }
      case YamlNode::Kind::Sequence:
        out = Json::array();
        for (const YamlNode& child : node.children) out.push_back(convert(child, depth + 1));
        break;
      case YamlNode::Kind::Mapping:
        out = convert_mapping(node, depth);
        break;
    }
    // Registered after the children are converted, so an alias inside its own anchor cannot refer
    // to the unfinished value. A reused anchor name replaces the earlier value for the aliases
    // that follow.
    if (!node.anchor.empty() && node.kind != YamlNode::Kind::Alias) {
      anchors_[node.anchor] = Anchored{std::make_shared<const Json>(out), count_nodes(out)};
    }
    return out;
  }

 private:
  // Works in two passes: the map's own keys first, with merge values set aside, then the merges
  // fill in names still absent. So {<<: {a: 1, b: 2}, b: 3} gives b = 3 and a = 1 wherever the <<
  // stands, and an earlier merge source wins over a later one.
  Json convert_mapping(const YamlNode& node, std::size_t depth) {
    Json out = Json::object();
    std::vector<Json> merges;
    for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
      const YamlNode& key = node.children[i];
      if (key.kind != YamlNode::Kind::Scalar) {
        throw YamlError(fmt::format("unsupported complex mapping key at line {}", key.line + 1), key.line + 1,
                        key.column + 1);
      }
      Json value = convert(node.children[i + 1], depth + 1);
      if (key.style == YamlNode::Style::Plain && key.tag.empty() && key.text == "<<") {
        merges.push_back(std::move(value));
        continue;
      }
      std::string text = yaml_key_text(key);
      // Compared after resolution, so the keys 1 and 01 are duplicates: both become "1".
      if (out.contains(text)) {
        throw YamlError(fmt::format("duplicate key '{}' at line {}, column {}", text, key.line + 1, key.column + 1),
                        key.line + 1, key.column + 1);
      }
      out.emplace(std::move(text), std::move(value));
    }
    for (const Json& merge : merges) {
      auto apply = [&](const Json& source, const YamlNode& at) {
        if (!source.is_object()) {
          throw YamlError(fmt::format("merge key at line {} needs a mapping", at.line + 1), at.line + 1, at.column + 1);
        }
        for (auto it = source.begin(); it != source.end(); ++it) {
          if (!out.contains(it.key())) out[it.key()] = it.value();
        }
      };
      if (merge.is_array()) {
        for (const Json& m : merge) apply(m, node);
      } else {
        apply(merge, node);
      }
    }
    return out;
  }

  std::map<std::string, Anchored> anchors_;
  std::size_t expanded_ = 0;
};

}  // namespace

// An alias does not count as null, even if its anchor holds one. A scalar that does not match its
// tag makes scalar_value throw rather than give false here.
bool YamlNode::is_null() const { return kind == Kind::Scalar && scalar_value(*this).is_null(); }

Json resolve_plain_scalar(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return nullptr;
  if (iequals(text, "true") || iequals(text, "yes") || iequals(text, "on")) return true;
  if (iequals(text, "false") || iequals(text, "no") || iequals(text, "off")) return false;
  const char c = text[0];
  // Numbers can start with nothing else, which leaves words such as "inf" and "nan" as strings.
  if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.') {
    if (auto i = resolve_int(text)) return *i;
    if (auto f = resolve_float(text)) return *f;
  }
  return std::string(text);
}

Json scalar_value(const YamlNode& node) {
  if (node.tag.empty()) {
    if (node.style != YamlNode::Style::Plain) return node.text;
    return resolve_plain_scalar(node.text);
  }
  if (node.tag == "!") return node.text;
  // The min keeps substr within range for a tag shorter than the prefix; the empty name then ends
  // in the mismatch error.
  const std::string_view name = std::string_view(node.tag).substr(std::min(node.tag.size(), TAG_PREFIX.size()));
  if (name == "str") return node.text;
  Json resolved = resolve_plain_scalar(node.text);
  // Tags check rather than convert: "!!int 3.0" throws, because 3.0 resolves to a float. The
  // exception is "!!float 3", which passes as a number and becomes 3.0 below.
  const bool ok = (name == "int" && resolved.is_number_integer()) ||
                  (name == "float" && resolved.is_number()) || (name == "bool" && resolved.is_boolean()) ||
                  (name == "null" && resolved.is_null());
  if (!ok) {
    throw YamlError(fmt::format("value '{}' at line {} does not match its tag {}", node.text, node.line + 1, node.tag),
                    node.line + 1, node.column + 1);
  }
  if (name == "float") return resolved.get<double>();
  return resolved;
}

// Keys go through the same resolver as values, so differently written keys can meet: 007 gives "7"
// and yes gives "true". A null key keeps its own spelling, such as "~", and a non-scalar key gives
// an empty string.
std::string yaml_key_text(const YamlNode& key) {
  if (key.kind != YamlNode::Kind::Scalar) return {};
  Json value = scalar_value(key);
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return key.text;
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  return value.dump();
}

YamlTree parse_yaml_tree(std::string_view text) { return TreeBuilder(text).build(); }

Json yaml_to_json(const YamlTree& tree) {
  if (!tree.has_document) return nullptr;
  JsonBuilder builder;
  return builder.convert(tree.root);
}

Json parse_yaml(std::string_view text) { return yaml_to_json(parse_yaml_tree(text)); }

Json load_yaml_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw YamlError(fmt::format("cannot read {}", path.string()));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // A stream can open and still fail part way, which bad() catches. An empty file is no failure
  // and gives null.
  if (in.bad()) throw YamlError(fmt::format("cannot read {}", path.string()));
  return parse_yaml(buffer.str());
}

}  // namespace beatforge
