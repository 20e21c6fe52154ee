#include "tools/report-reader/repeated_frames.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <tuple>

namespace report_reader {

namespace {

// A stretch of frames start .. end in which every frame is the one `cycle`
// frames before it, as long as it can be.
struct periodic_stretch {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t cycle = 0;
};

// The writer starts a module record whenever the module changes from one
// frame to the next, so a recursion through two modules gives each pass new
// records of the same modules: a frame's module is taken as its first record
// of the same loaded module.
std::vector<std::size_t> loaded_modules(const report& r)
{
    std::map<std::tuple<std::u16string, std::uint64_t, std::uint32_t>, std::size_t> first_record;
    std::vector<std::size_t> loaded(r.modules.size());
    for (std::size_t i = 0; i < r.modules.size(); ++i) {
        const module_record& m = r.modules[i];
        loaded[i] = first_record.emplace(std::make_tuple(m.name, m.base, m.time_stamp), i).first->second;
    }
    return loaded;
}

// Every stretch that repeats a cycle of up to max_cycle_frames frames at
// least min_repetitions times, by start. One pass, a counter per cycle
// length: stretches of one cycle length overlap by less than a cycle, so
// there are fewer of them than frames.
std::vector<periodic_stretch> long_stretches(const report& r)
{
    const std::vector<std::size_t> loaded = loaded_modules(r);
    const auto same = [&](std::size_t a, std::size_t b) {
        return r.frames[a].offset == r.frames[b].offset && loaded[r.frames[a].module] == loaded[r.frames[b].module];
    };
    std::vector<periodic_stretch> found;
    // matched[p]: how many frames up to the previous one equal the frame p
    // before them, in a row.
    std::array<std::size_t, max_cycle_frames + 1> matched{};
    const std::size_t n = r.frames.size();
    for (std::size_t k = 1; k <= n; ++k) {
        for (std::size_t p = 1; p <= max_cycle_frames; ++p) {
            if (k < n && k >= 1 + p && same(k, k - p)) {
                ++matched[p];
                continue;
            }
            // The stretch with cycle p that ended at frame k - 1.
            if (matched[p] >= (min_repetitions - 1) * p)
                found.push_back({k - matched[p] - p, k - 1, p});
            matched[p] = 0;
        }
    }
    std::sort(found.begin(), found.end(),
              [](const periodic_stretch& a, const periodic_stretch& b) { return a.start < b.start; });
    return found;
}

}  // namespace

std::vector<repeated_run> find_repeated_runs(const report& r)
{
    const std::vector<periodic_stretch> stretches = long_stretches(r);
    std::vector<repeated_run> runs;
    // From the innermost frame outwards: at each position the stretch that
    // reaches furthest (the shortest cycle among equals) becomes a run, cut
    // to start there. A stretch that no longer repeats often enough from
    // there never will further out; the ones left overlap the position, two
    // per cycle length at most.
    std::vector<periodic_stretch> open;
    std::size_t next = 0;
    std::size_t position = 1;
    const auto repeats_from = [&](const periodic_stretch& s) {
        return s.end >= position && (s.end - position + 1) / s.cycle >= min_repetitions;
    };
    while (next < stretches.size() || !open.empty()) {
        while (next < stretches.size() && stretches[next].start <= position)
            open.push_back(stretches[next++]);
        open.erase(
            std::remove_if(open.begin(), open.end(), [&](const periodic_stretch& s) { return !repeats_from(s); }),
            open.end());
        if (open.empty()) {
            if (next < stretches.size())
                position = stretches[next].start;
            continue;
        }
        const periodic_stretch& best =
            *std::min_element(open.begin(), open.end(), [](const periodic_stretch& a, const periodic_stretch& b) {
                return a.end != b.end ? a.end > b.end : a.cycle < b.cycle;
            });
        repeated_run run;
        run.cycle = best.cycle;
        run.count = (best.end - position + 1) / best.cycle;
        run.first = best.end + 1 - run.cycle * run.count;
        runs.push_back(run);
        position = best.end + 1;
    }
    return runs;
}

stack_outline outline_stack(const report& r)
{
    stack_outline outline;
    outline.runs = find_repeated_runs(r);
    std::size_t run = 0;
    for (std::size_t i = 0; i < r.frames.size(); ++i) {
        if (run < outline.runs.size() && i == outline.runs[run].first + outline.runs[run].cycle) {
            i = outline.runs[run++].last();
            continue;
        }
        outline.frames.push_back(i);
    }
    // A stack without a run keeps every module record, so that its output,
    // and the fingerprint that pairs a report's two files, stay as they were.
    std::vector<bool> printed(r.modules.size(), outline.runs.empty());
    for (std::size_t i : outline.frames)
        if (r.frames[i].module < printed.size())
            printed[r.frames[i].module] = true;
    for (std::size_t m = 0; m < printed.size(); ++m)
        if (printed[m])
            outline.modules.push_back(m);
    return outline;
}

std::string grouped_digits(std::size_t value)
{
    std::string digits = std::to_string(value);
    for (std::size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, ",");
    return digits;
}

std::string run_note(const repeated_run& run)
{
    return "frames " + grouped_digits(run.first) + "-" + grouped_digits(run.last()) + ": " + grouped_digits(run.cycle) +
        (run.cycle == 1 ? " function" : " functions") + " repeated " + grouped_digits(run.count) + " times";
}

}  // namespace report_reader
