// The support log's writer, linked by programs built with
// LUMORA_FRIENDLY_ERRORS in place of support_log_off.cpp. Each line is one
// WriteFile, so a run that ends abruptly still leaves what it wrote; lines
// come from the dialog's thread and the worker, one at a time.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/platform.hpp"
#include "base/support_log.hpp"
#include "base/support_log_text.hpp"
#include "win/handle.hpp"
#include "win/strings.hpp"

namespace fenrix::support_log {

namespace {

std::mutex lock;
wembra::file_handle file;
std::size_t written = 0;
ULONGLONG started = 0;

std::wstring temporary_folder()
{
    wchar_t buffer[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
    if (length == 0 || length > MAX_PATH)
        return {};
    return std::wstring(buffer, length);
}

void close_file()
{
    file.attach(INVALID_HANDLE_VALUE);
}

// Writes one line with the time of day and the time since the run began.
// Past the size bound, the last line says so and nothing more is written.
void write_line(const std::string& text)
{
    if (!file)
        return;
    SYSTEMTIME now;
    GetLocalTime(&now);
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%02u:%02u:%02u.%03u +%llu ms  ", now.wHour, now.wMinute, now.wSecond,
                  now.wMilliseconds, static_cast<unsigned long long>(GetTickCount64() - started));
    std::string line = stamp + text + "\r\n";
    constexpr std::string_view full = "The log stops here: it reached its size bound.\r\n";
    if (written + line.size() + full.size() > max_file_bytes)
        line = full;
    DWORD done = 0;
    if (!WriteFile(file.get(), line.data(), DWORD(line.size()), &done, nullptr) || done != line.size()) {
        close_file();  // a log that cannot be written is not written
        return;
    }
    written += line.size();
    if (line == full)
        close_file();
}

// Runs `body` under the lock; any failure to build or write a line ends the
// log, never the run.
template <class F>
void guarded(F&& body) noexcept
{
    try {
        const std::lock_guard<std::mutex> hold(lock);
        body();
    } catch (const std::exception&) {
        try {
            const std::lock_guard<std::mutex> hold(lock);
            close_file();
        } catch (const std::exception&) {
            // The lock itself failed: nothing more can be done for a log.
        }
    }
}

// Removes this program's logs beyond the newest `kept_files`, the newest by
// their last write (names of one second differ only by a copy number).
void prune(const std::wstring& folder)
{
    struct found {
        ULONGLONG written;
        std::wstring name;
    };
    std::vector<found> logs;
    WIN32_FIND_DATAW data;
    const wembra::find_file search(FindFirstFileW((folder + L"Lumora Setup *.log").c_str(), &data));
    if (!search)
        return;
    do {
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        if (!is_file_name(wembra::wide_to_utf8(data.cFileName)))
            continue;
        const ULONGLONG time =
            (ULONGLONG(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
        logs.push_back({time, data.cFileName});
    } while (FindNextFileW(search.get(), &data));
    if (logs.size() <= kept_files)
        return;
    std::sort(logs.begin(), logs.end(), [](const found& a, const found& b) {
        return a.written != b.written ? a.written > b.written : a.name > b.name;
    });
    for (std::size_t i = kept_files; i < logs.size(); ++i)
        DeleteFileW((folder + logs[i].name).c_str());  // one that stays is pruned by a later run
}

std::string windows_description()
{
    std::string text = "Windows: ";
    text += os_name ? os_name : "(no name: older than Windows 7)";
    text += ", processor: ";
    const char* suffix = architecture_suffix();
    text += suffix ? suffix + 1 : "(not recognised)";
#ifdef _WIN64
    text += ", program: 64-bit";
#else
    text += ", program: 32-bit";
#endif
    return text;
}

}  // namespace

void begin() noexcept
{
    guarded([] {
        if (file)
            return;
        const std::wstring folder = temporary_folder();
        if (folder.empty())
            return;
        SYSTEMTIME now;
        GetLocalTime(&now);
        const local_time time{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
        for (unsigned copy = 1; copy <= 9 && !file; ++copy) {
            const std::wstring path = folder + wembra::utf8_to_wide(file_name(time, copy));
            file.attach(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!file && GetLastError() != ERROR_FILE_EXISTS)
                return;
        }
        if (!file)
            return;
        started = GetTickCount64();
        written = 0;
        write_line("Lumora Setup " LUMORA_VERSION);
        write_line(windows_description());
        prune(folder);
    });
}

void phase(const char* name) noexcept
{
    guarded([&] { write_line(std::string("phase: ") + name); });
}

void request(const hopline::url& target) noexcept
{
    guarded([&] { write_line("GET " + loggable_url(target)); });
}

void answer(std::uint16_t status, std::uint64_t bytes, const char* failure) noexcept
{
    guarded([&] {
        std::string text = status ? "answer: status " + std::to_string(status) : std::string("answer: none");
        text += ", " + std::to_string(bytes) + " bytes received";
        if (failure)
            text += std::string(", failed: ") + failure;
        write_line(text);
    });
}

void note(const char* topic, const char* text) noexcept
{
    guarded([&] { write_line(std::string(topic) + ": " + text); });
}

void installer_command(const wchar_t* program, const wchar_t* parameters) noexcept
{
    guarded([&] {
        write_line("installer command line: " + wembra::wide_to_utf8(program) + " " + wembra::wide_to_utf8(parameters));
    });
}

void failure(const char* text) noexcept
{
    guarded([&] { write_line(std::string("failure: ") + text); });
}

void end(int exit_code) noexcept
{
    guarded([&] {
        write_line("exit code: " + std::to_string(exit_code));
        close_file();
    });
}

}  // namespace fenrix::support_log
