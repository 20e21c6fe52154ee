#include "base/support_log_text.hpp"

#include <cstdio>

namespace fenrix::support_log {

namespace {

constexpr std::string_view prefix = "Lumora Setup ";
constexpr std::string_view suffix = ".log";
// "2026-12-13 23-59-07": where each digit stands.
constexpr std::string_view stamp_shape = "0000-00-00 00-00-00";

const char* scheme_name(int scheme)
{
    switch (scheme) {
    case 1:
        return "http";
    case 2:
        return "https";
    case 3:
        return "ws";
    case 4:
        return "wss";
    default:
        return "unknown";
    }
}

}  // namespace

std::string file_name(const local_time& time, unsigned copy)
{
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d-%02d-%02d", time.year, time.month, time.day, time.hour,
                  time.minute, time.second);
    std::string name(prefix);
    name += stamp;
    if (copy > 1)
        name += " (" + std::to_string(copy) + ")";
    name += suffix;
    return name;
}

bool is_file_name(std::string_view name)
{
    if (name.size() < prefix.size() + stamp_shape.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - suffix.size()) != suffix)
        return false;
    const std::string_view stamp = name.substr(prefix.size(), stamp_shape.size());
    for (std::size_t i = 0; i < stamp_shape.size(); ++i) {
        const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
        if (stamp_shape[i] == '0' ? !digit : stamp[i] != stamp_shape[i])
            return false;
    }
    std::string_view rest = name.substr(prefix.size() + stamp_shape.size());
    rest.remove_suffix(suffix.size());
    if (rest.empty())
        return true;
    // " (n)": a later run within the same second.
    if (rest.size() < 4 || rest.substr(0, 2) != " (" || rest.back() != ')')
        return false;
    for (const char c : rest.substr(2, rest.size() - 3))
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::string loggable_url(const hopline::url& target)
{
    std::string text = scheme_name(target.scheme);
    text += "://";
    // An IPv6 address is kept without its brackets.
    if (target.host.find(':') != std::string::npos)
        text += "[" + target.host + "]";
    else
        text += target.host;
    text += ":" + std::to_string(target.port);
    // A query may carry a token, a fragment anything: only the path stays.
    text += target.path.substr(0, target.path.find_first_of("?#"));
    return text;
}

}  // namespace fenrix::support_log
