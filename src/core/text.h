#pragma once

#include <string>
#include <string_view>

namespace beatforge {

// Makes text from outside valid UTF-8: each invalid byte becomes U+FFFD.
std::string valid_utf8(std::string_view text);

// Cuts valid UTF-8 to at most max_bytes without splitting a code point.
std::string truncate_utf8(std::string_view text, std::size_t max_bytes);

// Valid UTF-8 of at most max_chars code points (Python's text[:n]).
std::string truncate_code_points(std::string_view text, std::size_t max_chars);

// Spaces, tabs and line breaks at either end removed.
std::string_view trim_space(std::string_view text);

std::string to_upper_ascii(std::string_view text);
std::string to_lower_ascii(std::string_view text);

}  // namespace beatforge

namespace beatforge {

// Removes control characters (C0 and DEL) so outside text cannot move a terminal's cursor.
std::string strip_control(std::string_view text);

}  // namespace beatforge
