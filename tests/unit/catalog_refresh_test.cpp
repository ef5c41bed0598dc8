// The catalog refresh against a local HTTP fake of the download endpoint, with archives built
// in the test: the good path, nothing downloaded when up to date, and every refusal leaving
// the previous overlay and no staging folder behind.
#include "fixtures/refresh.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>


#include "fixtures/stamp.h"
#include "support/fake_http.h"
#include "support/tarball.h"
#include "support/temp_dir.h"

namespace beatforge {
namespace {

namespace fs = std::filesystem;
using test::TarMember;

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string yaml_template(const std::string& name) {
  return "name: " + name + "\nchannels: 1\ncategory: par\nchannel_map:\n  1: dimmer\n";
}

// The download endpoint: latest.json and an archive, each replaceable; every request seen.
class CatalogRefresh : public ::testing::Test {
 protected:
  // Runs before each test and is also called again for each refusal case. It restores the handler,
  // archive, manifest and addresses but leaves home_ alone, so an overlay installed earlier is
  // still on disk afterwards. It does not reset the size and member limits in options_.
  void SetUp() override {
    // One top folder holds two templates and an index. The index does not count as a fixture,
    // which is why the tests expect 2 and not 3.
    publish(test::make_tar_gz({{"catalog/", "", TarMember::folder},
                               {"catalog/acme-par.yaml", yaml_template("Acme PAR")},
                               {"catalog/acme-spot.yaml", yaml_template("Acme Spot")},
                               {"catalog/_catalog_index.json", "[]"}}));
    // The handler runs on a server thread while the test may publish, hence the lock. Each return
    // also ends the handler early, so the 404 below is reached for unknown paths only.
    server_.set([this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (req.path == "/catalog/latest.json") return res.set_content(manifest_.dump(), "application/json");
      if (req.path == "/catalog/latest.tar.gz" || req.path == "/mirror/v2.tar.gz") {
        return res.set_content(archive_, "application/gzip");
      }
      res.status = 404;
    });
    options_.base_url = server_.url() + "/catalog";
    options_.user_dir = home_.path() / ".beatforge";
    // The first directory is left empty, so the templates this catalog lists come from the overlay
    // and the list is empty until a refresh succeeds.
    options_.catalog = std::make_shared<Catalog>(CatalogDirs{{}, overlay()});
  }

  // Archive and manifest change under one lock, so a request never sees a new archive announced by
  // an old hash. The hash is computed from the given bytes, whatever they are, so even a broken
  // archive passes the hash check.
  void publish(const std::string& archive, Json extra = Json::object()) {
    std::lock_guard<std::mutex> lock(mutex_);
    archive_ = archive;
    manifest_ = Json{{"schema_version", 1}, {"hash", test::sha256_of(archive)}, {"generated_at", "2026-12-01T10:00:00Z"},
                     {"fixture_count", 2}};
    // Applied last, so extra can override a field set above, such as hash, as well as add one,
    // such as tarball_url.
    for (const auto& [k, v] : extra.items()) manifest_[k] = v;
  }
  fs::path overlay() const { return home_.path() / ".beatforge" / "catalog_overlay"; }
  long archive_requests() const {
    long n = 0;
    // The comparison adds 1 for a path containing .tar.gz and 0 for the manifest, so this counts
    // downloads whichever address served them.
    for (const auto& s : server_.seen()) n += s.path.find(".tar.gz") != std::string::npos;
    return n;
  }
  // Nothing but the overlay (and its .old while swapping) may remain beside the user files.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    // Throws if the user folder does not exist, so call this after a refresh has created it.
    for (const auto& e : fs::directory_iterator(options_.user_dir)) {
      const std::string name = e.path().filename().string();
      if (name != "catalog_overlay") names.push_back(name);
    }
    return names;
  }

