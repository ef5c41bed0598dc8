/*
 * Tests the web layer behind the dashboard pages: the request guard, URL decoding, boot JSON, the
 * template cache, static files and the page routes. A page is made by reading a template, putting
 * escaped JSON in place of its placeholder and answering through a Router; boot_of goes the other
 * way and parses the JSON back out of the page. Tests that need files fill a temporary folder of
 * their own through write(). The guard and URL tests call plain functions on literal input, with
 * no server running.
 */
#include "web/pages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/temp_dir.h"
#include "web/request_guard.h"
#include "web/url.h"

namespace beatforge::web {
namespace {
namespace fs = std::filesystem;

// Creates the parent folders first, so callers can name a nested file directly. The stream is a
// temporary that closes at the end of its statement, so the text has been handed to the file
// system before this returns.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Headers are a list of pairs rather than a map, which lets a case carry two Host headers. The
// path is the same throughout; the cases differ in method, headers and the socket flag.
Request with_headers(const std::string& method, std::vector<std::pair<std::string, std::string>> headers) {
  Request r;
  r.method = method;
  r.path = "/api/app/quit";
  r.headers = std::move(headers);
  return r;
}

TEST(RequestGuard, host_and_origin_allow_only_the_dashboard_itself) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string method;
    Headers headers;
    bool socketio;
    std::optional<int> status;
  } cases[] = {
      {"GET", {{"host", "127.0.0.1:17873"}}, false, std::nullopt},
      {"GET", {{"host", "localhost:17873"}}, false, std::nullopt},
      {"POST", {{"host", "localhost:17873"}, {"origin", "http://localhost:17873"}}, false, std::nullopt},
      {"POST", {{"host", "127.0.0.1:17873"}, {"origin", "http://127.0.0.1:17873"}}, false, std::nullopt},
      {"POST", {{"host", "127.0.0.1:17873"}}, false, std::nullopt},  // curl, Node
      // Through an SSH tunnel or a forwarder on another local port: same origin is the page's own.
      {"GET", {{"host", "localhost:8080"}}, false, std::nullopt},
      {"POST", {{"host", "localhost:8080"}, {"origin", "http://localhost:8080"}}, false, std::nullopt},
      {"GET", {{"host", "localhost:8080"}, {"origin", "http://localhost:8080"}}, true, std::nullopt},
      {"POST", {{"host", "[::1]:9000"}, {"origin", "http://[::1]:9000"}}, false, std::nullopt},
      {"GET", {{"host", "127.0.0.1"}}, false, std::nullopt},
      {"GET", {{"host", "LOCALHOST:17874"}}, false, std::nullopt},
      {"POST", {{"host", "localhost:8080"}, {"origin", "http://evil.example"}}, false, 403},
      {"GET", {{"host", "localhost:8080"}, {"origin", "http://localhost:9999"}}, true, 403},
      // Other names stay out (DNS rebinding), and so do malformed ports.
      {"GET", {{"host", "evil.example:17873"}}, false, 421},
      {"GET", {{"host", "127.0.0.1:17873.evil"}}, false, 421},
      {"GET", {{"host", "localhost.evil.example:17873"}}, false, 421},
      {"GET", {{"host", "127.0.0.1:"}}, false, 421},
      {"GET", {{"host", "127.0.0.1:99999"}}, false, 421},
      {"GET", {{"host", "[::1"}}, false, 421},
      {"GET", {}, false, 421},
      // Two Host headers: no first-one-wins.
      {"GET", {{"host", "127.0.0.1:17873"}, {"host", "evil.com:17873"}}, false, 400},
      {"POST", {{"host", "127.0.0.1:17873"}, {"origin", "http://evil.example"}}, false, 403},
      {"DELETE", {{"host", "127.0.0.1:17873"}, {"origin", "http://localhost:17874"}}, false, 403},
      {"POST", {{"host", "127.0.0.1:17873"}, {"origin", "null"}}, false, 403},
      {"POST", {{"host", "127.0.0.1:17873"}, {"origin", "https://localhost:17873"}}, false, 403},
      {"GET", {{"host", "127.0.0.1:17873"}, {"origin", "http://evil.example"}}, false, std::nullopt},  // reads carry no effect
      {"GET", {{"host", "127.0.0.1:17873"}, {"origin", "http://evil.example"}}, true, 403},  // but the socket does
      {"GET", {{"host", "127.0.0.1:17873"}, {"origin", "http://localhost:17873"}}, true, std::nullopt},
      // No Origin, but the browser says where the request came from.
      {"POST", {{"host", "127.0.0.1:17873"}, {"sec-fetch-site", "cross-site"}}, false, 403},
      {"POST", {{"host", "127.0.0.1:17873"}, {"sec-fetch-site", "same-origin"}}, false, std::nullopt},
      {"POST", {{"host", "127.0.0.1:17873"}, {"referer", "http://evil.example/page.html"}}, false, 403},
      {"POST", {{"host", "localhost:8080"}, {"referer", "http://localhost:8080/?tab=show"}}, false, std::nullopt},
      {"GET", {{"host", "127.0.0.1:17873"}, {"sec-fetch-site", "cross-site"}}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the headers are joined to show which one failed.
    std::string shown;
    for (const auto& [name, value] : c.headers) shown += name + "=" + value + " ";
    EXPECT_EQ(guard_status(with_headers(c.method, c.headers), 17873, c.socketio), c.status)
        << c.method << " " << shown << (c.socketio ? "(socket.io)" : "");
  }
}

TEST(Url, percent_decoding_and_query_parsing) {
  // Hex digits count in either case, and the resulting dot segment is left in place: decoding does
  // not resolve paths.
  EXPECT_EQ(percent_decode("/a%20b/%2e%2E"), "/a b/..");
  // A plus stands for a space only when the caller asks for it, as form-style queries need; in a
  // path it stays a plus.
  EXPECT_EQ(percent_decode("a+b", true), "a b");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  // An escape that is cut short or not hexadecimal voids the whole text instead of passing through
  // half decoded.
  EXPECT_FALSE(percent_decode("%4").has_value());
  EXPECT_FALSE(percent_decode("%zz").has_value());
  // Of the six pieces between ampersands four remain: the empty one and the one with a broken
  // escape are dropped without spoiling the rest. %2B becomes a real plus, not a space.
  const auto q = parse_query("EIO=4&transport=polling&t=N%2Bx&&sid=a%20b&bad=%z");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"EIO", "4"}, {"transport", "polling"}, {"t", "N+x"}, {"sid", "a b"}};
  EXPECT_EQ(q, want);
  // The question mark itself belongs to neither half.
  EXPECT_EQ(split_target("/socket.io/?EIO=4").first, "/socket.io/");
  EXPECT_EQ(split_target("/socket.io/?EIO=4").second, "EIO=4");
}

