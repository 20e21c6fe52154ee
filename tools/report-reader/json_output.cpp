/*
 * Turns a parsed report into one line of JSON. json_string makes every text a valid JSON string,
 * replacing bytes that are not UTF-8, and to_json builds the whole object as a string. to_json
 * takes its modules and frames from outline_stack, so a deep recursion appears once as a "repeat"
 * record, and frames name their module by its place in the printed "modules" list rather than by
 * record index. The symbols are indexed by frame number, the same numbering as r.frames.
 */
#include "tools/report-reader/json_output.hpp"

#include <cstdio>
#include <vector>

#include "tools/report-reader/repeated_frames.hpp"

namespace report_reader {

namespace {

// The length of the valid UTF-8 sequence at text[i], 0 when there is none.
std::size_t utf8_length(const std::string& text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    // Lead bytes 0xC0 and 0xC1 could only start an overlong two-byte form, and 0xF5 and above
    // would pass U+10FFFF, so they get 0, as do stray continuation bytes 0x80-0xBF; for example C3
    // A9 ("é") gives 2.
    std::size_t length = lead < 0x80  ? 1
        : lead >= 0xC2 && lead < 0xE0 ? 2
        : lead >= 0xE0 && lead < 0xF0 ? 3
        : lead >= 0xF0 && lead < 0xF5 ? 4
                                      : 0;
    // A sequence cut short by the end of the text is invalid too, so only its lead byte is
    // replaced and the caller goes on with the next byte.
    if (length == 0 || i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k)
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
    // Overlong forms, surrogates and values beyond U+10FFFF.
    if ((lead == 0xE0 && byte(i + 1) < 0xA0) || (lead == 0xED && byte(i + 1) >= 0xA0) ||
        (lead == 0xF0 && byte(i + 1) < 0x90) || (lead == 0xF4 && byte(i + 1) >= 0x90))
        return 0;
    return length;
}

std::string number(std::uint64_t value)
{
    return std::to_string(value);
}

}  // namespace

std::string json_string(const std::string& text)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t length = utf8_length(text, i);
        if (length == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    return out + "\"";
}

std::string error_json(const std::string& what)
{
    return "{\"error\": " + json_string(what) + "}";
}

std::string to_json(const report& r, const symbol_lookup& symbols)
{
    std::string out = std::string("{\"kind\": \"") + (r.detailed ? "bxr" : "bxo") +
        "\", \"machine\": " + json_string(machine_name(r.machine)) + ", \"exceptions\": [";
    for (std::size_t i = 0; i < r.exceptions.size(); ++i) {
        const exception_record& e = r.exceptions[i];
        // Codes, flags and addresses are written as decimal; a code without a name gets an empty
        // "name".
        out += std::string(i ? ", " : "") + "{\"code\": " + number(e.code) +
            ", \"name\": " + json_string(exception_code_name(e.code)) + ", \"flags\": " + number(e.flags) +
            ", \"address\": " + number(e.address) + ", \"parameters\": [";
        for (std::size_t k = 0; k < e.parameters.size(); ++k)
            out += (k ? ", " : "") + number(e.parameters[k]);
        out += "]}";
    }
    out += "], \"registers\": [";
    // Only a .bxr report has a context, so a .bxo report gives an empty "registers" list.
    if (r.context) {
        for (std::size_t i = 0; i < r.context->registers.size(); ++i)
            out += std::string(i ? ", " : "") + "[" + json_string(r.context->registers[i].first) + ", " +
                number(r.context->registers[i].second) + "]";
    }
    out += "], \"trace\": [";
    for (std::size_t i = 0; i < r.trace.size(); ++i)
        out += (i ? ", " : "") + json_string(to_utf8(r.trace[i]));
    // A deep recursion's frames one cycle at a time (repeated_frames.hpp),
    // and only the modules of the frames printed, numbered in that list.
    const stack_outline outline = outline_stack(r);
    // Maps a module record index to its position in the printed "modules" list. Only printed
    // modules are set, and outline_stack prints the module of every printed frame, so each frame
    // below finds its number.
    std::vector<std::size_t> module_number(r.modules.size());
    out += "], \"modules\": [";
    for (std::size_t k = 0; k < outline.modules.size(); ++k) {
        const module_record& m = r.modules[outline.modules[k]];
        module_number[outline.modules[k]] = k;
        out += std::string(k ? ", " : "") + "{\"name\": " + json_string(to_utf8(m.name)) +
            ", \"time_stamp\": " + number(m.time_stamp);
        if (m.checksum)
            out += ", \"checksum\": " + number(*m.checksum);
        out += ", \"base\": " + number(m.base) + "}";
    }
    const auto frame = [&](std::size_t i) {
        const frame_record& f = r.frames[i];
        std::string text = "{\"module\": " + number(module_number[f.module]) + ", \"offset\": " + number(f.offset);
        // A symbol list that is shorter than the stack, or an empty entry, leaves out "function"
        // and "place". The text is split at the first " at ": "main at a.cpp:12" gives "main" and
        // "a.cpp:12".
        if (i < symbols.size() && !symbols[i].empty()) {
            const std::string& symbol = symbols[i];
            const std::size_t at = symbol.find(" at ");
            text += ", \"function\": " + json_string(symbol.substr(0, at));
            if (at != std::string::npos)
                text += ", \"place\": " + json_string(symbol.substr(at + 4));
        }
        // A frame without a snapshot, which is every frame of a .bxo report, reports 0 bytes.
        return text + ", \"snapshot\": " + number(f.snapshot ? f.snapshot->bytes.size() : 0) + "}";
    };
    // frame_count counts the whole stack, folded frames included, so it can be far larger than the
    // "frames" list.
    out += "], \"frame_count\": " + number(r.frames.size()) + ", \"frames\": [";
    std::size_t run = 0;
    for (std::size_t k = 0; k < outline.frames.size(); ++k) {
        const std::size_t i = outline.frames[k];
        out += k ? ", " : "";
        // outline.frames holds a run's first cycle right after its first frame. So the next
        // `cycle` entries are the run's frames, and k skips past them. With first 5, cycle 2 and
        // count 20, the entries 5 and 6 form the repeat, and 45 follows.
        if (run < outline.runs.size() && i == outline.runs[run].first) {
            const repeated_run& repeat = outline.runs[run++];
            out += "{\"repeat\": {\"first\": " + number(repeat.first) + ", \"last\": " + number(repeat.last()) +
                ", \"cycle\": " + number(repeat.cycle) + ", \"count\": " + number(repeat.count) + ", \"frames\": [";
            for (std::size_t c = 0; c < repeat.cycle; ++c)
                out += (c ? ", " : "") + frame(outline.frames[k + c]);
            out += "]}}";
            k += repeat.cycle - 1;
        } else {
            out += frame(i);
        }
    }
    return out + "]}";
}

}  // namespace report_reader