  test::TempDir home_;
  test::FakeHttpServer server_;
  std::mutex mutex_;
  std::string archive_;
  Json manifest_;
  RefreshOptions options_;
};

TEST_F(CatalogRefresh, a_new_snapshot_becomes_the_overlay_and_is_listed_at_once) {
  EXPECT_TRUE(options_.catalog->list_templates().empty());
  std::vector<Json> stages;
  const Json result = fetch_and_apply_snapshot(options_, [&](const Json& e) {
    // The event is stored before the throw, so the four stages compared below also prove that the
    // refresh went on after the first exception.
    stages.push_back(e);
    throw std::runtime_error("a broken progress callback is ignored");
  });
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["up_to_date"], false);
  EXPECT_EQ(result["fixture_count"], 2);
  EXPECT_EQ(result["previous_count"], 0);
  EXPECT_EQ(result["manifest"], manifest_);
  EXPECT_EQ(stages, (std::vector<Json>{Json{{"stage", "checking"}},
                                       Json{{"stage", "downloading"}, {"url", options_.base_url + "/latest.tar.gz"}},
                                       Json{{"stage", "extracting"}, {"bytes", archive_.size()}},
                                       Json{{"stage", "done"}, {"fixture_count", 2}}}));
  // The single top folder's content is the overlay, with the manifest beside the templates.
  EXPECT_TRUE(fs::is_regular_file(overlay() / "acme-par.yaml"));
  EXPECT_EQ(read_local_manifest(overlay()), manifest_);
  EXPECT_EQ(options_.catalog->list_templates().size(), 2u);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  for (const auto& seen : server_.seen()) EXPECT_EQ(seen.header("User-Agent"), "Beatforge-Catalog-Refresh/1");

  // Unchanged: nothing downloaded.
  const Json again = fetch_and_apply_snapshot(options_);
  EXPECT_EQ(again["up_to_date"], true);
  EXPECT_EQ(again["previous_count"], 2);
  // Still the download of the first run: the second call fetched the manifest and stopped there.
  // The forced run and the run after the removal add one each, giving the 3 checked at the end.
  EXPECT_EQ(archive_requests(), 1);
  // Forced, or the overlay removed by hand: downloaded again.
  EXPECT_EQ(fetch_and_apply_snapshot(options_, {}, true)["up_to_date"], false);
  // The stored manifest lies inside the overlay and goes with it, so an unchanged server snapshot
  // no longer counts as up to date.
  fs::remove_all(overlay());
  EXPECT_EQ(fetch_and_apply_snapshot(options_)["up_to_date"], false);
  EXPECT_EQ(archive_requests(), 3);
}

TEST_F(CatalogRefresh, a_named_archive_address_is_used_and_two_top_folders_stay_folders) {
  // With two top folders there is no single one to unwrap, so a and b are kept. Their templates
  // then lie one level down, where count_overlay_templates does not count them, hence the 0 below.
  publish(test::make_tar_gz({{"a/x.yaml", yaml_template("X")}, {"b/y.yaml", yaml_template("Y")}}),
          Json{{"tarball_url", server_.url() + "/mirror/v2.tar.gz"}});
  fetch_and_apply_snapshot(options_);
  EXPECT_TRUE(fs::is_regular_file(overlay() / "a" / "x.yaml"));
  EXPECT_TRUE(fs::is_regular_file(overlay() / "b" / "y.yaml"));
  EXPECT_EQ(count_overlay_templates(overlay()), 0);
  EXPECT_EQ(server_.seen().back().path, "/mirror/v2.tar.gz");
}

