#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "config/bootstrap.h"
#include "config/config_file.h"
#include "config/migration.h"
#include "config/secrets.h"
#include "config/user_prefs.h"
#include "config/yaml_edit.h"
#include "support/temp_dir.h"

namespace beatforge {
namespace {

namespace fs = std::filesystem;

void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

struct Lines {
  std::vector<std::string> lines;
  LineSink sink() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
};

class Bootstrap : public ::testing::Test {
 protected:
  Bootstrap() : dir_(root_.path() / ".beatforge"), template_(root_.path() / "template") {
    fs::create_directories(template_ / "fixtures");
    spit(template_ / "config.yaml", "# template\nconfig_version: 4\nfixtures: []\n");
    spit(template_ / "fixtures" / "readme.txt", "profiles go here\n");
  }
  test::TempDir root_;
  fs::path dir_;
  fs::path template_;
  Lines out_;
};

TEST_F(Bootstrap, first_launch_copies_the_template_into_a_private_folder) {
  const fs::path config = bootstrap_config(dir_, false, out_.sink(), template_);
  EXPECT_EQ(config, dir_ / "config.yaml");
  EXPECT_EQ(read_text_file(config), "# template\nconfig_version: 4\nfixtures: []\n");
  EXPECT_TRUE(fs::exists(dir_ / "fixtures" / "readme.txt"));
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(out_.lines, (std::vector<std::string>{"  Initializing config at " + dir_.string(),
                                                  "  Copied default configuration to " + dir_.string(),
                                                  "  Edit " + config.string() + " to match your rig."}));
  spit(config, "mine: 1\n");
  out_.lines.clear();
  EXPECT_EQ(bootstrap_config(dir_, false, out_.sink(), template_), config);
  EXPECT_EQ(read_text_file(config), "mine: 1\n");
  EXPECT_TRUE(out_.lines.empty());
}

TEST_F(Bootstrap, first_launch_keeps_files_already_in_the_folder) {
  fs::create_directories(dir_);
  spit(dir_ / "user_prefs.json", "{\"a\": 1}");
  bootstrap_config(dir_, false, out_.sink(), template_);
  EXPECT_EQ(read_text_file(dir_ / "user_prefs.json"), "{\"a\": 1}");
}

TEST_F(Bootstrap, forced_reset_backs_up_the_old_config_and_keeps_backups) {
  bootstrap_config(dir_, false, out_.sink(), template_);
  spit(dir_ / "config.yaml", "# hours of patching\nfixtures: [1]\n");
  fs::create_directories(dir_ / "backups");
  spit(dir_ / "backups" / "old.yaml", "old");
  spit(dir_ / "secrets.json", "{}");
  spit(dir_ / "config.yaml.lock", "");
  struct stat lock_before {};
  ASSERT_EQ(::stat((dir_ / "config.yaml.lock").c_str(), &lock_before), 0);
  fs::create_directories(dir_ / "shows" / "x");
  out_.lines.clear();
  bootstrap_config(dir_, true, out_.sink(), template_);
  EXPECT_EQ(read_text_file(dir_ / "config.yaml"), "# template\nconfig_version: 4\nfixtures: []\n");
  EXPECT_FALSE(fs::exists(dir_ / "secrets.json"));
  // Another process may be waiting on the lock: the file it waits on must stay the same one.
  struct stat lock_after {};
  ASSERT_EQ(::stat((dir_ / "config.yaml.lock").c_str(), &lock_after), 0);
  EXPECT_EQ(lock_after.st_ino, lock_before.st_ino);
  EXPECT_FALSE(fs::exists(dir_ / "shows"));
  EXPECT_EQ(read_text_file(dir_ / "backups" / "old.yaml"), "old");
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(dir_ / "backups")) {
    if (e.path().filename() != "old.yaml") backups.push_back(e.path());
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_text_file(backups[0]), "# hours of patching\nfixtures: [1]\n");
  const std::string name = backups[0].filename().string();
  EXPECT_EQ(name.size(), std::string("20260422-094512-config.yaml").size()) << name;
  EXPECT_EQ(name.substr(15), "-config.yaml");
  EXPECT_EQ(out_.lines[0], "  Resetting config: removing " + dir_.string());
}

TEST_F(Bootstrap, missing_template_is_reported) {
  try {
    bootstrap_config(dir_, false, out_.sink(), root_.path() / "nowhere");
    ADD_FAILURE();
  } catch (const ConfigTemplateNotFound& e) {
    EXPECT_EQ(std::string(e.what()), "Config template not found at " + (root_.path() / "nowhere").string() +
                                         ". Reinstall Beatforge or check your installation.");
  }
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(Bootstrap, shipped_template_is_a_clean_current_configuration) {
  const fs::path shipped = get_template_dir();
  const YamlDocument doc(read_text_file(shipped / "config.yaml"));
  EXPECT_EQ(doc.data()["config_version"], CONFIG_VERSION);
  EXPECT_EQ(doc.data()["fixtures"], Json::array());
}

TEST_F(Bootstrap, version_check_migrates_old_files_in_place) {
  struct Case {
    const char* what;
    std::string before;
    std::string after;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"v3 loses active_show, keeps comments", "# mine\nconfig_version: 3\nactive_show: x\n# keep\nautoplay: true\n",
       "# mine\nconfig_version: 4\n# keep\nautoplay: true\n",
       {"  Migrating config v3 \u2192 v4...", "  Config migrated to v4."}},
      {"no version: from 0, stamped at the end", "autoplay: true  # go\n", "autoplay: true  # go\nconfig_version: 4\n",
       {"  Migrating config v0 \u2192 v4...", "  Config migrated to v4."}},
      {"current version untouched", "config_version: 4\nactive_show: x\n", "config_version: 4\nactive_show: x\n", {}},
      {"newer version untouched", "config_version: 5\n", "config_version: 5\n", {}},
      {"unparseable file skipped", "a: [\n", "a: [\n", {}},
      {"empty file skipped", "", "", {}},
      {"plain text top level skipped", "alpha:x:1:2:::\nbeta\n", "alpha:x:1:2:::\nbeta\n", {}},
      {"list top level skipped", "- a\n- b\n", "- a\n- b\n", {}},
  };
  fs::create_directories(dir_);
  for (const Case& c : cases) {
    spit(dir_ / "config.yaml", c.before);
    out_.lines.clear();
    check_config_version(dir_, out_.sink());
    EXPECT_EQ(read_text_file(dir_ / "config.yaml"), c.after) << c.what;
    EXPECT_EQ(out_.lines, c.lines) << c.what;
  }
  spit(dir_ / "config.yaml", "config_version: two\n");
  EXPECT_THROW(check_config_version(dir_, out_.sink()), std::runtime_error);
}

TEST(Migration, a_missing_step_fails_and_leaves_the_document) {
  MigrationRegistry registry;
  registry.register_step(1, [](YamlDocument& d) { d.set({"one"}, true); });
  registry.register_step(3, [](YamlDocument&) {});
  YamlDocument doc("config_version: 1\n");
  try {
    registry.run_migrations(doc, 1, 4);
    ADD_FAILURE();
  } catch (const MigrationError& e) {
    EXPECT_EQ(std::string(e.what()), "No migration registered for v2 \u2192 v3.");
  }
  EXPECT_EQ(doc.text(), "config_version: 1\n");
  registry.register_step(2, [](YamlDocument&) {});
  registry.run_migrations(doc, 1, 4);
  EXPECT_EQ(doc.text(), "config_version: 4\none: true\n");
  registry.run_migrations(doc, 4, 4);
  EXPECT_EQ(doc.text(), "config_version: 4\none: true\n");
}

TEST_F(Bootstrap, legacy_shows_folder_is_removed) {
  fs::create_directories(dir_ / "shows" / "a");
  spit(dir_ / "keep.txt", "k");
  remove_legacy_shows_dir(dir_, out_.sink());
  EXPECT_FALSE(fs::exists(dir_ / "shows"));
  EXPECT_TRUE(fs::exists(dir_ / "keep.txt"));
  ASSERT_EQ(out_.lines.size(), 1u);
  EXPECT_NE(out_.lines[0].find((dir_ / "shows").string()), std::string::npos);
  out_.lines.clear();
  remove_legacy_shows_dir(dir_, out_.sink());
  EXPECT_TRUE(out_.lines.empty());
}

TEST_F(Bootstrap, first_run_marker) {
  EXPECT_TRUE(is_first_run(dir_));
  mark_first_run_complete(dir_);
  EXPECT_FALSE(is_first_run(dir_));
  EXPECT_EQ(mode_of(dir_), 0700u);
}

TEST_F(Bootstrap, backups_never_overwrite_each_other) {
  spit(root_.path() / "config.yaml", "v1");
  const auto a = backup_config_file(root_.path() / "config.yaml", dir_ / "backups");
  spit(root_.path() / "config.yaml", "v2");
  const auto b = backup_config_file(root_.path() / "config.yaml", dir_ / "backups");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(read_text_file(*a), "v1");
  EXPECT_EQ(read_text_file(*b), "v2");
  EXPECT_FALSE(backup_config_file(root_.path() / "missing.yaml", dir_ / "backups"));
}

class Stores : public ::testing::Test {
 protected:
  test::TempDir root_;
  fs::path dir_ = root_.path() / ".beatforge";
};

TEST_F(Stores, secrets_are_owner_only_and_read_fresh) {
  EXPECT_FALSE(read_secret(ANTHROPIC_API_KEY_SECRET, dir_));
  const mode_t old_mask = ::umask(0);
  write_secret(ANTHROPIC_API_KEY_SECRET, "sk-ant-1", dir_);
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dir_ / "secrets.json"), 0600u);
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(read_text_file(dir_ / "secrets.json"), "{\n  \"anthropic_api_key\": \"sk-ant-1\"\n}");
  EXPECT_EQ(read_secret(ANTHROPIC_API_KEY_SECRET, dir_), "sk-ant-1");
  ::chmod((dir_ / "secrets.json").c_str(), 0644);
  write_secret("other", "x", dir_);
  EXPECT_EQ(mode_of(dir_ / "secrets.json"), 0600u);
  clear_secret("other", dir_);
  EXPECT_EQ(read_secret(ANTHROPIC_API_KEY_SECRET, dir_), "sk-ant-1");
  clear_secret(ANTHROPIC_API_KEY_SECRET, dir_);
  EXPECT_FALSE(fs::exists(dir_ / "secrets.json"));
  clear_secret(ANTHROPIC_API_KEY_SECRET, dir_);
}

