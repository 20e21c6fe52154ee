#include "update/failure_class.hpp"

#include <windows.h>
#include <winhttp.h>

#include <system_error>

#include "base/progress.hpp"
#include "http/http_error.hpp"
#include "http/transfer_errors.hpp"
#include "signature/verification_error.hpp"
#include "update/installer_start_error.hpp"
#include "win/error.hpp"

namespace fenrix {

namespace {

bool is_connection_code(DWORD code)
{
    switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
        return true;
    default:
        return false;
    }
}

bool is_tls_code(DWORD code)
{
    switch (code) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
        return true;
    default:
        return false;
    }
}

// Win32 codes of a file system that refused: no room, no right, no such
// place, a name that is taken or cannot be, a medium that failed.
bool is_disk_code(DWORD code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_DRIVE:
    case ERROR_WRITE_PROTECT:
    case ERROR_NOT_READY:
    case ERROR_CRC:
    case ERROR_WRITE_FAULT:
    case ERROR_READ_FAULT:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_FILE_EXISTS:
    case ERROR_CANNOT_MAKE:
    case ERROR_DISK_FULL:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
    case ERROR_IO_DEVICE:
        return true;
    default:
        return false;
    }
}

failure_class status_class(std::uint16_t status)
{
    if (status == 407)
        return failure_class::proxy_authentication;
    if (status >= 400 && status <= 599)
        return failure_class::server_status;
    // An answer that is no error but not the one asked for (a 206 for
    // another range, a redirection not followed) is the server's fault,
    // which no advice of the error statuses fits.
    return failure_class::other;
}

// The class of one exception of the chain, without its nested ones.
failure_class own_class(const std::exception& e)
{
    // Before the Win32 codes: its code says why the start failed, which is
    // still a failed start, not a file of the package.
    if (dynamic_cast<const installer_start_error*>(&e))
        return failure_class::installer_start;
    if (dynamic_cast<const hopline::tls_error*>(&e))
        return failure_class::tls;
    if (dynamic_cast<const hopline::stall_error*>(&e) || dynamic_cast<const hopline::cut_short_error*>(&e))
        return failure_class::no_connection;
    if (const auto* status = dynamic_cast<const hopline::http_status_error*>(&e))
        return status_class(status->status);
    if (dynamic_cast<const verification_error*>(&e))
        return failure_class::verification_refused;
    // WinHTTP's codes before the other Win32 ones: http_error is one too,
    // and a code of the file system in it would not be about a file.
    if (const auto* http = dynamic_cast<const wembra::http_error*>(&e)) {
        if (is_connection_code(http->number))
            return failure_class::no_connection;
        if (is_tls_code(http->number))
            return failure_class::tls;
        return failure_class::other;
    }
    if (const auto* win = dynamic_cast<const wembra::num_runtime_error<DWORD>*>(&e))
        return is_disk_code(win->number) ? failure_class::disk : failure_class::other;
    if (const auto* com = dynamic_cast<const wembra::com_runtime_error*>(&e)) {
        const HRESULT hr = com->number;
        return HRESULT_FACILITY(hr) == FACILITY_WIN32 && is_disk_code(DWORD(HRESULT_CODE(hr))) ? failure_class::disk
                                                                                               : failure_class::other;
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
        const std::error_code& code = system->code();
        // The streams and the file functions here put Win32 codes in the
        // system category.
        if (code.category() == std::system_category() && is_disk_code(DWORD(code.value())))
            return failure_class::disk;
        return failure_class::other;
    }
    return failure_class::other;
}

struct verdict {
    bool cancelled = false;
    failure_class found = failure_class::other;
};

void walk(const std::exception& e, verdict& result)
{
    if (dynamic_cast<const user_cancelled*>(&e))
        result.cancelled = true;
    // A deeper class replaces an outer one: it is nearer the cause.
    if (const failure_class own = own_class(e); own != failure_class::other)
        result.found = own;
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& nested) {
        walk(nested, result);
    } catch (...) {
        // A nested object that is not a std::exception carries no type or
        // code of a cause: the chain's class stays what was found above it.
    }
}

}  // namespace

std::optional<failure_class> classify_failure(const std::exception& failure)
{
    verdict result;
    walk(failure, result);
    if (result.cancelled)
        return std::nullopt;
    return result.found;
}

}  // namespace fenrix