TEST_F(CatalogRefresh, refusals_leave_the_previous_overlay_and_no_staging_folder) {
  // Installs the good snapshot that each refusal below has to leave in place.
  fetch_and_apply_snapshot(options_);
  // Compared after each case: the content alone would not show that the overlay had been replaced
  // by a fresh copy of the same snapshot.
  const auto before = fs::last_write_time(overlay() / "acme-par.yaml");
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string message;  // the whole message, or its start when it ends with "…"
  };
  const std::string good = archive_;
  // The returned function outlives this call, so it holds its own copy of members; a reference
  // would dangle by the time arrange runs.
  const auto with_members = [&](std::vector<TarMember> members) {
    return [this, members] { publish(test::make_tar_gz(members)); };
  };
  // The expected texts are built once, here. They stay right although SetUp runs again per case,
  // because server_ and so its address last for the whole test. In the first case the digits are
  // correct and only their case differs, so the hash comparison has to be case-sensitive.
  const std::vector<Case> cases = {
      {"upper-case hash", [&] { publish(good, Json{{"hash", upper(test::sha256_of(good))}}); },
       "Downloaded tarball hash mismatch: expected " + upper(test::sha256_of(good)).substr(0, 12) + "\u2026, got " +
           test::sha256_of(good).substr(0, 12) + "\u2026. Server may be mid-deploy; try again in a minute."},
      {"manifest missing", [&] { server_.set([](const httplib::Request&, httplib::Response& res) { res.status = 404; }); },
       "Server returned HTTP 404 for " + options_.base_url + "/latest.json"},
      {"manifest not JSON",
       [&] { server_.set([](const httplib::Request&, httplib::Response& res) { res.set_content("<html>", "text/html"); }); },
       "Manifest is not valid JSON: \u2026"},
      {"manifest without hash",
       [&] { server_.set([](const httplib::Request&, httplib::Response& res) { res.set_content("{\"hash\": \"\"}", "application/json"); }); },
       "Manifest is missing required fields"},
      {"symbolic link", with_members({{"ok.yaml", "x"}, {"evil.yaml", "", TarMember::symlink, "/etc/passwd"}}),
       "Tarball contains link member: evil.yaml"},
      {"hard link", with_members({{"ok.yaml", "x"}, {"hard.yaml", "", TarMember::hardlink, "ok.yaml"}}),
       "Tarball contains link member: hard.yaml"},
      {"device", with_members({{"null", "", TarMember::device}}), "Tarball contains non-regular member: null"},
      {"dot-dot", with_members({{"ok/../../evil.yaml", "x"}}), "Tarball member escapes target dir: ok/../../evil.yaml"},
      {"absolute", with_members({{"/tmp/evil.yaml", "x"}}), "Tarball member escapes target dir: /tmp/evil.yaml"},
      {"unpacks too large",
       [&] {
         // 2 MiB of zeros compress to a tiny archive, so the download limit cannot catch it; the
         // refusal has to come from counting unpacked bytes against this 1 MiB.
         options_.max_extracted_bytes = 1024 * 1024;
         publish(test::make_tar_gz({{"zeros.yaml", std::string(2 * 1024 * 1024, '\0')}}));
       },
       "Tarball unpacks to more than 1 MB \u2014 refusing it."},
      {"too many members",
       [&] {
         options_.max_members = 3;
         publish(test::make_tar_gz({{"a.yaml", "x"}, {"b.yaml", "x"}, {"c.yaml", "x"}, {"d.yaml", "x"}}));
       },
       "Tarball has more than 3 members \u2014 refusing it."},
      {"declared 60 MiB",
       [&] {
         server_.set([this](const httplib::Request& req, httplib::Response& res) {
           if (req.path == "/catalog/latest.json") return res.set_content(manifest_.dump(), "application/json");
           // The length is announced up front: 60 * 1024 * 1024 bytes read as 60.0 MB in the
           // message. That figure shows the refusal rests on the announced size; counting received
           // bytes would stop just past 50, as in the next case.
           res.set_content_provider(60ull * 1024 * 1024, "application/gzip",
                                    [](size_t, size_t, httplib::DataSink& sink) {
                                      const std::string block(4096, 'z');
                                      return sink.write(block.data(), block.size());
                                    });
         });
       },
       "Tarball is 60.0 MB \u2014 refusing to extract anything over 50 MB."},
      {"endless chunked body",
       [&] {
         server_.set([this](const httplib::Request& req, httplib::Response& res) {
           if (req.path == "/catalog/latest.json") return res.set_content(manifest_.dump(), "application/json");
           // A chunked body announces no length and this one never signals its end, so the client
           // has to count what arrives. It gives up just past the limit, and the expected text
           // leaves the decimals open.
           res.set_chunked_content_provider("application/gzip", [](size_t, httplib::DataSink& sink) {
             const std::string block(64 * 1024, 'z');
             return sink.write(block.data(), block.size());
           });
         });
       },
       "Tarball is 50.\u2026"},
      {"redirect to a file",
       [&] {
         // The good archive and its true hash are announced, so nothing but the redirect can cause
         // the refusal.
         publish(good, Json{{"tarball_url", server_.url() + "/to-file"}});
         server_.set([this](const httplib::Request& req, httplib::Response& res) {
           if (req.path == "/catalog/latest.json") return res.set_content(manifest_.dump(), "application/json");
           res.status = 302;
           res.set_header("Location", "file:///etc/passwd");
         });
       },
       "Failed to fetch " + server_.url() + "/to-file: only https addresses (or http on this computer) and at most 5 "
       "redirects are followed"},
  };
  for (const Case& c : cases) {
    // SetUp does not touch these limits; without the reset, the 1 MiB and 3-member limits would
    // leak into the cases that follow.
    options_.max_extracted_bytes = RefreshOptions{}.max_extracted_bytes;
    options_.max_members = RefreshOptions{}.max_members;
    SetUp();  // a fresh endpoint serving the good snapshot, then this case's change
    c.arrange();
    try {
      // Forced, because the good snapshot is already installed: in the redirect case the hash
      // matches, and an unforced call would report up to date without reaching the download.
      fetch_and_apply_snapshot(options_, {}, true);
      ADD_FAILURE() << c.what;
    } catch (const RefreshError& e) {
      const std::string message = e.what();
      // The ellipsis takes three bytes in UTF-8, so three are cut off and the rest is matched as a
      // prefix: "Tarball is 50." accepts whatever decimals follow. An ellipsis inside a message,
      // as in the hash case, does not count and the whole text is compared.
      if (c.message.size() >= 3 && c.message.compare(c.message.size() - 3, 3, "\u2026") == 0) {
        EXPECT_EQ(message.rfind(c.message.substr(0, c.message.size() - 3), 0), 0u) << c.what << ": " << message;
      } else {
        EXPECT_EQ(message, c.message) << c.what;
      }
    }
    EXPECT_EQ(fs::last_write_time(overlay() / "acme-par.yaml"), before) << c.what;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.what;
  }
}

