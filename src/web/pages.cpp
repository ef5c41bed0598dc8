/*
 * Serves the dashboard's HTML pages, help guides and static files from a web root on disk. A page
 * request takes fresh settings, fetches its template through a cache keyed by modification time,
 * and puts the values in as escaped JSON. Static requests go through a path check that confines
 * them to the root before a file is read. An empty root or unreadable template yields a fixed
 * notice, and an unresolved static path a 404. The cache is shared by the page routes and guarded
 * by its own mutex.
 */
#include "web/pages.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/constants.h"
#include "platform/paths.h"
#include "web/url.h"

namespace beatforge::web {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view PLACEHOLDER = "{{ boot_json }}";

// Shown when the page's build output is missing: plain text, nothing to run.
constexpr const char* NOT_BUILT_PAGE =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Beatforge</title></head>"
    "<body><p>The dashboard page is not built. Build the web-ui target and reload.</p></body></html>";

// Binary mode keeps the bytes as they are on disk. An empty file gives an empty string, not
// nullopt.
std::optional<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Compares whole path components, so /srv/web2/a is not inside /srv/web although the text begins
// the same. Both paths must already be canonical.
bool inside(const fs::path& root, const fs::path& file) {
  auto r = root.begin();
  auto f = file.begin();
  for (; r != root.end(); ++r, ++f) {
    if (f == file.end() || *r != *f) return false;
  }
  return true;
}

Response html_response(std::string body) {
  Response response = Response::text(200, std::move(body), "text/html; charset=utf-8");
  response.headers.emplace_back("Content-Security-Policy", PAGE_CSP);
  return response;
}

}  // namespace

fs::path find_web_root() {
  // The environment wins and is not checked for existence; an empty value counts as unset.
  if (const char* env = std::getenv("BEATFORGE_WEB_ROOT"); env != nullptr && *env != '\0') return fs::path(env);
  const fs::path exe = self_executable();
  if (!exe.empty()) {
    std::error_code ec;
    // A build tree keeps the page beside bin/; an installed program under share/beatforge/.
    const fs::path prefix = exe.parent_path().parent_path();
    // For /opt/x/bin/app the prefix is /opt/x, so /opt/x/web is tried before
    // /opt/x/share/beatforge/web.
    for (const fs::path& candidate : {prefix / "web", prefix / "share" / "beatforge" / "web"}) {
      if (fs::is_directory(candidate, ec)) return candidate;
    }
  }
  return {};
}

std::string escape_boot_json(const Json& values) {
  const std::string text = dump_json(values);
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9. The loop's own increment
      // passes the first byte and the += 2 the other two.
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string render_template(std::string_view text, const Json& values) {
  const std::string boot = escape_boot_json(values);
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(PLACEHOLDER, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out += boot;
    // The search goes on behind the placeholder in the template, so inserted values are never
    // scanned for placeholders themselves.
    start = at + PLACEHOLDER.size();
  }
  out.append(text.substr(start));
  return out;
}

std::optional<std::string> TemplateCache::get(const fs::path& file) {
  std::error_code ec;
  // Taken before the file is read: if it changes in between, the new text is stored under the old
  // time and the next call reads it again.
  const auto mtime = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(file);
  if (it != entries_.end() && it->second.mtime == mtime) return it->second.text;
  auto text = read_file(file);
  if (!text) return std::nullopt;
  entries_[file] = Entry{mtime, *text};
  return text;
}

// Splits first and decodes each segment afterwards, so "a%2Fb" shows up as one segment containing
// a slash and is refused.
std::optional<fs::path> resolve_static_path(const fs::path& root, std::string_view raw) {
  if (root.empty()) return std::nullopt;
  fs::path relative;
  size_t start = 0;
  // With <= an empty path or a trailing slash still yields a last, empty segment, which is
  // refused: "a/" gives "a" and "".
  while (start <= raw.size()) {
    size_t end = raw.find('/', start);
    if (end == std::string_view::npos) end = raw.size();
    const auto segment = percent_decode(raw.substr(start, end - start));
    // An encoded separator or NUL, a dot segment or an empty segment never names a file here.
    if (!segment || segment->empty() || *segment == "." || *segment == ".." ||
        segment->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      return std::nullopt;
    }
    relative /= *segment;
    start = end + 1;
  }
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // canonical resolves symbolic links and fails for a missing file, so the check below sees the
  // real target and refuses a link that leads out of the root.
  const fs::path real_file = fs::canonical(real_root / relative, ec);
  if (ec || !inside(real_root, real_file) || !fs::is_regular_file(real_file, ec)) return std::nullopt;
  return real_file;
}

std::string content_type_for(const fs::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".map", "application/json"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".gif", "image/gif"}, {".ico", "image/x-icon"},
      {".webp", "image/webp"}, {".woff", "font/woff"},
      {".woff2", "font/woff2"}, {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"}, {".md", "text/markdown; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  // Only the last extension counts, and case matters: "app.js.map" is JSON, "A.PNG" falls back to
  // a plain byte stream.
  auto it = types.find(file.extension().string());
  return it == types.end() ? "application/octet-stream" : it->second;
}

Response static_response(const fs::path& root, std::string_view raw) {
  const auto file = resolve_static_path(root, raw);
  if (!file) return standard_error_response(404);
  auto body = read_file(*file);
  if (!body) return standard_error_response(404);
  Response response = Response::text(200, std::move(*body), content_type_for(*file));
  // Tells browsers to keep to the declared type and not guess one from the content.
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return response;
}

std::string read_help_doc(const fs::path& file, const std::string& title) {
  if (auto text = read_file(file)) return *text;
  return "# " + title + "\n\nGuide not found.";
}

// settings is called on every request, so changed values show without registering again.
void register_page_routes(Router& router, std::function<PageSettings()> settings) {
  auto templates = std::make_shared<TemplateCache>();
  auto render = [templates](const fs::path& root, const char* name, const Json& values) {
    if (root.empty()) return html_response(NOT_BUILT_PAGE);
    auto text = templates->get(root / "templates" / name);
    if (!text) return html_response(NOT_BUILT_PAGE);
    return html_response(render_template(*text, values));
  };
  router.add("GET", "/", [settings, render](const Request&) {
    const PageSettings s = settings();
    Json values{{"brand", std::string(BRAND)},
                {"tagline", std::string(TAGLINE)},
                {"app_version", std::string(app_version())},
                {"anon_id", s.anon_id},
                {"early_access_mode", s.early_access}};
    return render(s.web_root, "index.html", values);
  });
  struct Doc {
    const char* path;
    const char* file;
    const char* title;
  };
  for (const Doc& doc : {Doc{"/docs/mac-audio-setup", "mac_audio_setup.md", "Mac Audio Setup"},
                         Doc{"/docs/windows-audio-setup", "windows_audio_setup.md", "Windows Audio Setup"}}) {
    // doc is captured by value because the list it comes from ends with the loop; its pointers
    // refer to string literals, which stay valid.
    router.add("GET", doc.path, [settings, render, doc](const Request&) {
      const PageSettings s = settings();
      const std::string content =
          read_help_doc(s.web_root.empty() ? fs::path() : s.web_root / "docs" / doc.file, doc.title);
      Json values{{"brand", std::string(BRAND)},
                  {"content", content},
                  {"version", std::string(app_version())},
                  {"help_email", std::string(help_email())},
                  {"title", doc.title}};
      return render(s.web_root, "help.html", values);
    });
  }
}

}  // namespace beatforge::web
