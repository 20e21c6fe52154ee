/*
 * Builds each transfer error's what() text from its fields through request_support helpers and
 * keeps the fields for callers that branch on them; http_status_error with a status alone uses its
 * decimal form, so 503 reads "503".
 */
#include "http/transfer_errors.hpp"

#include "http/request_support.hpp"

namespace hopline {

http_status_error::http_status_error(std::uint16_t status) : http_status_error(status, std::to_string(status)) {}

http_status_error::http_status_error(std::uint16_t status, const std::string& text)
    : std::runtime_error(text), status(status)
{
}

tls_error::tls_error(DWORD flags) : std::runtime_error(secure_failure_text(flags)), flags(flags) {}

stall_error::stall_error(stall_bound bound)
    : std::runtime_error(stall_text(bound.min_bytes, bound.window_ms)), bound(bound)
{
}

cut_short_error::cut_short_error(std::uint64_t received, std::uint64_t announced)
    : std::runtime_error(cut_short_text(received, announced)), received(received), announced(announced)
{
}

}  // namespace hopline
