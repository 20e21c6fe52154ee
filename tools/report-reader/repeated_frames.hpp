// Deep recursion on a crash stack, a stack overflow above all: tens of
// thousands of frames repeating a short cycle of return addresses. The stack
// walk keeps every frame, so the reader prints such a run once, with a note
// of its extent, and its output stays bounded whatever the depth. Only the
// printed frames are named through symbols.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/report-reader/report.hpp"

namespace report_reader {

// The longest cycle looked for, in frames: recursion through more frames
// than this is printed frame by frame.
inline constexpr std::size_t max_cycle_frames = 16;

// A cycle repeated fewer times is ordinary recursion, printed frame by frame
// as before, so that the report server's signature of such a crash (its top
// frames) stays what stored groups were made with.
inline constexpr std::size_t min_repetitions = 16;

// Frames first .. last() repeat the cycle of frames first .. first + cycle - 1
// `count` times: frame k is frame k - cycle in its module and offset.
struct repeated_run {
    std::size_t first = 0;
    std::size_t cycle = 0;
    std::size_t count = 0;

    std::size_t last() const { return first + cycle * count - 1; }
    bool operator==(const repeated_run&) const = default;
};

// The runs of a report's stack, in order and disjoint, each with the
// shortest cycle that covers it. Frame 0 is the faulting instruction, not a
// return address, and is never part of a run. A run ends at the outermost
// frame of its recursion, so that the frame after it is the call that
// started the recursion and the cycle given is the same whatever the depth;
// the frames of a partial cycle at its inner end stay single frames. Linear
// in the number of frames.
std::vector<repeated_run> find_repeated_runs(const report& r);

// What the reader prints of a report's stack.
struct stack_outline {
    std::vector<repeated_run> runs;
    // Printed frames, ascending: every frame outside the runs and the first
    // cycle of each run.
    std::vector<std::size_t> frames;
    // Module records printed, ascending: all of them for a stack without a
    // run; else those of the printed frames (a recursion that passes
    // between modules repeats their records too).
    std::vector<std::size_t> modules;
};

stack_outline outline_stack(const report& r);

// "65,535": the numbers of a run's note.
std::string grouped_digits(std::size_t value);

// "frames 12-65,535: 2 functions repeated 32,762 times"
std::string run_note(const repeated_run& run);

}  // namespace report_reader
