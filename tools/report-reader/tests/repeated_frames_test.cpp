// Deep recursion in reports: runs of a repeated cycle found, printed once in
// the text and the JSON, and the output bounded whatever the depth.
#include "tools/report-reader/repeated_frames.hpp"

#include "tools/report-reader/json_output.hpp"
#include "tools/report-reader/tests/report_builder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {
using namespace report_reader;
using namespace report_reader::test_reports;

// A frame of the test stacks: module 0 is host.exe, module 1 helper.dll.
struct frame_at {
    int module;
    std::uint32_t offset;
};
using stack = std::vector<frame_at>;

stack operator+(stack a, const stack& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

stack repeated(const stack& cycle, std::size_t times)
{
    stack out;
    for (std::size_t i = 0; i < times; ++i)
        out.insert(out.end(), cycle.begin(), cycle.end());
    return out;
}

enum class variant { bxo_i386, bxr_i386, bxr_x64 };

// The report of `frames`, innermost first, with a module record wherever the
// module changes from one frame to the next, as the writer makes them.
std::string stack_report(variant kind, const stack& frames)
{
    const bool detailed = kind != variant::bxo_i386;
    const bool x64 = kind == variant::bxr_x64;
    builder b = kind == variant::bxo_i386 ? bxo_header().exception(0xC00000FD, 0x401000)
        : x64                             ? x64_bxr_header()
                                          : bxr_header();
    const std::uint64_t bases[] = {x64 ? 0x140000000u : 0x400000u, x64 ? 0x7FFB00000000u : 0x10000000u};
    int current = -1;
    std::uint64_t stack_pointer = 0x00200000;
    for (const frame_at& f : frames) {
        if (f.module != current)
            b.module(f.module == 0 ? u"host.exe" : u"helper.dll", bases[f.module], detailed);
        current = f.module;
        b.frame(f.offset);
        if (detailed) {
            // A snapshot of the 32 bytes of stack each frame takes.
            stack_pointer -= 32;
            b.u32(32).address(stack_pointer).raw(std::string(32, 's'));
        }
    }
    return b.data;
}

// A symbol for every frame, of the length real ones have: what would blow
// the output up if every frame were printed.
symbol_lookup long_symbols(const report& r)
{
    symbol_lookup symbols;
    for (const frame_record& f : r.frames)
        symbols.push_back("namespace_of_the_program::a_function_with_a_long_name_" + std::to_string(f.offset) +
                          "(std::basic_string<char> const&, int) at C:/src/program/a/long/path/file.cpp:" +
                          std::to_string(f.offset % 1000));
    return symbols;
}

std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Return addresses of host.exe: in f, g and h, which call each other, and
// in their callers.
constexpr frame_at f{0, 0x1310}, g{0, 0x1420}, h{0, 0x1530};
constexpr frame_at main_frame{0, 0x1F00}, start_frame{0, 0x1F80}, library_frame{1, 0x4440};

struct stack_case {
    const char* name;
    variant kind;
    stack frames;
    std::vector<repeated_run> runs;
    std::vector<std::string> notes;
    std::size_t modules_printed;
};

std::vector<stack_case> stack_cases()
{
    // The deep ones: a 2 MiB stack of 32-byte frames, two functions calling
    // each other. In the i386 report the walk ends inside the recursion; in
    // the x64 one it reaches the caller.
    const stack deep_prefix = {{0, 0x1400}, {0, 0x1000}, {0, 0x1010}, {0, 0x1020}, {0, 0x1030}, {0, 0x1040},
                               {0, 0x1050}, {0, 0x1060}, {1, 0x4000}, {1, 0x4010}, {1, 0x4020}, {0, 0x1070}};
    return {
        {"no repetition", variant::bxo_i386, {{0, 0x1305}, f, g, library_frame, h, main_frame}, {}, {}, 3},
        {"recursion too shallow to fold",
         variant::bxo_i386,
         stack{{0, 0x1305}} + repeated({f}, 15) + stack{main_frame},
         {},
         {},
         1},
        // Faulting at the very return address of its recursion: frame 0 is
        // no return address and stays apart.
        {"direct recursion",
         variant::bxo_i386,
         repeated({f}, 41) + stack{main_frame, start_frame},
         {{1, 1, 40}},
         {"frames 1-40: 1 function repeated 40 times"},
         1},
        // Overflowing in g: the partial cycle f at the inner end stays a
        // frame, and the cycle given ends with the frame main called.
        {"mutual recursion of 2",
         variant::bxo_i386,
         stack{{0, 0x1405}, f} + repeated({g, f}, 20) + stack{main_frame},
         {{2, 2, 20}},
         {"frames 2-41: 2 functions repeated 20 times"},
         1},
        {"cycle of 3 with a prefix and a suffix",
         variant::bxr_i386,
         stack{{1, 0x4100}, {0, 0x1200}, {0, 0x1210}} + repeated({f, g, h}, 25) +
             stack{main_frame, start_frame, library_frame},
         {{3, 3, 25}},
         {"frames 3-77: 3 functions repeated 25 times"},
         3},
        // The writer repeats the module records on every pass: 61 records
        // of two modules, of which the three of the printed frames are given.
        {"recursion through a library",
         variant::bxo_i386,
         stack{{0, 0x1305}} + repeated({f, library_frame}, 30) + stack{main_frame},
         {{1, 2, 30}},
         {"frames 1-60: 2 functions repeated 30 times"},
         3},
        {"two recursions, one above the other",
         variant::bxo_i386,
         stack{{0, 0x1305}} + repeated({h}, 20) + stack{g} + repeated({f, g}, 16) + stack{main_frame},
         {{1, 1, 20}, {22, 2, 16}},
         {"frames 1-20: 1 function repeated 20 times", "frames 22-53: 2 functions repeated 16 times"},
         1},
        {"65,536 frames, i386",
         variant::bxr_i386,
         deep_prefix + repeated({f, g}, 32'762),
         {{12, 2, 32'762}},
         {"frames 12-65,535: 2 functions repeated 32,762 times"},
         3},
        {"65,536 frames, x64",
         variant::bxr_x64,
         stack{{0, 0x1405}} + repeated({g, f}, 32'767) + stack{main_frame},
         {{1, 2, 32'767}},
         {"frames 1-65,534: 2 functions repeated 32,767 times"},
         1},
    };
}

TEST(RepeatedFrames, FoldsRunsOfARepeatedCycle)
{
    for (const stack_case& c : stack_cases()) {
        SCOPED_TRACE(c.name);
        const report r = parse_report(inflate_report(compress_text(stack_report(c.kind, c.frames))));
        ASSERT_EQ(r.frames.size(), c.frames.size());
        EXPECT_EQ(find_repeated_runs(r), c.runs);

        std::size_t folded = 0;
        for (const repeated_run& run : c.runs)
            folded += run.cycle * (run.count - 1);
        const stack_outline outline = outline_stack(r);
        EXPECT_EQ(outline.frames.size(), r.frames.size() - folded) << "the frames printed, and named";
        EXPECT_EQ(outline.modules.size(), c.modules_printed);

        const symbol_lookup symbols = long_symbols(r);
        const std::string text = describe(r, symbols);
        const std::string json = to_json(r, symbols);
        EXPECT_EQ(count_of(text, "\n  #"), r.frames.size() - folded) << text.substr(0, 4000);
        EXPECT_EQ(count_of(text, "\n  frames "), c.notes.size());
        EXPECT_EQ(count_of(json, "\"module\": "), r.frames.size() - folded);
        EXPECT_EQ(count_of(json, "\"time_stamp\": "), c.modules_printed);
        EXPECT_NE(json.find("\"frame_count\": " + std::to_string(r.frames.size()) + ", "), std::string::npos);
        for (std::size_t k = 0; k < c.runs.size(); ++k) {
            const repeated_run& run = c.runs[k];
            // The note, then the cycle's frames with their own numbers; the
            // frame after the run keeps its number.
            EXPECT_NE(text.find("\n  " + c.notes[k] + "\n  #" + std::to_string(run.first) + " host.exe+0x"),
                      std::string::npos)
                << text.substr(0, 4000);
            EXPECT_NE(text.find("\n  #" + std::to_string(run.first + run.cycle - 1) + " "), std::string::npos);
            EXPECT_EQ(text.find("\n  #" + std::to_string(run.first + run.cycle) + " "), std::string::npos);
            if (run.last() + 1 < r.frames.size())
                EXPECT_NE(text.find("\n  #" + std::to_string(run.last() + 1) + " "), std::string::npos);
            const std::string record = "{\"repeat\": {\"first\": " + std::to_string(run.first) +
                ", \"last\": " + std::to_string(run.last()) + ", \"cycle\": " + std::to_string(run.cycle) +
                ", \"count\": " + std::to_string(run.count) + ", \"frames\": [{\"module\": ";
            EXPECT_NE(json.find(record), std::string::npos) << json.substr(0, 4000);
        }
        // With a long name for every frame, the output of the deep reports
        // stays as small as that of a shallow one.
        EXPECT_LT(text.size(), 16u << 10);
        EXPECT_LT(json.size(), 16u << 10);
    }
}

TEST(RepeatedFrames, GivesTheCycleWithTheModulesOfItsFrames)
{
    const report r = parse_report(
        stack_report(variant::bxo_i386, stack{{0, 0x1305}} + repeated({f, library_frame}, 30) + stack{main_frame}));
    const std::string json = to_json(r);
    EXPECT_NE(json.find("\"modules\": [{\"name\": \"host.exe\", \"time_stamp\": 1593835520, \"base\": 4194304}, "
                        "{\"name\": \"helper.dll\", \"time_stamp\": 1593835520, \"base\": 268435456}, "
                        "{\"name\": \"host.exe\", \"time_stamp\": 1593835520, \"base\": 4194304}], "),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"frames\": [{\"module\": 0, \"offset\": 4869, \"snapshot\": 0}, "
                        "{\"repeat\": {\"first\": 1, \"last\": 60, \"cycle\": 2, \"count\": 30, \"frames\": ["
                        "{\"module\": 0, \"offset\": 4880, \"snapshot\": 0}, "
                        "{\"module\": 1, \"offset\": 17472, \"snapshot\": 0}]}}, "
                        "{\"module\": 2, \"offset\": 7936, \"snapshot\": 0}]}"),
              std::string::npos)
        << json;
}

// The most frame records a report holds (16 MiB of them), laid out against
// the search: blocks that repeat a cycle of each length one time too few, and
// then one frame over and over. A search that compared cycles from every
// frame would take hours here.
TEST(RepeatedFrames, SearchesTheLargestReportInLinearTime)
{
    builder b = bxo_header();
    b.exception(0xC00000FD, 0x401000).module(u"host.exe", 0x400000, false).frame(0x10);
    std::uint32_t offset = 0x1000;
    std::size_t frames = 1;
    constexpr std::size_t limit = (max_inflated_size - 64) / 8;
    while (frames + 2 * 16 * 16 < limit / 2) {
        for (std::size_t cycle = 1; cycle <= max_cycle_frames; ++cycle, offset += std::uint32_t(cycle)) {
            for (std::size_t i = 0; i < (min_repetitions - 1) * cycle; ++i)
                b.frame(offset + std::uint32_t(i % cycle));
            frames += (min_repetitions - 1) * cycle;
        }
    }
    const std::size_t near_misses = frames;
    for (; frames < limit; ++frames)
        b.frame(0x20);
    const report r = parse_report(b.data);
    const auto started = std::chrono::steady_clock::now();
    const std::vector<repeated_run> runs = find_repeated_runs(r);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], (repeated_run{near_misses, 1, limit - near_misses}));
    EXPECT_LT(seconds, 60.0);
}

TEST(RepeatedFrames, GroupsDigitsOfLargeNumbers)
{
    EXPECT_EQ(grouped_digits(0), "0");
    EXPECT_EQ(grouped_digits(999), "999");
    EXPECT_EQ(grouped_digits(1000), "1,000");
    EXPECT_EQ(grouped_digits(65535), "65,535");
    EXPECT_EQ(grouped_digits(2097152), "2,097,152");
}

}  // namespace
