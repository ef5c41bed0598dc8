#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "config/config.h"
#include "config/secrets.h"
#include "config/yaml.h"
#include "support/temp_dir.h"

namespace beatforge {
namespace {

namespace fs = std::filesystem;

class ConfigModel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("BF_TEST_KEY");
  }
  void TearDown() override {
    ::setenv("HOME", old_home_.c_str(), 1);
    ::unsetenv("BF_TEST_KEY");
  }
  fs::path write(const std::string& text) {
    const fs::path p = home_.path() / "config.yaml";
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::vector<std::string> messages(const std::string& text) {
    BeatforgeConfig config;
    std::vector<std::string> out;
    for (const auto& e : config.load_permissive(write(text))) out.push_back(e.message);
    return out;
  }

  test::TempDir home_;
  std::string old_home_;
};

TEST_F(ConfigModel, empty_file_reads_as_all_defaults) {
  BeatforgeConfig config;
  EXPECT_TRUE(config.load_permissive(write("")).empty());
  EXPECT_EQ(config.to_dict(), Json::parse(R"({
    "audio": {"backend": "auto"},
    "dmx": {"enabled": "auto", "protocol": "artnet", "nodes": []},
    "fixtures": [],
    "govee": {"enabled": false, "devices": []},
    "director": {"enabled": true, "backend": "claude", "model": "claude-haiku-4-5-20251001",
                 "api_key_env": "ANTHROPIC_API_KEY"},
    "midi": {"enabled": false, "input_port": "auto", "output_port": "auto"},
    "autoplay": true, "setup_completed": false})"));
  EXPECT_EQ(config.profiles_dir(), home_.path() / "fixtures");
}

TEST_F(ConfigModel, sections_merge_one_level_over_defaults) {
  BeatforgeConfig config;
  config.load_permissive(write("dmx:\n  protocol: sacn\nmidi:\nfixtures:\nautoplay: no\n"));
  EXPECT_EQ(config.dmx(), Json::parse(R"({"enabled":"auto","protocol":"sacn","nodes":[]})"));
  EXPECT_EQ(config.midi(), Json::parse(R"({"enabled":false,"input_port":"auto","output_port":"auto"})"));
  EXPECT_EQ(config.fixtures(), Json::array());
  EXPECT_FALSE(config.autoplay());
  EXPECT_EQ(config.get("dmx"), Json::parse(R"({"protocol":"sacn"})"));
  EXPECT_EQ(config.get("dmx", "enabled"), "auto");
  EXPECT_EQ(config.get("dmx", "nope", 7), 7);
  EXPECT_EQ(config.get("unknown"), Json::object());
}

TEST_F(ConfigModel, damaged_sections_read_as_defaults) {
  BeatforgeConfig config;
  EXPECT_TRUE(config.load_permissive(write("dmx: [1, 2]\nfixtures: {a: 1}\ngovee: on\n")).empty());
  EXPECT_EQ(config.dmx()["protocol"], "artnet");
  EXPECT_EQ(config.fixtures(), Json::array());
  EXPECT_EQ(config.govee()["enabled"], false);
  EXPECT_EQ(config.get("dmx", "protocol", "x"), "x");
}

TEST_F(ConfigModel, validation_messages_are_exact_and_ordered) {
  struct Case {
    const char* what;
    std::string yaml;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"legacy profile gives one error", "fixtures:\n  - profile: par.yaml\n",
       {"Fixture #1 ('unnamed') uses legacy 'profile:' reference. Re-add the fixture from the Fixtures tab."}},
      {"missing fields", "fixtures:\n  - address: 1\n  - name: Spot\n",
       {"Fixture #1 missing 'name' field", "Fixture #1 ('unnamed') missing 'channel_map' field",
        "Fixture #1 ('unnamed') missing 'role' field", "Fixture #2 ('Spot') missing 'address' field",
        "Fixture #2 ('Spot') missing 'channel_map' field", "Fixture #2 ('Spot') missing 'role' field"}},
      {"overlap on universe 0",
       "fixtures:\n  - {name: A, address: 1, channels: 8, channel_map: {}, role: wash}\n"
       "  - {name: B, address: 8, channels: 4, channel_map: {}, role: wash}\n",
       {"Fixture #1 ('A') addr 1-8 overlaps #2 ('B') addr 8-11 on universe 0",
        "Fixture #2 ('B') addr 8-11 overlaps #1 ('A') addr 1-8 on universe 0"}},
      {"touching fixtures do not overlap",
       "fixtures:\n  - {name: A, address: 1, channels: 8, channel_map: {}, role: wash}\n"
       "  - {name: B, address: 9, channels: 4, channel_map: {}, role: wash}\n",
       {}},
      {"different universes do not overlap",
       "fixtures:\n  - {name: A, address: 1, channels: 8, channel_map: {}, role: wash, universe: 0}\n"
       "  - {name: B, address: 8, channels: 4, channel_map: {}, role: wash, universe: 1}\n",
       {}},
      {"a fixture without channels takes no part",
       "fixtures:\n  - {name: A, address: 1, channels: 8, channel_map: {}, role: wash}\n"
       "  - {name: B, address: 2, channel_map: {}, role: wash}\n",
       {}},
      {"sorted by address within a universe; text numbers count; legacy entries take part",
       "fixtures:\n  - {name: C, address: '20', channels: 5, channel_map: {}, role: wash, universe: '1'}\n"
       "  - {profile: old, name: L, address: 3, channels: 2}\n"
       "  - {name: D, address: 18, channels: 4, channel_map: {}, role: wash, universe: 1}\n",
       {"Fixture #2 ('L') uses legacy 'profile:' reference. Re-add the fixture from the Fixtures tab.",
        "Fixture #3 ('D') addr 18-21 overlaps #1 ('C') addr 20-24 on universe 1",
        "Fixture #1 ('C') addr 20-24 overlaps #3 ('D') addr 18-21 on universe 1"}},
      {"dmx node without ip", "dmx:\n  nodes:\n    - ip: 10.0.0.2\n    - universe: 1\n",
       {"DMX node #2 missing 'ip' field"}},
  };
  for (const Case& c : cases) EXPECT_EQ(messages(c.yaml), c.expected) << c.what;
}