TEST_F(Stores, damaged_or_odd_secrets_read_as_none) {
  fs::create_directories(dir_);
  for (const char* content : {"[1, 2]", "{\"anthropic_api_key\": \"\"}", "{\"anthropic_api_key\": 5}", "{trunc"}) {
    spit(dir_ / "secrets.json", content);
    EXPECT_FALSE(read_secret(ANTHROPIC_API_KEY_SECRET, dir_)) << content;
  }
  spit(dir_ / "secrets.json", "[1, 2]");
  write_secret("a", "b", dir_);
  EXPECT_EQ(read_text_file(dir_ / "secrets.json"), "{\n  \"a\": \"b\"\n}");
}

TEST_F(Stores, secrets_with_control_characters_are_refused_and_masked_when_shown) {
  EXPECT_THROW(write_secret(ANTHROPIC_API_KEY_SECRET, "sk-1\nX: y", dir_), std::invalid_argument);
  EXPECT_THROW(write_secret(ANTHROPIC_API_KEY_SECRET, "sk-1\x7f", dir_), std::invalid_argument);
  EXPECT_FALSE(fs::exists(dir_ / "secrets.json"));
  EXPECT_EQ(mask_secret("sk-ant-api03-abcdefghijklmnop"), "sk-a...mnop");
  EXPECT_EQ(mask_secret("short"), "****");
  EXPECT_EQ(mask_secret(""), "");
}

