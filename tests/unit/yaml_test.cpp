#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "config/yaml.h"
#include "support/temp_dir.h"

namespace beatforge {
namespace {

TEST(YamlResolver, plain_scalars_resolve_like_yaml_1_1) {
  struct Case {
    const char* text;
    Json expected;
  };
  const Case cases[] = {
      {"", nullptr},        {"~", nullptr},        {"null", nullptr},   {"NULL", nullptr},
      {"yes", true},        {"YES", true},         {"On", true},        {"TRUE", true},
      {"no", false},        {"Off", false},        {"false", false},    {"010", 10},
      {"-7", -7},           {"+3", 3},             {"0x1F", 31},        {"1.5", 1.5},
      {"-0.25", -0.25},     {"1e3", 1000.0},       {"2.", 2.0},         {".5", 0.5},
      {"artnet", "artnet"}, {"1:20", "1:20"},      {"10.0.0.5", "10.0.0.5"}, {"y", "y"},
      {"-", "-"},           {".", "."},            {"1e", "1e"},        {"0x", "0x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_plain_scalar(c.text), c.expected) << "'" << c.text << "'";
  }
  EXPECT_TRUE(std::isinf(resolve_plain_scalar(".inf").get<double>()));
  EXPECT_LT(resolve_plain_scalar("-.Inf").get<double>(), 0);
  EXPECT_TRUE(std::isnan(resolve_plain_scalar(".nan").get<double>()));
}

TEST(YamlParse, quoted_and_tagged_scalars_stay_text) {
  const Json doc = parse_yaml("a: 'yes'\nb: \"010\"\nc: !!str 5\nd: |\n  on\ne: !!float 3\n");
  EXPECT_EQ(doc, Json::parse(R"({"a":"yes","b":"010","c":"5","d":"on\n","e":3.0})"));
  EXPECT_TRUE(doc["e"].is_number_float());
}

TEST(YamlParse, mapping_key_order_is_kept) {
  const Json doc = parse_yaml("z: 1\na: 2\nm: 3\n");
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
}

TEST(YamlParse, empty_stream_is_null) {
  EXPECT_TRUE(parse_yaml("").is_null());
  EXPECT_TRUE(parse_yaml("# only a comment\n\n").is_null());
}

TEST(YamlParse, aliases_and_merge_keys_expand) {
  const Json doc = parse_yaml("base: &b {role: wash, universe: 1}\nfix:\n  <<: *b\n  role: spot\nlist: [*b]\n");
  EXPECT_EQ(doc["fix"], Json::parse(R"({"role":"spot","universe":1})"));
  EXPECT_EQ(doc["list"][0]["role"], "wash");
}

TEST(YamlParse, integer_keys_become_text_keys) {
  const Json doc = parse_yaml("channel_map:\n  1: dimmer\n  02: red\n");
  EXPECT_EQ(doc["channel_map"], Json::parse(R"({"1":"dimmer","2":"red"})"));
}

TEST(YamlParse, malformed_documents_are_reported_with_position) {
  struct Case {
    const char* text;
    const char* fragment;
  };
  const Case cases[] = {
      {"a: 1\n b: 2\n", "line 2"},
      {"a: [1, 2\n", "line"},
      {"a: 1\na: 2\n", "duplicate key 'a' at line 2"},
      {"a: 1\n---\nb: 2\n", "more than one YAML document"},
      {"a: *nope\n", "undefined alias 'nope'"},
      {"a: !!python/object x\n", "unsupported YAML tag"},
      {"a: !!int abc\n", "does not match its tag"},
      {"? [1, 2]\n: x\n", "complex mapping key"},
      {"\xFF\xFE" "a\0:\0", "not UTF-8"},
      {"a: \xC3\x28\n", "YAML syntax error"},
  };
  for (const Case& c : cases) {
    try {
      parse_yaml(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const YamlError& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
  }
}

TEST(YamlParse, alias_bombs_are_capped) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char name = 'b'; name <= 'k'; ++name, ++prev) {
    bomb += fmt::format("{}: &{} [*{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}]\n", name, name,
                        fmt::arg("p", prev));
  }
  EXPECT_THROW(parse_yaml(bomb), YamlError);
}

TEST(YamlParse, deep_nesting_is_refused) {
  std::string deep(100000, '[');
  EXPECT_THROW(parse_yaml(deep), YamlError);
}

TEST(YamlTree, byte_offsets_account_for_bom_crlf_and_multibyte_text) {
  const std::string text = "\xEF\xBB\xBFname: 'Caf\xC3\xA9'\r\nnext: value\r\nlit: |\n  x\n\n# after\n";
  const YamlTree tree = parse_yaml_tree(text);
  ASSERT_TRUE(tree.has_document);
  const auto& kids = tree.root.children;
  ASSERT_EQ(kids.size(), 6u);
  auto slice = [&](const YamlNode& n) { return text.substr(n.start, n.end - n.start); };
  EXPECT_EQ(slice(kids[1]), "'Caf\xC3\xA9'");
  EXPECT_EQ(kids[1].style, YamlNode::Style::SingleQuoted);
  EXPECT_EQ(slice(kids[2]), "next");
  EXPECT_EQ(slice(kids[3]), "value");
  EXPECT_EQ(slice(kids[5]), "|\n  x\n");
  EXPECT_EQ(tree.root.end, kids[5].end);
}

TEST(YamlTree, empty_value_sits_after_the_colon) {
  const std::string text = "a:\n# note\nb: 1\n";
  const YamlTree tree = parse_yaml_tree(text);
  EXPECT_EQ(tree.root.children[1].start, 2u);
  EXPECT_EQ(tree.root.children[1].end, 2u);
}

TEST(YamlFile, unreadable_file_is_a_yaml_error) {
  test::TempDir dir;
  EXPECT_THROW(load_yaml_file(dir.path() / "missing.yaml"), YamlError);
  std::ofstream(dir.path() / "ok.yaml") << "a: 1\n";
  EXPECT_EQ(load_yaml_file(dir.path() / "ok.yaml")["a"], 1);
}

}  // namespace
}  // namespace beatforge