TEST_F(ConfigModel, error_records_carry_stage_index_name_and_field) {
  BeatforgeConfig config;
  const auto errors = config.load_permissive(write("fixtures:\n  - {name: A, address: 1}\ndmx:\n  nodes: [{}]\n"));
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].to_dict(), Json::parse(R"({"stage":"fixture","message":"Fixture #1 ('A') missing 'channel_map' field",
                                     "index":0,"name":"A","field":"channel_map"})"));
  EXPECT_EQ(errors[2].to_dict(), Json::parse(R"({"stage":"dmx","message":"DMX node #1 missing 'ip' field",
                                     "index":0,"name":null,"field":"ip"})"));
}

TEST_F(ConfigModel, missing_universe_becomes_zero_in_the_loaded_document) {
  BeatforgeConfig config;
  const fs::path p = write("fixtures:\n  - {name: A, address: 1, channel_map: {}, role: wash}\n");
  config.load_permissive(p);
  EXPECT_EQ(config.fixtures()[0]["universe"], 0);
  EXPECT_EQ(load_yaml_file(p)["fixtures"][0].count("universe"), 0u);
}

TEST_F(ConfigModel, load_failures) {
  BeatforgeConfig config;
  try {
    config.load_permissive(home_.path() / "none.yaml");
    ADD_FAILURE();
  } catch (const ConfigNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Config file not found: " + (home_.path() / "none.yaml").string());
  }
  EXPECT_THROW(config.load_permissive(write("a: [\n")), YamlError);
  EXPECT_THROW(config.load_permissive(write("- a\n- b\n")), ConfigLoadError);
  EXPECT_THROW(config.load_permissive(write("fixtures:\n  - {name: A, address: 1, channels: 2, universe: two}\n")),
               ConfigLoadError);
  EXPECT_THROW(config.load(write("fixtures:\n  - {name: A}\n")), ConfigLoadError);
  EXPECT_NO_THROW(config.load(write("fixtures: []\n")));
}

TEST_F(ConfigModel, api_key_comes_from_env_then_file_then_secrets) {
  write_secret(ANTHROPIC_API_KEY_SECRET, "sk-from-secrets", home_.path() / ".beatforge");
  BeatforgeConfig config;
  config.load_permissive(write("director:\n  api_key_env: BF_TEST_KEY\n  api_key: sk-from-file\n"));
  ::setenv("BF_TEST_KEY", "sk-from-env", 1);
  EXPECT_EQ(config.get_api_key(), "sk-from-env");
  EXPECT_EQ(config.get_api_key_source(), "env");
  ::setenv("BF_TEST_KEY", "", 1);
  EXPECT_EQ(config.get_api_key(), "sk-from-file");
  EXPECT_EQ(config.get_api_key_source(), "config");
  config.load_permissive(write("director:\n  api_key_env: BF_TEST_KEY\n"));
  EXPECT_EQ(config.get_api_key(), "sk-from-secrets");
  EXPECT_EQ(config.get_api_key_source(), "secrets");
  // The argument names the variable; the configured one is then not consulted.
  ::setenv("BF_TEST_KEY", "sk-from-env", 1);
  EXPECT_EQ(config.get_api_key("BF_TEST_OTHER_KEY"), "sk-from-secrets");
  // A key with a line break is never used.
  ::setenv("BF_TEST_KEY", "sk-evil\r\nX-Injected: 1", 1);
  EXPECT_EQ(config.get_api_key_source(), "secrets");
}

TEST_F(ConfigModel, in_memory_updates) {
  BeatforgeConfig running;
  running.load_permissive(write("autoplay: true\n"));
  running.set_top_level_value("autoplay", false);
  running.set_section_value("audio", "backend", "jack");
  EXPECT_FALSE(running.autoplay());
  EXPECT_EQ(running.audio()["backend"], "jack");
  BeatforgeConfig fresh;
  fresh.load_permissive(write("setup_completed: true\n"));
  running.replace_document(fresh);
  EXPECT_TRUE(running.setup_completed());
  EXPECT_TRUE(running.autoplay());
}

}  // namespace
}  // namespace beatforge
