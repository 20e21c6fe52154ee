// The program without LUMORA_FRIENDLY_ERRORS writes no log. This object is
// all that defines the hooks in the library, so a program that links the
// writer (support_log_file.cpp) as objects keeps it out of the link.
#include "base/support_log.hpp"

namespace fenrix::support_log {

void begin() noexcept {}
void phase(const char*) noexcept {}
void request(const hopline::url&) noexcept {}
void answer(std::uint16_t, std::uint64_t, const char*) noexcept {}
void note(const char*, const char*) noexcept {}
void installer_command(const wchar_t*, const wchar_t*) noexcept {}
void failure(const char*) noexcept {}
void end(int) noexcept {}

}  // namespace fenrix::support_log
