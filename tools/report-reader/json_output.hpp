// Reports as JSON, one object per report, for programs that index reports
// (the report server) and so read them with the same code as the reader.
#pragma once

#include <string>

#include "tools/report-reader/report.hpp"

namespace report_reader {

// {"kind": "bxo"|"bxr", "machine": "i386"|"x64", "exceptions": [...], "registers": [[name, value]...],
//  "trace": [...], "modules": [{"name", "time_stamp", "checksum"?, "base"}], "frame_count": n,
//  "frames": [{"module", "offset", "function"?, "place"?, "snapshot"} or
//             {"repeat": {"first", "last", "cycle", "count", "frames": [...]}}]}
// Numbers are plain JSON numbers (addresses and registers of an x64 report
// up to 2^64 - 1); "function" and "place" come from the
// symbols ("function at place"). A deep recursion (repeated_frames.hpp) is
// one "repeat" record in place of frames first to last: the frames of its
// cycle, given once, and how often they repeat. "modules" holds the module
// records of the frames given, which "module" numbers; "frame_count" counts
// every frame of the stack.
std::string to_json(const report& r, const symbol_lookup& symbols = {});

// {"error": what}
std::string error_json(const std::string& what);

// A JSON string literal of UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string json_string(const std::string& text);

}  // namespace report_reader