TEST_F(CatalogRefresh, an_unreadable_archive_and_a_failed_swap_keep_the_old_overlay) {
  fetch_and_apply_snapshot(options_);
  // The manifest carries the hash of this very text, so the hash check passes and the failure
  // comes from unpacking.
  publish("this is not gzip");
  EXPECT_THROW(fetch_and_apply_snapshot(options_, {}, true), std::runtime_error);
  EXPECT_TRUE(fs::is_regular_file(overlay() / "acme-par.yaml"));

  publish(test::make_tar_gz({{"new.yaml", yaml_template("New")}}));
  int renames = 0;
  // Replaces the rename step of the swap. The first call is carried out and the second fails, at a
  // point where the old overlay has been moved aside and must be put back.
  options_.rename = [&](const fs::path& from, const fs::path& to) {
    if (++renames == 2) throw std::system_error(std::make_error_code(std::errc::io_error), "rename");
    fs::rename(from, to);
  };
  EXPECT_THROW(fetch_and_apply_snapshot(options_, {}, true), std::system_error);
  EXPECT_TRUE(fs::is_regular_file(overlay() / "acme-par.yaml"));
  EXPECT_FALSE(fs::exists(overlay() / "new.yaml"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  // A count of 2 means that putting the old overlay back does not go through this hook.
  EXPECT_EQ(renames, 2);
}

}  // namespace
}  // namespace beatforge
