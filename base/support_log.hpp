// The log for the maker's support people: what a run did, one file per run
// in the temporary folder ("Lumora Setup <date time>.log"). The program and
// the update client call these hooks at each step; which implementation they
// reach is chosen when the program is linked: support_log_off.cpp, which does
// nothing, unless the build turns LUMORA_FRIENDLY_ERRORS on and links
// support_log_file.cpp as objects in its place. Writing the log never fails
// a run: a log that cannot be written is simply not written. Nothing passed
// here may hold a password; URLs lose their user, password and query first.
#pragma once

#include <cstdint>
#include <exception>

#include "parser/url.hpp"

namespace fenrix::support_log {

// Opens this run's file and writes the program's version, the Windows
// version and the processor; removes the oldest such files beyond a few.
void begin() noexcept;

// A phase of the run starts: "descriptor", "signature", "download", ...
void phase(const char* name) noexcept;

// A request is sent to `target` (written without user, password or query).
void request(const hopline::url& target) noexcept;

// Its answer: the status (0 when none arrived) and the body bytes received;
// `failure` is the transfer's error text, or null when it completed.
void answer(std::uint16_t status, std::uint64_t bytes, const char* failure) noexcept;

// A decision with its reason, e.g. ("verification", "accepted").
void note(const char* topic, const char* text) noexcept;

// The program and parameters the installer is started with.
void installer_command(const wchar_t* program, const wchar_t* parameters) noexcept;

// The run's failure as the user is shown it (UTF-8).
void failure(const char* text) noexcept;

// The program's exit code; closes the file.
void end(int exit_code) noexcept;

// Sends `request` (a hopline request) and logs it and its answer.
template <class Request>
void send_logged(Request& request, const hopline::url& target)
{
    support_log::request(target);
    try {
        request.send();
    } catch (const std::exception& e) {
        answer(request.status, request.body_received, e.what());
        throw;
    }
    answer(request.status, request.body_received, nullptr);
}

}  // namespace fenrix::support_log
