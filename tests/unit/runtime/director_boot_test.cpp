/*
 * Covers the start steps for the personality and the director, and the later exchange of the
 * director's backend. The steps share one BootContext: they read the config, the saved preferences
 * and the command line, fill the holders in Subsystems, and report through the show state and its
 * log. The reload works on a director that is already running and reads the config file again. It
 * therefore depends on _start_director having run before, and without that it answers with a note.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "config/config.h"
#include "config/user_prefs.h"
#include "core/state.h"
#include "director/base.h"
#include "director/claude.h"
#include "runtime/command_line.h"
#include "runtime/director_boot.h"
#include "support/config_home.h"

namespace beatforge {
namespace {

// The personality and director steps of the boot, and the director's backend reload, with
// HOME in a fresh folder. Directors started here are stopped by the fixture: nothing is sent
// (no key, and the first call would come after a 10 s warm-up).
class DirectorBoot : public ::testing::Test {
 protected:
  // boot_ receives the fixture's own shared pointers, so changes a test makes through args_,
  // config_ or state_ are seen by the step it calls.
  void SetUp() override {
    ::unsetenv("ANTHROPIC_API_KEY");
    boot_.state = state_;
    boot_.config = config_;
    boot_.args = args_;
    boot_.subsystems = subsystems_;
  }
  // The holder is empty in tests that start no director, hence the check.
  void TearDown() override {
    if (auto d = subsystems_->director.get()) d->stop();
  }
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    for (const auto& e : state_->recent_log(100)) out.push_back(e.message);
    return out;
  }
  bool logged(const std::string& line) const {
    const auto lines = log();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // Declared first and so destroyed last: the home folder outlives the objects below that may
  // still use it.
  test::ConfigHome home_;
  std::shared_ptr<ShowState> state_ = std::make_shared<ShowState>();
  std::shared_ptr<BeatforgeConfig> config_ = std::make_shared<BeatforgeConfig>();
  std::shared_ptr<CommandLine> args_ = std::make_shared<CommandLine>();
  std::shared_ptr<Subsystems> subsystems_ = std::make_shared<Subsystems>();
  BootContext boot_;
};

TEST_F(DirectorBoot, the_saved_personality_is_activated_and_an_unknown_one_falls_back_to_default) {
  for (const auto& [saved, active, name] : {std::tuple{"hype", "hype", "Hype"}, std::tuple{"party", "default", "Default"}}) {
    set_pref("active_personality", saved, home_.prefs_dir());
    // A fresh Subsystems per pass, so the manager from the first pass can't answer for the second.
    // state_ is kept, which means the second pass has to overwrite "hype" with "default".
    auto subsystems = std::make_shared<Subsystems>();
    boot_.subsystems = subsystems;
    _start_personality(boot_);
    EXPECT_EQ(subsystems->personality_mgr->active_id(), active);
    EXPECT_EQ(state_->active_personality.get(), active);
    EXPECT_EQ(log().back(), std::string("Vexa personality: ") + name);
  }
}

TEST_F(DirectorBoot, the_director_starts_on_the_configured_model_and_a_disabled_one_is_paused_at_once) {
  // enabled is the quoted text "false", not a YAML boolean, and must still count as disabled.
  home_.use_config(*config_, "director:\n  enabled: \"false\"\n  model: claude-sonnet-4-5\n");
  _start_director(boot_);
  auto director = subsystems_->director.get();
  ASSERT_NE(director, nullptr);
  EXPECT_EQ(director->backend_name(), "Claude (sonnet)");
  EXPECT_EQ(state_->director_backend.get(), "Claude (sonnet)");
  // Disabled doesn't mean absent: the director is created and logged as started, then paused.
  EXPECT_TRUE(director->is_paused());
  EXPECT_FALSE(state_->director_enabled.load());
  EXPECT_TRUE(logged("Director: started"));
}

TEST_F(DirectorBoot, no_director_on_the_command_line_starts_none) {
  args_->no_director = true;
  _start_director(boot_);
  EXPECT_EQ(subsystems_->director.get(), nullptr);
}

TEST_F(DirectorBoot, an_unknown_backend_warns_and_keeps_the_users_model) {
  home_.use_config(*config_, "director:\n  backend: gpt\n  model: claude-opus-4\n");
  const auto backend = create_director_backend(*config_, *state_);
  // Only the backend name is replaced. The model is taken from the config, so claude-opus-4 still
  // gives the opus variant.
  EXPECT_EQ(backend->name(), "Claude (opus)");
  EXPECT_EQ(log().back(), "Director: unknown backend 'gpt', falling back to Claude");
}

TEST_F(DirectorBoot, the_reload_reads_the_file_again_and_swaps_the_backend) {
  home_.use_config(*config_, "director:\n  model: claude-haiku-4-5-20251001\n");
  // With no director running the reply is still ok, with a null backend and a note, so callers
  // can't take ok alone as proof of an exchange.
  EXPECT_EQ(_reload_director_backend(*state_, *config_, *subsystems_),
            (Json{{"ok", true}, {"backend", nullptr}, {"note", "director not running"}}));
  _start_director(boot_);
  // The dashboard saved another model in the file; the running record has not seen it.
  std::ofstream(home_.config_file()) << "director:\n  model: claude-sonnet-4-5\n";
  // config_ was loaded with the haiku model, so a reply naming sonnet proves that the reload read
  // the file and not the record in memory.
  EXPECT_EQ(_reload_director_backend(*state_, *config_, *subsystems_),
            (Json{{"ok", true}, {"backend", "Claude (sonnet)"}}));
  EXPECT_EQ(subsystems_->director.get()->backend_name(), "Claude (sonnet)");
  EXPECT_EQ(state_->director_backend.get(), "Claude (sonnet)");
  EXPECT_EQ(log().back(), "Director: backend reloaded (Claude (sonnet))");
  // A file that no longer reads leaves the running backend alone.
  std::ofstream(home_.config_file()) << "director: [unclosed\n";
  const Json failed = _reload_director_backend(*state_, *config_, *subsystems_);
  EXPECT_EQ(failed["ok"], false);
  // Only the fixed beginning is compared, as the rest is the parser's own wording.
  EXPECT_EQ(failed["error"].get<std::string>().rfind("backend rebuild failed: ", 0), 0u);
  // The new backend has to be built completely before it replaces the old one, otherwise a broken
  // file would leave the director without any.
  EXPECT_EQ(subsystems_->director.get()->backend_name(), "Claude (sonnet)");
}

}  // namespace
}  // namespace beatforge