TEST_F(Stores, preferences_keep_stored_values_and_fall_back_on_damage) {
  EXPECT_EQ(get_pref("audio_wizard_dismissed", false, dir_), false);
  set_pref("audio_wizard_dismissed", true, dir_);
  set_pref("idle_threshold_seconds", 0, dir_);
  EXPECT_EQ(get_pref("audio_wizard_dismissed", false, dir_), true);
  EXPECT_EQ(get_pref("idle_threshold_seconds", 5400, dir_), 0);
  EXPECT_TRUE(get_pref("missing", nullptr, dir_).is_null());
  set_pref("idle_threshold_seconds", "soon", dir_);
  EXPECT_EQ(get_pref_int("idle_threshold_seconds", 5400, dir_), 5400);
  set_pref("idle_threshold_seconds", 60.0, dir_);
  EXPECT_EQ(get_pref_int("idle_threshold_seconds", 5400, dir_), 60);
  EXPECT_EQ(get_pref_string("active_personality", "default", dir_), "default");
  spit(dir_ / "user_prefs.json", "{\"audio_wizard_dismissed\": tr");
  EXPECT_EQ(get_pref("audio_wizard_dismissed", false, dir_), false);
  set_pref("telemetry_opt_in", false, dir_);
  EXPECT_EQ(read_text_file(dir_ / "user_prefs.json"), "{\n  \"telemetry_opt_in\": false\n}");
}

}  // namespace
}  // namespace beatforge
