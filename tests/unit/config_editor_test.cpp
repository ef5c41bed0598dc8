// Byte-exact tests of the round-trip editors: each case is a small file, one operation,
// and the exact text expected afterwards.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <functional>

#include "config/config_file.h"
#include "config/config_writer.h"
#include "config/yaml_edit.h"
#include "director/config_io.h"
#include "dmx/config_io.h"
#include "fixtures/config_io.h"
#include "govee/config_io.h"
#include "midi/config_io.h"
#include "support/temp_dir.h"

namespace beatforge {
namespace {

namespace fs = std::filesystem;
using Op = std::function<void(const fs::path&)>;

std::string slurp(const fs::path& p) { return read_text_file(p); }

// Binary mode keeps the bytes as given, so the CRLF cases stay exact. The stream closes on return,
// which flushes the text before an operation opens the file; an existing file is truncated.
void spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// before and after are whole file texts, not fragments, so a stray change anywhere in the file
// fails the case.
struct EditCase {
  const char* what;
  std::string before;
  Op op;
  std::string after;
};

// Long enough that a writer which folds long lines would give itself away by breaking it.
const std::string LONG_VALUE(5000, 'x');

// The cases pin two rules: bytes outside the edited value stay as they were, and new text follows
// the style of the file, such as its line endings. A new key goes to the end of its section and a
// new section to the end of the file.
std::vector<EditCase> edit_cases() {
  // Some expected texts also show how values are converted: write_midi stores an empty port as
  // auto, a port name containing a colon and a space is quoted, and 2.0 keeps its dot so that it
  // reads back as a float. Where the file says yes and true is written, the value is already equal
  // and the spelling stays.
  return {
      {"comment above a section and after a key survive write_enabled",
       "# DMX output\ndmx:\n  enabled: auto\n  protocol: artnet  # node speaks Art-Net 4\n",
       [](const fs::path& p) { dmx_io::write_enabled(p, false); },
       "# DMX output\ndmx:\n  enabled: false\n  protocol: artnet  # node speaks Art-Net 4\n"},
      {"single quotes survive an unrelated write; a new top-level key goes to the end",
       "fixtures:\n  - name: 'Front Wash'\n    address: 1\n",
       [](const fs::path& p) { update_config_top_level(p, "autoplay", false); },
       "fixtures:\n  - name: 'Front Wash'\n    address: 1\nautoplay: false\n"},
      {"an existing top-level key keeps its place and its comment",
       "autoplay: true  # start playing\nfixtures: []\n",
       [](const fs::path& p) { update_config_top_level(p, "autoplay", false); },
       "autoplay: false  # start playing\nfixtures: []\n"},
      {"fixtures: [] becomes a block list, keeping the comment on its line",
       "# rig\nfixtures: []  # add here\nmidi:\n  enabled: false\n",
       [](const fs::path& p) {
         // JSON object keys are strings, yet the channel numbers come out as plain 1 and 2, not
         // quoted.
         fixtures_io::write_fixtures(
             p, Json::parse(R"([{"name":"Par 1","address":1,"universe":0,"channel_map":{"1":"dimmer","2":"red"}}])"));
       },
       "# rig\nfixtures:  # add here\n  - name: Par 1\n    address: 1\n    universe: 0\n    channel_map:\n"
       "      1: dimmer\n      2: red\nmidi:\n  enabled: false\n"},
      {"a block list is replaced; the comment above its first item stays",
       "fixtures:\n  # my pars\n  - name: A\n    address: 1\n  - name: B  # old\n    address: 9\nmidi: {}\n",
       [](const fs::path& p) { fixtures_io::write_fixtures(p, Json::parse(R"([{"name":"A","address":1}])")); },
       "fixtures:\n  # my pars\n  - name: A\n    address: 1\nmidi: {}\n"},
      {"a read-change-write of the list keeps the quotes of unchanged entries",
       "fixtures:\n  - name: 'Front Wash'\n    address: 1\n    role: \"wash\"\n",
       [](const fs::path& p) {
         // The Json list carries no quoting, so the writer has to match the new list against the
         // entries in the file. The unchanged name and role keep their quotes, and only the
         // address goes from 1 to 5.
         Json list = fixtures_io::read_fixtures(p);
         list[0]["address"] = 5;
         fixtures_io::write_fixtures(p, list);
       },
       "fixtures:\n  - name: 'Front Wash'\n    address: 5\n    role: \"wash\"\n"},
      {"an empty list is written as []",
       "fixtures:\n  - name: A\nautoplay: true\n",
       [](const fs::path& p) { fixtures_io::write_fixtures(p, Json::array()); },
       "fixtures: []\nautoplay: true\n"},
      {"a missing section is appended, also to a file without a final newline",
       "autoplay: true",
       [](const fs::path& p) { midi_io::write_midi(p, true, "", "Launchpad: MIDI 1"); },
       "autoplay: true\nmidi:\n  enabled: true\n  input_port: auto\n  output_port: 'Launchpad: MIDI 1'\n"},
      {"a null section gets its key below it",
       "dmx:  # output\nautoplay: true\n",
       [](const fs::path& p) { dmx_io::write_enabled(p, true); },
       "dmx:  # output\n  enabled: true\nautoplay: true\n"},
      {"a flow section that gains a key is rewritten as a block",
       "dmx: {enabled: auto}\nmidi: {}\n",
       [](const fs::path& p) { dmx_io::write_protocol(p, "sacn"); },
       "dmx:\n  enabled: auto\n  protocol: sacn\nmidi: {}\n"},
      {"CRLF line endings are kept and used for new lines",
       "dmx:\r\n  enabled: auto\r\n",
       [](const fs::path& p) { dmx_io::write_protocol(p, "sacn"); },
       "dmx:\r\n  enabled: auto\r\n  protocol: sacn\r\n"},
      {"offsets after non-ASCII text are right",
       "# Bühne \xF0\x9F\x8E\x9B\nname: \"Caf\xC3\xA9 \xE2\x80\x94 Licht\"\ndmx:\n  protocol: artnet\n",
       [](const fs::path& p) { dmx_io::write_protocol(p, "both"); },
       "# Bühne \xF0\x9F\x8E\x9B\nname: \"Caf\xC3\xA9 \xE2\x80\x94 Licht\"\ndmx:\n  protocol: both\n"},
      {"a 5,000-column value stays whole and untouched",
       "director:\n  model: " + LONG_VALUE + "\n  enabled: true\n",
       [](const fs::path& p) { director_io::write_director(p, false, "claude", std::string(5000, 'x')); },
       "director:\n  model: " + LONG_VALUE + "\n  enabled: false\n  backend: claude\n"},
      {"a 5,000-column fixture value is written on one line",
       "fixtures: []\n",
       [](const fs::path& p) { fixtures_io::write_fixtures(p, Json::array({Json{{"name", std::string(5000, 'y')}}})); },
       "fixtures:\n  - name: " + std::string(5000, 'y') + "\n"},
      {"anchors, aliases and merge keys elsewhere are left alone",
       "defaults: &d\n  role: wash\nfixtures:\n  - <<: *d\n    name: A\nautoplay: true\n",
       [](const fs::path& p) { update_config_top_level(p, "autoplay", false); },
       "defaults: &d\n  role: wash\nfixtures:\n  - <<: *d\n    name: A\nautoplay: false\n"},
      {"texts that would read as something else are quoted",
       "dmx:\n  protocol: artnet\n",
       [](const fs::path& p) { dmx_io::write_protocol(p, "yes"); },
       "dmx:\n  protocol: 'yes'\n"},
      {"write_nodes keeps only ip and a whole-number universe",
       "dmx:\n  nodes: []  # nodes\n",
       [](const fs::path& p) {
         // The universe arrives as the text "2" and is written as the number 2; label is not a
         // known field and is dropped.
         dmx_io::write_nodes(p, Json::parse(R"([{"ip":"10.0.0.5","universe":"2","label":"stage left"}])"));
       },
       "dmx:\n  nodes:  # nodes\n    - ip: 10.0.0.5\n      universe: 2\n"},
      {"write_devices drops empty role and names a device by its SKU",
       "govee:\n  enabled: true\n",
       [](const fs::path& p) {
         // Without a name the device takes its SKU, H6159, as name. The empty role and the unknown
         // extra are left out, and the devices key is created because the section lacks it.
         govee_io::write_devices(p, Json::parse(R"([{"sku":"H6159","role":"","ble_id":"AA:BB","extra":1}])"));
       },
       "govee:\n  enabled: true\n  devices:\n    - sku: H6159\n      name: H6159\n      ble_id: AA:BB\n"},
      {"update_config_value creates a missing section; floats keep a dot",
       "# top\nautoplay: true\n",
       [](const fs::path& p) { update_config_value(p, "audio", "gain", 2.0); },
       "# top\nautoplay: true\naudio:\n  gain: 2.0\n"},
      {"a block scalar value collapses to one line",
       "director:\n  model: |\n    long\n    text\n  enabled: true\n",
       [](const fs::path& p) { director_io::write_director(p, true, "claude", "m1"); },
       "director:\n  model: m1\n  enabled: true\n  backend: claude\n"},
      {"an empty file gains the section",
       "",
       [](const fs::path& p) { govee_io::write_enabled(p, true); },
       "govee:\n  enabled: true\n"},
      {"writing the value already there changes nothing",
       "dmx:\n  enabled: yes  # on\n",
       [](const fs::path& p) { dmx_io::write_enabled(p, true); },
       "dmx:\n  enabled: yes  # on\n"},
  };
}

TEST(ConfigEditors, each_operation_changes_only_the_intended_bytes) {
  test::TempDir dir;
  const fs::path file = dir.path() / "config.yaml";
  for (const EditCase& c : edit_cases()) {
    spit(file, c.before);
    try {
      // An exception fails this case alone; the comparison is then skipped and the loop goes on
      // with the next case.
      c.op(file);
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.what << ": threw " << e.what();
      continue;
    }
    EXPECT_EQ(slurp(file), c.after) << c.what;
  }
}

// message is a fragment that must occur in the error text, while before doubles as the text
// expected afterwards.
struct RefusalCase {
  const char* what;
  std::string before;
  Op op;
  const char* message;
};

TEST(ConfigEditors, refused_edits_leave_the_file_untouched) {
  // Part of the cases pass bad values, the others aim at YAML that cannot be edited in place.
  // Writing over an alias or into a merged map would cut a link to another part of the file, and
  // replacing an anchored value would leave its alias pointing at nothing. In the node case the
  // first entry is valid, yet nothing of it is written; the message counts from 1, so the second
  // node is #2.
  const RefusalCase cases[] = {
      {"node without ip", "dmx:\n  nodes: []\n",
       [](const fs::path& p) { dmx_io::write_nodes(p, Json::parse(R"([{"ip":"10.0.0.1"},{"universe":1}])")); },
       "DMX node #2 missing 'ip' field"},
      {"device without sku", "govee: {}\n",
       [](const fs::path& p) { govee_io::write_devices(p, Json::parse(R"([{"name":"Lamp"}])")); },
       "missing 'sku'"},
      {"backend other than claude", "director:\n  backend: claude\n",
       [](const fs::path& p) { director_io::write_director(p, true, "openai", "gpt"); },
       "backend must be one of ['claude']"},
      {"target is an alias", "base: &b auto\ndmx:\n  enabled: *b\n",
       [](const fs::path& p) { dmx_io::write_enabled(p, true); }, "alias"},
      {"target map uses a merge key", "x: &x {protocol: sacn}\ndmx:\n  <<: *x\n",
       [](const fs::path& p) { dmx_io::write_enabled(p, true); }, "merge key"},
      {"target carries an anchor", "fixtures: &f []\nbackup: *f\n",
       [](const fs::path& p) { fixtures_io::write_fixtures(p, Json::array({Json{{"name", "A"}}})); }, "anchor"},
      {"duplicate key", "dmx:\n  enabled: auto\ndmx:\n  protocol: sacn\n",
       [](const fs::path& p) { dmx_io::write_enabled(p, true); }, "duplicate key 'dmx'"},
      {"two documents", "dmx: {}\n---\nmidi: {}\n", [](const fs::path& p) { dmx_io::write_enabled(p, true); },
       "more than one YAML document"},
      {"top level not a block map", "{dmx: {}}\n", [](const fs::path& p) { dmx_io::write_enabled(p, true); },
       "not a block map"},
      {"section is not a map", "dmx: 5\n", [](const fs::path& p) { dmx_io::write_enabled(p, true); },
       "not a map"},
      {"syntax error", "dmx:\n  enabled: [auto\n", [](const fs::path& p) { dmx_io::write_enabled(p, true); },
       "YAML syntax error"},
      {"invalid UTF-8 value", "midi: {}\n",
       [](const fs::path& p) { midi_io::write_midi(p, true, "bad\xFF", ""); }, "UTF-8"},
  };
  test::TempDir dir;
  const fs::path file = dir.path() / "config.yaml";
  for (const RefusalCase& c : cases) {
    spit(file, c.before);
    try {
      c.op(file);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
    // Runs whether the operation threw or not, so a refusal that had already written something is
    // caught too.
    EXPECT_EQ(slurp(file), c.before) << c.what;
  }
  // No temporary file is left behind by refusals.
  std::size_t entries = 0;
  // The lock file may stay after an edit and is not counted. The remaining entry is config.yaml
  // itself, hence the 1 below.
  for (const auto& e : fs::directory_iterator(dir.path())) entries += e.path().filename() != "config.yaml.lock";
  EXPECT_EQ(entries, 1u);
}

TEST(ConfigEditors, missing_file_is_reported_by_path) {
  test::TempDir dir;
  const fs::path file = dir.path() / "nope.yaml";
  // One reader and two writers: both kinds have to report the same whole message, path included.
  const std::function<void()> ops[] = {
      [&] { dmx_io::read_dmx(file); },
      [&] { fixtures_io::write_fixtures(file, Json::array()); },
      [&] { update_config_top_level(file, "autoplay", true); },
  };
  for (const auto& op : ops) {
    try {
      op();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "Config file not found: " + file.string());
    }
  }
  // The writers must not create the file they failed to find.
  EXPECT_FALSE(fs::exists(file));
}

TEST(ConfigEditors, readers_apply_defaults_and_truth_values) {
  test::TempDir dir;
  const fs::path file = dir.path() / "config.yaml";
  // The word is matched without regard to case and returned in lower case; the keys that are
  // absent get their defaults.
  spit(file, "dmx:\n  enabled: AUTO\n");
  EXPECT_EQ(dmx_io::read_dmx(file), Json::parse(R"({"enabled":"auto","protocol":"artnet","nodes":[]})"));
  // YAML's yes has to arrive as the boolean true, and a nodes key without a value is null, which
  // the reader turns into an empty list.
  spit(file, "dmx:\n  enabled: yes\n  nodes:\n");
  EXPECT_EQ(dmx_io::read_dmx(file)["enabled"], true);
  EXPECT_EQ(dmx_io::read_dmx(file)["nodes"], Json::array());
  // Here the sections are missing altogether, and each reader still returns its full set of keys.
  spit(file, "autoplay: true\n");
  EXPECT_EQ(dmx_io::read_dmx(file), Json::parse(R"({"enabled":"auto","protocol":"artnet","nodes":[]})"));
  EXPECT_EQ(govee_io::read_govee(file), Json::parse(R"({"enabled":false,"devices":[]})"));
  EXPECT_EQ(midi_io::read_midi(file), Json::parse(R"({"enabled":false,"input_port":"auto","output_port":"auto"})"));
  EXPECT_EQ(director_io::read_director(file),
            Json::parse(R"({"enabled":true,"backend":"claude","model":"claude-haiku-4-5-20251001",)"
                        R"("api_key_env":"ANTHROPIC_API_KEY"})"));
  // Sections of the wrong type do not throw: a map where a list belongs, or a list where a map
  // belongs, reads as an empty list.
  spit(file, "fixtures: {not: a list}\ngovee: [1]\n");
  EXPECT_EQ(fixtures_io::read_fixtures(file), Json::array());
  EXPECT_EQ(govee_io::read_govee(file)["devices"], Json::array());
}

TEST(ConfigEditors, write_director_never_touches_the_key_settings) {
  test::TempDir dir;
  const fs::path file = dir.path() / "config.yaml";
  spit(file, "director:\n  api_key_env: MY_KEY\n  api_key: 'sk-secret'\n");
  // The section has none of the three written keys, so they are appended in order, and both key
  // settings keep their place, bytes and quotes.
  director_io::write_director(file, true, "claude", "claude-x");
  EXPECT_EQ(slurp(file),
            "director:\n  api_key_env: MY_KEY\n  api_key: 'sk-secret'\n  enabled: true\n  backend: claude\n"
            "  model: claude-x\n");
}

TEST(ConfigFiles, writes_keep_the_mode_and_go_through_a_symlink) {
  test::TempDir dir;
  fs::create_directory(dir.path() / "real");
  const fs::path target = dir.path() / "real" / "config.yaml";
  const fs::path link = dir.path() / "config.yaml";
  spit(target, "autoplay: true\n");
  ::chmod(target.c_str(), 0640);
  // The edit is made through the link. Renaming a new file onto the link's own path would replace
  // the link and leave the target with the old text, so the path has to be resolved first.
  fs::create_symlink(target, link);
  update_config_top_level(link, "autoplay", false);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(target), "autoplay: false\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Stricter than the refusal test: beside the real file not even a lock file is accepted.
  for (const auto& e : fs::directory_iterator(dir.path() / "real")) {
    EXPECT_EQ(e.path().filename(), "config.yaml") << "left behind: " << e.path();
  }
}

TEST(ConfigFiles, atomic_write_failure_leaves_the_old_file) {
  test::TempDir dir;
  const fs::path file = dir.path() / "config.yaml";
  spit(file, "autoplay: true\n");
  // The temporary file cannot be created inside a directory that is a regular file.
  EXPECT_THROW(atomic_write_file(file / "inner.yaml", "x"), std::system_error);
  EXPECT_EQ(slurp(file), "autoplay: true\n");
}

TEST(ConfigFiles, replacement_keeps_the_owner_and_group_of_a_symlinked_target) {
  // Without root the chown below would fail, so the test is skipped instead of reporting a false
  // failure.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
  test::TempDir dir;
  fs::create_directory(dir.path() / "dotfiles");
  const fs::path target = dir.path() / "dotfiles" / "config.yaml";
  const fs::path link = dir.path() / "config.yaml";
  spit(target, "autoplay: true\n");
  // chown takes plain numbers, so no such user or group has to exist. Being unlike the ids of the
  // test process, they show whether the replacement took over the target's owner or the writer's.
  ASSERT_EQ(::chown(target.c_str(), 4321, 8765), 0);
  fs::create_symlink(target, link);
  update_config_top_level(link, "autoplay", false);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
  EXPECT_EQ(slurp(target), "autoplay: false\n");
}

TEST(ConfigFiles, a_write_replaces_the_file_instead_of_writing_into_it) {
  // A hard link taken before the edit still names the old bytes: the new text went to a new file.
  test::TempDir dir;
  const fs::path file = dir.path() / "config.yaml";
  const fs::path before = dir.path() / "before-edit.yaml";
  spit(file, "autoplay: true\n");
  fs::create_hard_link(file, before);
  update_config_top_level(file, "autoplay", false);
  EXPECT_EQ(slurp(before), "autoplay: true\n");
  EXPECT_EQ(slurp(file), "autoplay: false\n");
}

TEST(ConfigFiles, a_write_that_fails_part_way_leaves_the_original_and_no_temporary) {
  test::TempDir dir;
  const fs::path file = dir.path() / "config.yaml";
  const std::string original = "# mine\nautoplay: true\n";
  spit(file, original);
  // A file size limit holds for a whole process, so it is set in a child; in the test process it
  // would also hit later writes.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child may write 16 bytes per file: the 4 KiB text stops part-way (EFBIG, not a signal).
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are both 16 bytes, so the write of 4096 bytes can start but not finish.
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // Exit code 0 means the failure was reported by an exception, 1 that the write claimed to
    // succeed. _exit skips the exit handlers and buffered output inherited from the test process.
    try {
      atomic_write_file(file, std::string(4096, '#'));
    } catch (const std::exception&) {
      ::_exit(0);
    }
    ::_exit(1);
  }
  int status = 0;
  // Waiting first makes sure that the child is done before the folder is inspected.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write must be reported";
  EXPECT_EQ(slurp(file), original);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  // No lock file is allowed for here, so atomic_write_file called directly must not leave one.
  EXPECT_EQ(left, std::vector<std::string>{"config.yaml"});
}

TEST(ConfigFiles, two_processes_editing_different_sections_lose_no_update) {
  test::TempDir dir;
  const fs::path file = dir.path() / "config.yaml";
  spit(file, "# shared\naudio:\n  backend: auto\nmidi:\n  enabled: false\n");
  // Each process makes 40 read-change-write rounds on the same file. If the lock did not cover the
  // whole round, one process could write back a text read before the other's edit and so drop it.
  constexpr int EDITS = 40;
  auto spawn = [&](const char* section) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // An exception must not leave the child, which would otherwise go on as a second copy of the
      // test program; it becomes exit code 1 for the parent to check.
      int status = 0;
      try {
        // Each round adds a new key, k0 to k39, so a lost update shows up as a missing key and is
        // not hidden by a later write.
        for (int i = 0; i < EDITS; ++i) update_config_value(file, section, "k" + std::to_string(i), i);
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    return pid;
  };
  // Both children are started before either is waited for, so that their edits can overlap.
  const pid_t a = spawn("audio");
  const pid_t b = spawn("midi");
  for (pid_t pid : {a, b}) {
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const Json data = YamlDocument(slurp(file)).data();
  for (int i = 0; i < EDITS; ++i) {
    EXPECT_EQ(data["audio"]["k" + std::to_string(i)], i);
    EXPECT_EQ(data["midi"]["k" + std::to_string(i)], i);
  }
  // Position 0 makes rfind a prefix test. The comment and the first key stay on top, since new
  // keys go to the end of their section.
  EXPECT_EQ(slurp(file).rfind("# shared\naudio:\n  backend: auto\n", 0), 0u);
}

TEST(YamlRender, texts_are_quoted_only_when_needed) {
  // Quoted are the texts that YAML, in its 1.1 form too, would read as another type: yes, No and y
  // as booleans, 010 as octal, 1:20 as a base-60 number. A colon forces quotes before a space, so
  // a: b gets them and AA:BB does not. Newline and tab need double quotes, because single quotes
  // have no escapes.
  const std::pair<const char*, const char*> cases[] = {
      {"artnet", "artnet"},      {"Front Wash", "Front Wash"}, {"yes", "'yes'"},       {"No", "'No'"},
      {"null", "'null'"},        {"~", "'~'"},                 {"", "''"},             {"010", "'010'"},
      {"1:20", "'1:20'"},        {"0x1", "'0x1'"},             {".inf", "'.inf'"},     {"1.5", "'1.5'"},
      {"y", "'y'"},              {"- a", "'- a'"},             {"a: b", "'a: b'"},     {"a #b", "'a #b'"},
      {" lead", "' lead'"},      {"it's", "it's"},             {"#x", "'#x'"},         {"[x]", "'[x]'"},
      {"a\nb", "\"a\\nb\""},     {"tab\there", "\"tab\\there\""}, {"10.0.0.5", "10.0.0.5"},
      {"2024-01-02", "'2024-01-02'"}, {"1_000", "'1_000'"},  {"1e5", "'1e5'"},
      {"AA:BB", "AA:BB"},        {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& [text, rendered] : cases) EXPECT_EQ(render_yaml_string(text), rendered) << text;
}

TEST(YamlDocumentEdits, migration_style_key_removal_keeps_comments) {
  YamlDocument doc("# mine\nconfig_version: 3\nactive_show: x  # old\n# keep\ndmx:\n  protocol: sacn\n");
  // The comment on the removed line goes with it, while the one on the next line stays.
  doc.erase_top_level("active_show");
  // The key is given as a path from the top level, here of length one; the value is replaced where
  // it stands, turning 3 into 4.
  doc.set({"config_version"}, 4);
  EXPECT_EQ(doc.text(), "# mine\nconfig_version: 4\n# keep\ndmx:\n  protocol: sacn\n");
}

}  // namespace
}  // namespace beatforge
