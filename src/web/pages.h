#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "web/router.h"

namespace beatforge::web {

// The security policy sent with every HTML page: the page loads its own modules only.
inline constexpr const char* PAGE_CSP =
    "default-src 'self'; connect-src 'self' ws://127.0.0.1:* ws://localhost:*; img-src 'self' data:; "
    "style-src 'self'; script-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

// Where the page files are: $BEATFORGE_WEB_ROOT, else <executable dir>/../web when it exists,
// else empty (the page then says it is not built).
std::filesystem::path find_web_root();

// JSON text safe inside a <script type="application/json"> block: '<', '>', '&', U+2028 and
// U+2029 become \uXXXX escapes.
std::string escape_boot_json(const Json& values);

// Replaces every "{{ boot_json }}" of the template with the escaped values.
std::string render_template(std::string_view text, const Json& values);

// Templates re-read whenever their modification time changes.
class TemplateCache {
 public:
  std::optional<std::string> get(const std::filesystem::path& file);

 private:
  struct Entry {
    std::filesystem::file_time_type mtime;
    std::string text;
  };
  std::mutex mutex_;
  std::map<std::filesystem::path, Entry> entries_;
};

// A file below `root` for the raw (still percent-encoded) path after "/static/", or none when
// the path tries to leave the folder ("..", encoded dots or slashes, symlinks pointing out)
// or names no regular file.
std::optional<std::filesystem::path> resolve_static_path(const std::filesystem::path& root, std::string_view raw);

std::string content_type_for(const std::filesystem::path& file);

// The static file answer: the file, or the standard 404.
Response static_response(const std::filesystem::path& root, std::string_view raw);

// The markdown of a help document, or "# {title}\n\nGuide not found." when it cannot be read.
std::string read_help_doc(const std::filesystem::path& file, const std::string& title);

struct PageSettings {
  std::filesystem::path web_root;
  std::string anon_id;
  bool early_access = false;
};

// GET /, GET /docs/mac-audio-setup and GET /docs/windows-audio-setup. `settings` is read at
// request time (the anonymous id may be created after start).
void register_page_routes(Router& router, std::function<PageSettings()> settings);

}  // namespace beatforge::web
