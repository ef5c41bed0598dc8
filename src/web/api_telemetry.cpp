/*
 * Takes usage events and script errors that the browser page posts, reduces them to a fixed set of
 * fields and hands them to telemetry. The two small field readers return nothing for a missing or
 * wrongly typed value, and their callers choose the default, so a bad field doesn't reject the
 * report. An event is refused with a 400 when its name or the type of its properties is wrong.
 */
#include "web/api_telemetry.h"

#include <array>
#include <string_view>

#include "core/coerce.h"
#include "core/text.h"
#include "web/api_helpers.h"

namespace beatforge::web::api_telemetry {
namespace {

constexpr std::size_t MAX_FRAMES = 50;
// The page's tab ids: the only value a tab switch may carry.
constexpr std::array<std::string_view, 10> TAB_IDS = {"show", "fixtures", "dmx",   "director", "govee",
                                                      "midi", "sync",     "audio", "settings", "help"};

// The UTF-8 repair runs before the cut, so the limit counts characters of the repaired text, not
// bytes.
std::optional<std::string> text_field(const Json& object, const char* key, std::size_t max_chars) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return truncate_code_points(valid_utf8(it->get_ref<const std::string&>()), max_chars);
}

// A number with a fraction part in the JSON text, such as 12.0, is stored as a float and gives
// nothing here, just like the string "12".
std::optional<long long> whole_field(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

// A function name that is missing, not a string or empty becomes "<anonymous>". A frame without
// in_app counts as the app's own.
Json clean_frame(const Json& frame) {
  std::string function = text_field(frame, "function", 200).value_or("");
  auto in_app = frame.find("in_app");
  return Json{{"function", function.empty() ? "<anonymous>" : function},
              {"filename", text_field(frame, "filename", 500).value_or("")},
              {"lineno", whole_field(frame, "lineno").value_or(0)},
              {"colno", whole_field(frame, "colno").value_or(0)},
              {"in_app", in_app == frame.end() ? true : truthy(*in_app)}};
}

// The type test has to come first, because get_ref throws on a value that isn't a string.
bool known_tab(const Json& value) {
  if (!value.is_string()) return false;
  for (auto id : TAB_IDS) {
    if (value.get_ref<const std::string&>() == id) return true;
  }
  return false;
}

Response event(const Request& request) {
  const Json body = read_body_lenient(request);
  const Json name = body.value("event", Json());
  if (!name.is_string() || name.get<std::string>() != "nav.tab_switched") return Response::error(400, "Unknown event");
  const Json properties = body.value("properties", Json());
  if (truthy(properties) && !properties.is_object()) return Response::error(400, "'properties' must be an object");
  // Only the tab id goes on: anything else the page (or another caller) adds could be the
  // user's own text.
  Json kept = Json::object();
  // An unknown or missing tab doesn't refuse the event: it is still tracked, with empty
  // properties. The object test guards value(), which throws on other types.
  if (properties.is_object() && known_tab(properties.value("tab", Json()))) kept["tab"] = properties["tab"];
  track(name.get<std::string>(), kept);
  return Response::json(Json{{"status", "ok"}});
}

}  // namespace

FrontendException clean_frontend_exception(const Json& body) {
  FrontendException out;
  out.name = text_field(body, "name", 200).value_or("");
  out.message = text_field(body, "message", 1000).value_or("");
  out.source = text_field(body, "source", 500);
  out.active_tab = text_field(body, "active_tab", 80);
  out.line = whole_field(body, "line");
  out.column = whole_field(body, "column");
  if (auto it = body.find("frames"); it != body.end() && it->is_array()) {
    // The cap applies to the entries looked at, not to those kept: of 60 entries the first 50 are
    // read, and if 3 of these aren't objects, 47 frames come out.
    const std::size_t n = std::min(it->size(), MAX_FRAMES);
    for (std::size_t i = 0; i < n; ++i) {
      if ((*it)[i].is_object()) out.frames.push_back(clean_frame((*it)[i]));
    }
  }
  return out;
}

void register_routes(Router& router, const RouteDeps&) {
  router.add("POST", "/api/telemetry/event", [](const Request& r) { return event(r); });
  router.add("POST", "/api/telemetry/exception", [](const Request& r) {
    track_frontend_exception(clean_frontend_exception(read_body_lenient(r)));
    return Response::json(Json{{"status", "ok"}});
  });
}

}  // namespace beatforge::web::api_telemetry