// An HTML parser ends a script block at the closing tag even inside a JSON string, so no angle
// bracket may appear literally. The characters have to be written as JSON escapes rather than
// removed, since parsing must give back the same values.
TEST(BootJson, escapes_what_could_end_the_script_block) {
  const Json values{{"brand", "</script><script>alert(1)</script>"}, {"x", "a&b\u2028c\u2029d"}, {"n", 1}};
  const std::string text = escape_boot_json(values);
  EXPECT_EQ(text.find('<'), std::string::npos);
  EXPECT_EQ(text.find('>'), std::string::npos);
  EXPECT_EQ(text.find('&'), std::string::npos);
  EXPECT_EQ(text.find("\u2028"), std::string::npos);
  EXPECT_EQ(text.find("\u2029"), std::string::npos);
  // Still the same JSON for the page that parses it.
  EXPECT_EQ(Json::parse(text), values);
}

TEST(BootJson, template_placeholder_is_replaced_everywhere_and_bad_utf8_never_throws) {
  // The placeholder has to match exactly, with one space inside each pair of braces: the first two
  // are filled, the third has no spaces and stays as it is.
  const std::string page = render_template("<a>{{ boot_json }}</a>{{ boot_json }}{{boot_json}}", Json{{"k", "v"}});
  EXPECT_EQ(page, R"(<a>{"k":"v"}</a>{"k":"v"}{{boot_json}})");
  EXPECT_NO_THROW(render_template("{{ boot_json }}", Json{{"k", std::string("bad \xff utf8")}}));
}

TEST(TemplateCache, rereads_a_template_when_it_changes_on_disk) {
  test::TempDir dir;
  const fs::path file = dir.path() / "index.html";
  write(file, "one");
  TemplateCache cache;
  EXPECT_EQ(cache.get(file), "one");
  write(file, "two");
  // Both texts are three bytes long and the two writes may fall within one timestamp step, so size
  // and time could look unchanged. Moving the time two seconds on makes the change visible.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(2));
  EXPECT_EQ(cache.get(file), "two");
  fs::remove(file);
  // Once the file is gone the cached text must not be served in its place.
  EXPECT_FALSE(cache.get(file).has_value());
}

