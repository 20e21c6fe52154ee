/*
 * Checks that each failure the update code can throw maps through classify_failure to one
 * failure_class, or to none for a cancel, and that exception_message still gives the text the user
 * read before the failures had types. Each failure_case row holds a lambda that throws the failure
 * the way the program does, optionally inside the signature or content phase through in_phase. The
 * parameterized test runs each lambda, catches the result as std::exception and compares both the
 * class and the text. The static_asserts pin the base classes so that existing catch sites still
 * take every typed failure.
 */
#include "update/failure_class.hpp"

#include <gtest/gtest.h>

#include <windows.h>
#include <winhttp.h>

#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "base/exception_message.hpp"
#include "base/progress.hpp"
#include "http/http_error.hpp"
#include "http/request_support.hpp"
#include "http/transfer_errors.hpp"
#include "signature/minisign.hpp"
#include "signature/verification_error.hpp"
#include "stream/memory_file.hpp"
#include "update/content_file.hpp"
#include "update/freshness_rules.hpp"
#include "update/installer_start_error.hpp"
#include "update/signature_freshness.hpp"
#include "update/signed_download.hpp"
#include "win/error.hpp"

namespace fenrix {

// Lets gtest print a failure_class by name in a failed EXPECT_EQ. The array is indexed by the
// enum's integer value, so its eight names must follow the order of failure_class's enumerators.
void PrintTo(failure_class value, std::ostream* out)
{
    static const char* const names[] = {"no_connection",        "tls",  "proxy_authentication", "server_status",
                                        "verification_refused", "disk", "installer_start",      "other"};
    *out << names[int(value)];
}

}  // namespace fenrix

