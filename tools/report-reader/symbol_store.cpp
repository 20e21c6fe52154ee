/*
 * Files unstripped PE builds into a folder tree keyed by lower-cased module name, machine and time
 * stamp, and finds them again for the modules of reports. file_symbols writes to the store.
 * find_symbols and symbolize_from_store read it, and fall back to the old two-level layout when
 * the current folder holds nothing. A folder's build is a regular file whose name does not start
 * with ".tmp-", so a copy still being written stays invisible until it is renamed.
 * symbolize_from_store caches store lookups per key and PE headers per path, then runs look_up
 * once per filed build.
 */
#include "tools/report-reader/symbol_store.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <tuple>

#include "tools/report-reader/pe_file.hpp"
#include "tools/report-reader/repeated_frames.hpp"

namespace report_reader {

namespace fs = std::filesystem;

namespace {

std::string lower_ascii(std::string text)
{
    // Only ASCII letters are folded; other bytes, including UTF-8 sequences from to_utf8, pass
    // unchanged, so "HOST.EXE" and "host.exe" share a folder.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

// A report's module name is untrusted: only a plain file name may become a
// folder name of the store.
bool usable_module_name(const std::string& name)
{
    // The literal is built with an explicit length of 3 so the NUL is part of the set; a plain
    // "/\\" literal would end before it.
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
        name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::string stamp_text(std::uint32_t time_stamp)
{
    char stamp[16];
    // Pads to 8 uppercase hex digits, e.g. 0x5F0A1B2 becomes "05F0A1B2"; the 16-byte buffer holds
    // the digits and the terminator.
    std::snprintf(stamp, sizeof stamp, "%08X", time_stamp);
    return stamp;
}

fs::path folder_of(const std::string& store, const std::string& module_name, std::uint16_t machine,
                   std::uint32_t time_stamp)
{
    return fs::path(store) / lower_ascii(module_name) / machine_name(machine) / stamp_text(time_stamp);
}

// Where builds were filed before the machine was part of the key.
fs::path old_folder_of(const std::string& store, const std::string& module_name, std::uint32_t time_stamp)
{
    return fs::path(store) / lower_ascii(module_name) / stamp_text(time_stamp);
}

// The filed file of a store folder: the first that is not still being copied in.
std::optional<fs::path> filed_in(const fs::path& folder)
{
    std::error_code error;
    // The error_code overload makes a missing or unreadable folder yield no entries instead of
    // throwing, so an unfiled build simply gives nullopt.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        // rfind with position 0 is a prefix test: only names beginning with ".tmp-" are skipped.
        if (entry.is_regular_file() && entry.path().filename().string().rfind(".tmp-", 0) != 0)
            return entry.path();
    }
    return std::nullopt;
}

std::string read_all(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw report_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

std::string shipped_module_name(const std::string& program)
{
    // Example: "out/crash_host.full.exe" gives the name "crash_host.full.exe" and the stem
    // "crash_host.full"; the stem ends in ".full", so five characters are erased at index 10,
    // giving "crash_host.exe". For "tool.full" the stem is "tool" and nothing is dropped.
    std::string name = fs::path(program).filename().string();
    const std::size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    if (stem.size() > 5 && lower_ascii(stem.substr(stem.size() - 5)) == ".full")
        name.erase(stem.size() - 5, 5);
    return name;
}

std::string file_symbols(const std::string& store, const std::string& program, std::string module_name,
                         const std::string& shipped)
{
    // With a shipped file, its file name is taken as it stands, because that is the name the
    // loader records.
    if (module_name.empty())
        module_name = shipped.empty() ? shipped_module_name(program) : fs::path(shipped).filename().string();
    if (!usable_module_name(module_name))
        throw report_error("\"" + module_name + "\" is not a module file name");
    pe_file_info info = read_pe_info(program);
    if (std::string(machine_name(info.machine)) == "unknown")
        throw report_error(program + " is built for no machine that crash reports are written for (i386, x64)");
    if (!shipped.empty()) {
        // Machine, entry point and code size must all match; the shipped time stamp then replaces
        // the program's, since reports carry the stamp of the file users ran.
        const pe_file_info shipped_info = read_pe_info(shipped);
        if (shipped_info.machine != info.machine || shipped_info.entry_point != info.entry_point ||
            shipped_info.code_size != info.code_size)
            throw report_error(shipped + " is not a stripped copy of " + program);
        info.time_stamp = shipped_info.time_stamp;
    }
    // A zero stamp would put every build without a stamp into one folder.
    if (info.time_stamp == 0)
        throw report_error(program + " has no time stamp, so reports cannot tell its build from others");
    // Read once: compared byte for byte with any filed copy, then written out.
    const std::string content = read_all(program);
    // A build filed in the old layout under this name and time stamp: the
    // same file is filed already; another one of the same machine would
    // answer the same reports, so it is refused as in the current layout.
    if (const auto old = filed_in(old_folder_of(store, module_name, info.time_stamp))) {
        const std::string old_content = read_all(*old);
        if (old_content == content)
            return old->string();
        // An old-layout build of another machine does not block filing; the new build goes into
        // its own machine folder.
        if (read_pe_info(old->string()).machine == info.machine)
            throw report_error("another build of " + module_name + " with the same time stamp is filed as " +
                               old->string());
    }
    const fs::path folder = folder_of(store, module_name, info.machine, info.time_stamp);
    const fs::path target = folder / fs::path(program).filename();
    std::error_code error;
    // The error_code overload reports no error when the folder already exists.
    fs::create_directories(folder, error);
    if (error)
        throw report_error("cannot create " + folder.string() + ": " + error.message());
    // Identical content returns the existing path, so filing the same build twice leaves one copy.
    if (const auto filed = filed_in(folder)) {
        if (read_all(*filed) != content)
            throw report_error("another build of " + module_name + " for " + machine_name(info.machine) +
                               " with the same time stamp is filed as " + filed->string());
        return filed->string();
    }
    // The process id keeps two processes filing into one folder from writing the same temporary
    // file, and the ".tmp-" prefix keeps filed_in from returning it.
    const fs::path temporary = folder / (".tmp-" + std::to_string(getpid()));
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(content.data(), std::streamsize(content.size()));
        // Closing flushes before the stream state is checked, so a failure while writing the last
        // bytes is caught.
        out.close();
        if (!out)
            throw report_error("cannot write " + temporary.string());
    }
    // The rename puts the complete file under its final name in a single step; on failure the
    // temporary is removed, and the result of that removal is not checked.
    fs::rename(temporary, target, error);
    if (error) {
        fs::remove(temporary, error);
        throw report_error("cannot file " + target.string());
    }
    return target.string();
}

std::optional<std::string> find_symbols(const std::string& store, const std::string& module_name, std::uint16_t machine,
                                        std::uint32_t time_stamp)
{
    // Names and machines come from reports, so unusable ones return nullopt instead of throwing.
    if (!usable_module_name(module_name) || std::string(machine_name(machine)) == "unknown")
        return std::nullopt;
    // The current layout is tried first, then the old one.
    auto filed = filed_in(folder_of(store, module_name, machine, time_stamp));
    if (!filed)
        filed = filed_in(old_folder_of(store, module_name, time_stamp));
    if (!filed)
        return std::nullopt;
    return filed->string();
}

std::vector<symbol_lookup> symbolize_from_store(const std::vector<report>& reports, const std::string& store)
{
    struct wanted {
        std::size_t report, frame;
    };
    struct build {
        std::uint16_t machine = 0;
        std::vector<wanted> frames;
        std::vector<std::uint64_t> addresses;
    };
    // by name, machine and stamp
    std::map<std::tuple<std::string, std::uint16_t, std::uint32_t>, std::optional<std::string>> programs;
    std::map<std::string, pe_file_info> headers;
    std::map<std::string, build> builds;
    std::vector<symbol_lookup> symbols;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const report& r = reports[i];
        // One lookup per report, sized to all of its frames; frames that are folded away or have
        // no build stay empty.
        symbols.emplace_back(r.frames.size());
        // The frames the reader prints: a deep recursion's cycle once.
        for (std::size_t f : outline_stack(r).frames) {
            const module_record& m = r.modules[r.frames[f].module];
            const auto key = std::make_tuple(lower_ascii(to_utf8(m.name)), r.machine, m.time_stamp);
            auto program = programs.find(key);
            if (program == programs.end())
                program = programs.emplace(key, find_symbols(store, std::get<0>(key), r.machine, m.time_stamp)).first;
            if (!program->second)
                continue;
            const std::string& path = *program->second;
            auto header = headers.find(path);
            if (header == headers.end())
                header = headers.emplace(path, read_pe_info(path)).first;
            // This skips old-layout builds of another machine, which find_symbols returns whatever
            // their machine.
            if (header->second.machine != r.machine)
                continue;
            // Keyed by path, so the frames of every report using one file go into a single
            // look_up. frames and addresses stay parallel, and look_up returns one string per
            // address in order, so found[k] belongs to frames[k].
            build& b = builds[path];
            b.machine = header->second.machine;
            b.frames.push_back({i, f});
            b.addresses.push_back(lookup_address(r, f, header->second.image_base));
        }
    }
    for (const auto& [path, b] : builds) {
        const std::vector<std::string> found = look_up(path, b.machine, b.addresses);
        for (std::size_t k = 0; k < b.frames.size(); ++k)
            symbols[b.frames[k].report][b.frames[k].frame] = found[k];
    }
    return symbols;
}

}  // namespace report_reader
