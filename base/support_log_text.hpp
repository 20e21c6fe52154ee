// The support log's texts that need no Windows: its file names and the form
// in which it writes a URL. Portable, so the native build tests them too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "parser/url.hpp"

namespace fenrix::support_log {

// A file stops growing here, with a last line that says so.
inline constexpr std::size_t max_file_bytes = 256 * 1024;
// Only the newest files stay; older ones go when a run begins.
inline constexpr std::size_t kept_files = 5;

struct local_time {
    int year, month, day, hour, minute, second;
};

// "Lumora Setup 2026-12-13 23-59-07.log"; `copy` 2 and on adds " (2)" for a
// second run within the same second. No character Windows forbids in names.
std::string file_name(const local_time& time, unsigned copy = 1);

// Whether `name` is one that file_name makes: pruning removes no other file.
bool is_file_name(std::string_view name);

// scheme://host:port/path: without user, password, query or fragment.
std::string loggable_url(const hopline::url& target);

}  // namespace fenrix::support_log