TEST(StaticFiles, paths_resolve_inside_the_static_folder_only) {
  test::TempDir dir;
  // The root sits one level down, so the temporary folder has room for files beside it that must
  // stay out of reach.
  const fs::path root = dir.path() / "static";
  write(root / "app.js", "js");
  write(root / "assets" / "x.css", "css");
  write(dir.path() / "secret.txt", "secret");
  fs::create_directories(root / "sub");
  // Both links have harmless names inside the root but lead outside it, so a check of the path
  // text for dot segments would not notice them; the target has to be resolved.
  fs::create_symlink(dir.path() / "secret.txt", root / "escape.txt");
  fs::create_symlink(dir.path(), root / "up");
  // This sibling's name begins with the root's name, so comparing the paths as plain string
  // prefixes would take it for a part of the root.
  write(dir.path() / "static_evil" / "f.js", "nope");

  // raw is the path as it stands in the URL, still percent-encoded. Dot segments and empty
  // segments are refused even where they would end inside the folder, as assets/../app.js does.
  struct Case {
    std::string raw;
    bool found;
  } cases[] = {
      {"app.js", true},
      {"assets/x.css", true},
      {"assets%2Fx.css", false},  // an encoded separator is not a separator
      {"../secret.txt", false},
      {"%2e%2e/secret.txt", false},
      {"%2E%2E%2Fsecret.txt", false},
      {"assets/../app.js", false},
      {"./app.js", false},
      {"escape.txt", false},  // symlink pointing out of the folder
      {"up/secret.txt", false},
      {"../static_evil/f.js", false},
      {"sub", false},  // a folder is not a file
      {"", false},
      {"assets//x.css", false},
      {"app.js%00.png", false},
      {"missing.js", false},
      {"%zz", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_static_path(root, c.raw).has_value(), c.found) << c.raw;
  }
  const Response ok = static_response(root, "assets/x.css");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "css");
  EXPECT_EQ(ok.content_type, "text/css; charset=utf-8");
  // A path that leaves the folder and an empty root both answer 404.
  EXPECT_EQ(static_response(root, "../secret.txt").status, 404);
  EXPECT_EQ(static_response(fs::path(), "app.js").status, 404);
}

TEST(StaticFiles, content_types_by_extension) {
  EXPECT_EQ(content_type_for("a.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("a.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("a.woff2"), "font/woff2");
  // An unknown extension falls back to the generic binary type.
  EXPECT_EQ(content_type_for("a.unknown"), "application/octet-stream");
}

// Routes take their settings from a callback, which captures root by copy because the router is
// returned and outlives the argument. The fixed values here come back in the index page's boot
// block as anon_id and early_access_mode.
Router page_router(const fs::path& root) {
  Router router;
  register_page_routes(router, [root] { return PageSettings{root, "anon-123", true}; });
  return router;
}

Request get(const std::string& path) {
  Request r;
  r.method = "GET";
  r.path = path;
  return r;
}

// Takes the text between the opening tag and the next closing tag. That works because escaped JSON
// holds no angle bracket, so the first closing tag found is the block's own. The page must contain
// the block.
Json boot_of(const std::string& page) {
  const std::string open = "<script type=\"application/json\" id=\"bf-boot\">";
  const size_t at = page.find(open);
  const size_t end = page.find("</script>", at);
  return Json::parse(page.substr(at + open.size(), end - at - open.size()));
}

TEST(PageRoutes, index_and_help_pages_fill_the_boot_block) {
  test::TempDir dir;
  // The opening tag must equal the one boot_of searches for, character for character.
  const std::string tpl = "<html><script type=\"application/json\" id=\"bf-boot\">{{ boot_json }}</script></html>";
  write(dir.path() / "templates" / "index.html", tpl);
  write(dir.path() / "templates" / "help.html", tpl);
  // The guide contains raw markup, to show that it comes back unchanged after being escaped into
  // the page and parsed out again.
  write(dir.path() / "docs" / "mac_audio_setup.md", "# Mac\n\n<b>loopback</b>");
  const Router router = page_router(dir.path());

  const Response index = router.dispatch(get("/"));
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
  const Json boot = boot_of(index.body);
  EXPECT_EQ(boot["brand"], "Beatforge");
  EXPECT_EQ(boot["tagline"], "AI-directed audio-reactive lighting for DJs, venues, and lighting designers");
  EXPECT_EQ(boot["anon_id"], "anon-123");
  EXPECT_EQ(boot["early_access_mode"], true);
  EXPECT_TRUE(boot["app_version"].is_string());
  bool csp = false;
  // Headers are a list, so the policy is searched for; the name has to match in case as well.
  for (const auto& [name, value] : index.headers) csp = csp || (name == "Content-Security-Policy" && value == PAGE_CSP);
  EXPECT_TRUE(csp);

  const Json mac = boot_of(router.dispatch(get("/docs/mac-audio-setup")).body);
  EXPECT_EQ(mac["content"], "# Mac\n\n<b>loopback</b>");
  EXPECT_EQ(mac["title"], "Mac Audio Setup");
  EXPECT_TRUE(mac.contains("help_email"));
  EXPECT_TRUE(mac.contains("version"));
  // No Windows guide was written above, so the page still renders, with a heading and a notice as
  // its content.
  const Json windows = boot_of(router.dispatch(get("/docs/windows-audio-setup")).body);
  EXPECT_EQ(windows["content"], "# Windows Audio Setup\n\nGuide not found.");
}

TEST(PageRoutes, missing_templates_answer_a_plain_not_built_page) {
  test::TempDir dir;
  // Two ways to have no templates: an existing folder that is empty, and no folder at all.
  for (const fs::path& root : {dir.path(), fs::path()}) {
    const Response page = page_router(root).dispatch(get("/"));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("not built"), std::string::npos);
    // Without a script element there is no boot block either, so the page stands on its own.
    EXPECT_EQ(page.body.find("<script"), std::string::npos);
  }
}

}  // namespace
}  // namespace beatforge::web
