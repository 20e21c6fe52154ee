/*
 * Derives the file name a request asked for and checks a signature's trusted comment against it
 * and against two age bounds, throwing verification_error at the first mismatch.
 */
#include "update/freshness_rules.hpp"

#include "signature/verification_error.hpp"
#include "update/descriptor.hpp"

namespace fenrix {

std::string percent_decoded(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' is decoded only with two hex digits after it: "a%20b" gives "a b", while "%2" at
        // the end is copied unchanged.
        const int high = i + 2 < text.size() ? hex_digit_value(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? hex_digit_value(text[i + 2]) : -1;
        if (text[i] == '%' && high >= 0 && low >= 0) {
            out += char(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string requested_file_name(std::string_view url_path)
{
    // Query and fragment go first, then everything up to the last slash: "/pkg/x%20y.msi?v=1"
    // gives "x y.msi".
    url_path = url_path.substr(0, url_path.find_first_of("?#"));
    const std::size_t slash = url_path.rfind('/');
    if (slash != std::string_view::npos)
        url_path.remove_prefix(slash + 1);
    return percent_decoded(url_path);
}

void check_trusted_comment_fields(const minisign::trusted_comment_fields& fields, std::string_view file_name,
                                  std::uint64_t not_before, std::optional<std::uint64_t> accepted)
{
    // A missing file or timestamp field passes the first two checks, but once a time was accepted,
    // a missing timestamp is refused.
    if (fields.file && *fields.file != file_name)
        throw verification_error("Minisign signature is for another file");
    if (fields.timestamp && *fields.timestamp < not_before)
        throw verification_error("Minisign signature is older than this program accepts");
    if (accepted && (!fields.timestamp || *fields.timestamp < *accepted))
        throw verification_error("Minisign signature is older than one already accepted");
}

}  // namespace fenrix
