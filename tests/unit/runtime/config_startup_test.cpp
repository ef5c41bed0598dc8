/*
 * Covers the path from the command line to a loaded configuration: _resolve_config_path picks the
 * file, _safe_load_config reads it, and _explicit_config_problem words the complaint about an
 * unusable --config. A failed load still returns a usable record with default values. An empty
 * config_path() marks such a record, and the log and notifications in state_ tell the user why.
 * The fixture moves HOME into a temporary folder, so the default path can be created without
 * touching the real one.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "config/config_file.h"
#include "runtime/command_line.h"
#include "core/state.h"
#include "runtime/subsystem_init.h"
#include "support/temp_dir.h"

namespace beatforge {
namespace {

namespace fs = std::filesystem;

class ConfigStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string at once, because the pointer from getenv may become invalid when setenv
    // changes the variable.
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override { ::setenv("HOME", old_home_.c_str(), 1); }
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    for (const auto& e : state_.recent_log(100)) out.push_back(e.message);
    return out;
  }
  // gtest builds a new fixture object for each test, so the folder and the show state start out
  // empty every time.
  test::TempDir home_;
  std::string old_home_;
  ShowState state_;
};

TEST_F(ConfigStartup, default_path_is_bootstrapped_from_the_template) {
  // A default CommandLine names no config, which selects the path under HOME and creates the file
  // there.
  const auto path = _resolve_config_path(CommandLine{}, state_);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, home_.path() / ".beatforge" / "config.yaml");
  EXPECT_TRUE(fs::exists(*path));
  const LoadedConfig loaded = _safe_load_config(path, state_);
  EXPECT_TRUE(loaded.errors.empty());
  EXPECT_EQ(loaded.config->config_path(), path);
  EXPECT_TRUE(loaded.config->autoplay());
}

TEST_F(ConfigStartup, explicit_path_must_exist_and_is_not_bootstrapped) {
  CommandLine args;
  args.config = (home_.path() / "missing.yaml").string();
  EXPECT_FALSE(_resolve_config_path(args, state_));
  EXPECT_EQ(log(), std::vector<std::string>{"Config file not found: " + *args.config});
  // A wrong explicit path must not fall back to the default one, so no folder may appear under
  // HOME.
  EXPECT_FALSE(fs::exists(home_.path() / ".beatforge"));
  std::ofstream(home_.path() / "mine.yaml") << "autoplay: false\n";
  args.config = (home_.path() / "mine.yaml").string();
  EXPECT_EQ(_resolve_config_path(args, state_), home_.path() / "mine.yaml");
  EXPECT_FALSE(_safe_load_config(home_.path() / "mine.yaml", state_).config->autoplay());
}

TEST_F(ConfigStartup, unreadable_yaml_is_backed_up_and_announced) {
  const fs::path file = home_.path() / "config.yaml";
  // The bracket is never closed, which makes this invalid YAML. The comment line with a two-byte
  // UTF-8 character shows whether the backup keeps the user's bytes unchanged.
  const std::string broken = "dmx:\n  enabled: [auto\n# hand edits \xC3\xA9\n";
  std::ofstream(file, std::ios::binary) << broken;
  const LoadedConfig loaded = _safe_load_config(file, state_, home_.path() / "backups");
  // The record is not tied to the broken file, while the file itself stays in place, as the time
  // comparison below reads it again.
  EXPECT_FALSE(loaded.config->config_path());
  // The list holds validation errors only. A file that can't be parsed is reported through the
  // notification instead.
  EXPECT_TRUE(loaded.errors.empty());
  EXPECT_TRUE(loaded.config->autoplay());
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(home_.path() / "backups")) backups.push_back(e.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_text_file(backups[0]), broken);
  // The backup keeps the modification time of the original, not the time of the copy.
  EXPECT_EQ(fs::last_write_time(backups[0]), fs::last_write_time(file));
  const auto notes = state_.get_notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].key, "config_unreadable");
  EXPECT_EQ(notes[0].level, "error");
  EXPECT_EQ(notes[0].title, "Config file unreadable");
  EXPECT_EQ(notes[0].detail, "config.yaml is not valid YAML. Backed up to " + backups[0].string() +
                                 ". Click to reset to defaults.");
  EXPECT_EQ(notes[0].actions, Json::parse(R"([{"id":"config_reset","label":"Reset to defaults"}])"));
  ASSERT_FALSE(log().empty());
  EXPECT_EQ(log().back().rfind("Config is not valid YAML: YAML syntax error", 0), 0u) << log().back();
}

TEST_F(ConfigStartup, other_load_failures_run_on_defaults) {
  const fs::path file = home_.path() / "config.yaml";
  // Valid YAML, but a list at the top level. It parses and then fails the next check, so it takes
  // the path with a log line and no notification or reset offer.
  std::ofstream(file) << "- a list\n";
  const LoadedConfig loaded = _safe_load_config(file, state_);
  EXPECT_FALSE(loaded.config->config_path());
  EXPECT_EQ(log().back(), "Config load error: the configuration's top level is not a map");
  EXPECT_TRUE(state_.get_notifications().empty());
}

TEST_F(ConfigStartup, an_oversized_file_is_refused_as_unreadable_naming_its_size) {
  const fs::path file = home_.path() / "config.yaml";
  {
    std::ofstream out(file, std::ios::binary);
    out << "fixtures:\n";
    // Repeating a well-formed entry leaves the size as the only thing wrong with the file. The
    // loop runs until the limit plus one entry is reached, so the file ends just above the limit
    // and still prints as 8.0 MB.
    const std::string entry = "  - {name: PAR, type: par_rgb, universe: 0, address: 1}\n";
    while (out.tellp() < static_cast<std::streamoff>(MAX_CONFIG_FILE_BYTES + entry.size())) out << entry;
  }
  const auto size = fs::file_size(file);
  const LoadedConfig loaded = _safe_load_config(file, state_, home_.path() / "backups");
  EXPECT_FALSE(loaded.config->config_path());
  // Nothing from the file got into the record, not even the entries below the limit.
  EXPECT_EQ(loaded.config->fixtures(), Json::array());
  const auto notes = state_.get_notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].key, "config_unreadable");
  // Unlike the text for broken YAML, this one mentions no backup.
  EXPECT_EQ(notes[0].detail, fmt::format("config.yaml is {:.1f} MB, far more than any rig needs (the limit is 8 MB). "
                                         "Click to reset to defaults.",
                                         static_cast<double>(size) / (1024.0 * 1024.0)));
  EXPECT_EQ(log().back().rfind("Config file too large: " + file.string() + " is 8.0 MB", 0), 0u) << log().back();
}

TEST_F(ConfigStartup, an_explicit_config_must_name_a_readable_file) {
  const fs::path file = home_.path() / "show.yaml";
  std::ofstream(file) << "autoplay: true\n";
  const fs::path fifo = home_.path() / "pipe.yaml";
  // Opening a FIFO for reading blocks until a writer appears, so a check that opened the path
  // before looking at its type would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // An empty reason means the path must be accepted; the others are the middle part of the
  // expected message.
  const std::vector<std::pair<fs::path, std::optional<std::string>>> cases = {
      {file, std::nullopt},
      {home_.path() / "missing.yaml", "no such file"},
      {home_.path(), "it is a folder, not a file"},
      {fifo, "it is not a regular file"},
  };
  for (const auto& [path, reason] : cases) {
    const auto problem = _explicit_config_problem(path.string());
    if (!reason) {
      EXPECT_FALSE(problem) << *problem;
    } else {
      EXPECT_EQ(problem, "Cannot use --config " + path.string() + ": " + *reason + ".");
    }
  }
  if (::geteuid() != 0) {  // root reads any file
    ::chmod(file.c_str(), 0);
    EXPECT_EQ(_explicit_config_problem(file.string()),
              "Cannot use --config " + file.string() + ": it cannot be read (Permission denied).");
  }
}

TEST_F(ConfigStartup, no_path_gives_an_empty_record) {
  const LoadedConfig loaded = _safe_load_config(std::nullopt, state_);
  EXPECT_FALSE(loaded.config->config_path());
  // Without a file the record still answers with its built-in defaults.
  EXPECT_EQ(loaded.config->dmx()["enabled"], "auto");
}

}  // namespace
}  // namespace beatforge