namespace {

using fenrix::failure_class;
using fenrix::signed_download_detail::check_status;
using fenrix::signed_download_detail::in_phase;

// Every typed failure is still the type its throw site threw before, so
// each catch that took it takes it still.
static_assert(std::is_base_of_v<std::runtime_error, hopline::http_status_error>);
static_assert(std::is_base_of_v<std::runtime_error, hopline::tls_error>);
static_assert(std::is_base_of_v<std::runtime_error, hopline::stall_error>);
static_assert(std::is_base_of_v<std::runtime_error, hopline::cut_short_error>);
static_assert(std::is_base_of_v<std::runtime_error, fenrix::verification_error>);
// installer_start_error derives from win_runtime_error rather than from std::runtime_error
// directly, so a catch of win_runtime_error still takes it.
static_assert(std::is_base_of_v<wembra::win_runtime_error, fenrix::installer_start_error>);

// Each wrapped case's expected text starts with one of these phase texts, then ": " and the
// cause's what(). For example, a 404 inside the content phase reads "Failed to load content: 404".
constexpr const char* signature_phase = "Failed to load Minisign signature";
constexpr const char* content_phase = "Failed to load content";

// One row of the table. Its name also becomes the gtest parameter name, so it must be unique and
// use only letters, digits and underscores.
struct failure_case {
    const char* name;
    // Throws the failure as the program does, wrapped in its phase where
    // the program wraps it.
    std::function<void()> raise;
    std::optional<failure_class> expected;  // empty: a cancel
    // The text the user reads (exception_message): the phase's and each
    // cause's what() as they were before the failures had types.
    std::string text;
};

// Prints only the row's name, so gtest does not dump the struct's bytes when it reports a
// parameter.
void PrintTo(const failure_case& c, std::ostream* out)
{
    *out << c.name;
}

// The body is captured by value, so the returned function owns its body and can run after the
// caller's copy is gone.
std::function<void()> in_signature_phase(std::function<void()> body)
{
    return [body] { in_phase(signature_phase, body); };
}

std::function<void()> in_content_phase(std::function<void()> body)
{
    return [body] { in_phase(content_phase, body); };
}

// Builds the expected cause text with the same lookup the program uses, so the expected string
// follows whatever text the system gives for the code.
std::string winhttp_text(DWORD code)
{
    return wembra::http_error::message(code);
}

// Gives the same text std::system_error puts after its prefix and ": " for a Win32 code in the
// system category.
std::string system_text(DWORD code)
{
    return std::system_category().message(int(code));
}

// Builds a signature with only an algorithm and a key id set. The id equals the trusted key's id,
// so select_key's outcome turns on the algorithm and the key count passed.
fenrix::minisign::signature signature_by(std::uint8_t algorithm)
{
    fenrix::minisign::signature sig;
    sig.algorithm = algorithm;
    sig.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
    return sig;
}

std::vector<failure_case> cases()
{
    namespace minisign = fenrix::minisign;
    // Makes a thrower for a WinHttpSendRequest failure with the given code, shared by the rows
    // that differ only in that code.
    const auto send_failed = [](DWORD code) {
        return [code] { throw wembra::http_error(code, "WinHttpSendRequest failed"); };
    };
    // This is static because the capture-less lambdas below refer to it when the test runs, long
    // after cases() has returned.
    static const minisign::public_key trusted{{1, 2, 3, 4, 5, 6, 7, 8}, {}};
    return {
        // No connection.
        {"name_not_resolved", in_signature_phase(send_failed(ERROR_WINHTTP_NAME_NOT_RESOLVED)),
         failure_class::no_connection,
         "Failed to load Minisign signature: WinHttpSendRequest failed: " +
             winhttp_text(ERROR_WINHTTP_NAME_NOT_RESOLVED)},
        {"connection_refused", in_signature_phase(send_failed(ERROR_WINHTTP_CANNOT_CONNECT)),
         failure_class::no_connection,
         "Failed to load Minisign signature: WinHttpSendRequest failed: " + winhttp_text(ERROR_WINHTTP_CANNOT_CONNECT)},
        {"timed_out", in_content_phase([] {
             // request_error_text(API_RECEIVE_RESPONSE) supplies the "WinHttpReceiveResponse
             // failed" prefix seen in the expected text.
             throw wembra::http_error(ERROR_WINHTTP_TIMEOUT, hopline::request_error_text(API_RECEIVE_RESPONSE));
         }),
         failure_class::no_connection,
         "Failed to load content: WinHttpReceiveResponse failed: " + winhttp_text(ERROR_WINHTTP_TIMEOUT)},
        {"connection_broken", in_content_phase([] {
             throw wembra::http_error(ERROR_WINHTTP_CONNECTION_ERROR, hopline::request_error_text(API_READ_DATA));
         }),
         failure_class::no_connection,
         "Failed to load content: WinHttpReadData failed: " + winhttp_text(ERROR_WINHTTP_CONNECTION_ERROR)},
        {"stalled", in_content_phase([] { throw hopline::stall_error(hopline::default_stall_bound); }),
         failure_class::no_connection, "Failed to load content: less than 1024 bytes transferred in 60 seconds"},
        {"stalled_in_a_short_window", in_content_phase([] {
             // The bound here is a 1500 ms window and a 1-byte minimum. A window that is not a
             // whole number of seconds is printed in milliseconds, while the default bound reads
             // "1024 bytes ... 60 seconds".
             throw hopline::stall_error({1500, 1});
         }),
         failure_class::no_connection, "Failed to load content: less than 1 bytes transferred in 1500 milliseconds"},
        {"cut_short", in_content_phase([] { throw hopline::cut_short_error(128000, 300000); }),
         failure_class::no_connection, "Failed to load content: connection closed after 128000 of 300000 bytes"},
        // TLS.
        {"unknown_authority",
         in_signature_phase([] { throw hopline::tls_error(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA); }),
         failure_class::tls,
         "Failed to load Minisign signature: The function is unfamiliar with the Certificate Authority that "
         "generated the server's certificate."},
        {"expired_certificate", in_signature_phase([] {
             // Two flags are set, yet the expected text is only the common-name flag's message, so
             // only one flag's text reaches the user.
             throw hopline::tls_error(WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID |
                                      WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID);
         }),
         failure_class::tls,
         "Failed to load Minisign signature: SSL certificate common name (host name field) is incorrect, for "
         "example, if you entered www.lumora.example and the common name on the certificate says "
         "cdn.lumora.example."},
        {"unnamed_tls_flags", in_signature_phase([] { throw hopline::tls_error(0x40000000); }), failure_class::tls,
         "Failed to load Minisign signature: WinHttp failed TLS handshake (flags 0x40000000)"},
        {"secure_failure_code", in_signature_phase(send_failed(ERROR_WINHTTP_SECURE_FAILURE)), failure_class::tls,
         "Failed to load Minisign signature: WinHttpSendRequest failed: " + winhttp_text(ERROR_WINHTTP_SECURE_FAILURE)},
        // The answer's status.
        {"proxy_wants_credentials", in_signature_phase([] { check_status(407); }), failure_class::proxy_authentication,
         "Failed to load Minisign signature: 407"},
        {"not_found", in_content_phase([] { check_status(404); }), failure_class::server_status,
         "Failed to load content: 404"},
        {"unavailable", in_content_phase([] { check_status(503); }), failure_class::server_status,
         "Failed to load content: 503"},
        {"not_modified", in_content_phase([] { check_status(304); }), failure_class::other,
         "Failed to load content: 304"},
        {"another_range",
         in_content_phase([] { throw hopline::http_status_error(206, "206 for another range than bytes=100-"); }),
         failure_class::other, "Failed to load content: 206 for another range than bytes=100-"},
        // Refusals of the signature checks.
        {"content_does_not_verify", [] { throw fenrix::verification_error("Invalid Minisign signature"); },
         failure_class::verification_refused, "Invalid Minisign signature"},
        {"not_a_signature",
         [] {
             // The text is 26 bytes long, and its second line is far shorter than a signature, so
             // the parse refuses it as too short.
             fenrix::stream::memory_file file;
             file.write("untrusted comment: x\nAAAA\n", 26);
             // Rewinds so that parse_signature reads from the first byte rather than from the end
             // of what was written.
             file.seek(0);
             minisign::parse_signature(file);
         },
         failure_class::verification_refused, "Minisign signature is too short"},
        {"untrusted_key", [] { minisign::select_key(signature_by(minisign::algorithm_prehashed), &trusted, 0); },
         failure_class::verification_refused, "Untrusted Minisign key"},
        {"legacy_algorithm", [] { minisign::select_key(signature_by(minisign::algorithm_legacy), &trusted, 1); },
         failure_class::verification_refused, "Unsupported Minisign signature"},
        {"signature_for_another_file",
         [] {
             // The signature names the x86 package while the check expects the x64 one.
             minisign::trusted_comment_fields fields;
             fields.file = "Lumora.x86.msi";
             fenrix::check_trusted_comment_fields(fields, "Lumora.x64.msi", 0, std::nullopt);
         },
         failure_class::verification_refused, "Minisign signature is for another file"},
        {"signature_replayed",
         [] {
             minisign::trusted_comment_fields fields;
             // A timestamp of 1600000000 is older than the last accepted one, 1700000000, so the
             // check treats the signature as a replay.
             fields.timestamp = 1600000000;
             fenrix::check_trusted_comment_fields(fields, "a.msi", 0, 1700000000);
         },
         failure_class::verification_refused, "Minisign signature is older than one already accepted"},
        {"package_not_listed",
         [] {
             // The package is listed in the descriptor, yet accept still refuses it, and that
             // refusal must classify as verification_refused.
             const fenrix::descriptor_package listed{"Lumora.x64.msi", std::nullopt};
             fenrix::signature_freshness freshness("/p/Lumora.x64.msi", 0, &listed);
             freshness.accept(minisign::content_digest{});
         },
         failure_class::verification_refused, "Package does not match its descriptor"},
        // The disk.
        {"disk_full", in_content_phase([] { throw std::system_error(ERROR_DISK_FULL, std::system_category()); }),
         failure_class::disk, "Failed to load content: " + system_text(ERROR_DISK_FULL)},
        {"package_path_is_a_folder",
         [] { throw std::system_error(ERROR_ACCESS_DENIED, std::system_category(), "Failed to open file"); },
         failure_class::disk, "Failed to open file: " + system_text(ERROR_ACCESS_DENIED)},
        {"record_folder_missing", in_content_phase([] {
             // With a prefix, system_error's what() is the prefix, then ": ", then the system
             // text, which is nested under the phase text here.
             throw std::system_error(ERROR_PATH_NOT_FOUND, std::system_category(), "Failed to write the resume record");
         }),
         failure_class::disk,
         "Failed to load content: Failed to write the resume record: " + system_text(ERROR_PATH_NOT_FOUND)},
        {"rename_refused",
         [] { throw wembra::win_runtime_error(ERROR_SHARING_VIOLATION, "Failed to rename the verified package"); },
         failure_class::disk,
         "Failed to rename the verified package: " + wembra::win_runtime_error::message(ERROR_SHARING_VIOLATION)},
        {"common_files_refused",
         [] {
             // An access-denied HRESULT from a folder lookup counts as disk, unlike the same code
             // from WinHTTP further down, which counts as other.
             throw wembra::com_runtime_error(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
                                             "SHGetKnownFolderPath(KF_FLAG_CREATE) failed");
         },
         failure_class::disk,
         "SHGetKnownFolderPath(KF_FLAG_CREATE) failed: " +
             wembra::com_runtime_error::message(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED))},
        // The installer's start: its code is a file's, its class is not.
        {"installer_not_started",
         [] { throw fenrix::installer_start_error(ERROR_FILE_NOT_FOUND, "ShellExecute failed"); },
         failure_class::installer_start,
         "ShellExecute failed: " + wembra::win_runtime_error::message(ERROR_FILE_NOT_FOUND)},
        // Anything else.
        {"too_large",
         in_content_phase([] { fenrix::signed_download_detail::throw_too_large("Minisign signature file", 8192); }),
         failure_class::other, "Failed to load content: Minisign signature file is larger than 8192 bytes"},
        {"invalid_server_response", in_content_phase(send_failed(ERROR_WINHTTP_INVALID_SERVER_RESPONSE)),
         failure_class::other,
         "Failed to load content: WinHttpSendRequest failed: " + winhttp_text(ERROR_WINHTTP_INVALID_SERVER_RESPONSE)},
        // A WinHTTP call's code is WinHTTP's, even one the file system uses too.
        {"winhttp_access_denied", in_content_phase(send_failed(ERROR_ACCESS_DENIED)), failure_class::other,
         "Failed to load content: WinHttpSendRequest failed: " + winhttp_text(ERROR_ACCESS_DENIED)},
        {"out_of_memory", in_content_phase([] { throw std::bad_alloc(); }), failure_class::other,
         "Failed to load content: std::bad_alloc"},
        // The cause decides, not what wraps it.
        {"cause_under_a_typed_wrapper",
         [] {
             // throw_with_nested makes the 503 carry the stall as its nested cause. The class
             // comes from the cause (no_connection, not server_status), and the text joins the
             // outer and inner messages.
             try {
                 throw hopline::stall_error(hopline::default_stall_bound);
             } catch (...) {
                 std::throw_with_nested(hopline::http_status_error(503));
             }
         },
         failure_class::no_connection, "503: less than 1024 bytes transferred in 60 seconds"},
        // A cancel is no failure: the phases pass it on as it is, and one
        // found under a wrapper is a cancel all the same.
        {"cancelled", in_content_phase([] { throw fenrix::user_cancelled("operation cancelled"); }), std::nullopt,
         "operation cancelled"},
        {"cancel_under_a_wrapper",
         [] {
             // The wrapper is a plain runtime_error carrying the phase text, yet the nested cancel
             // still makes the classification empty.
             try {
                 throw fenrix::user_cancelled("operation cancelled");
             } catch (...) {
                 std::throw_with_nested(std::runtime_error(content_phase));
             }
         },
         std::nullopt, "Failed to load content: operation cancelled"},
    };
}

class classified_failure : public ::testing::TestWithParam<failure_case> {};

// Every case must throw something derived from std::exception, std::bad_alloc included. A case
// that returns normally fails here, and anything else escapes to gtest as an uncaught exception.
TEST_P(classified_failure, has_its_class_and_its_old_text)
{
    const failure_case& c = GetParam();
    try {
        c.raise();
        FAIL() << "nothing was thrown";
    } catch (const std::exception& e) {
        EXPECT_EQ(fenrix::classify_failure(e), c.expected);
        EXPECT_EQ(fenrix::exception_message(e), c.text);
    }
}

// cases() runs once at registration, and each row's name becomes the test's suffix.
INSTANTIATE_TEST_SUITE_P(causes, classified_failure, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<failure_case>& info) { return info.param.name; });

}  // namespace
