/*
 * Exercises GET requests against local test servers through the fetch helper and the get type.
 * Each test fills an exchange with status, header lines, announced lengths and body, and a
 * progress_recorder with the ranges, values and cancel answers it saw. The checks fix how the
 * callbacks must behave: header lines come one per call, progress ends at the body size, and a
 * cancel or an exception from on_data ends the request with no further blocks. Failures are
 * checked by exception type and by their exact what() text.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "http/tests/request_recorder.hpp"

namespace {

using namespace hopline::testing;

class get_file : public http_test {};

TEST_F(get_file, headers_length_body_and_progress)
{
    exchange result;
    progress_recorder progress;
    fetch(target(1, "HTTP_PORT", "/files/big.bin"), result, &progress);

    EXPECT_EQ(result.status, 200);
    const auto& lines = result.headers.lines;
    // At least the status line, one header and the blank line that closes the head.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front().rfind("HTTP/1.1 200 OK", 0), 0u) << lines.front();
    // The last line holds only CRLF: the end of the head.
    EXPECT_EQ(lines.back(), "\r\n");
    for (const std::string& line : lines) {
        ASSERT_GE(line.size(), 2u);
        EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
        // The only CRLF in the line is its last two characters, so no call handed over two lines
        // joined.
        EXPECT_EQ(line.find("\r\n"), line.size() - 2) << "one line per call";
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Content-Length: 100000\r\n"), lines.end());

    EXPECT_EQ(result.lengths.values, std::vector<std::uint32_t>{100000});
    EXPECT_EQ(result.data.body, pattern(100000));
    // If blocks are at most 8192 bytes, 100000 bytes need at least 12 full blocks plus one for the
    // 1696-byte tail, so 13 calls.
    EXPECT_GE(result.data.calls, 100000 / 8192 + 1);

    // One range, from zero to the announced length, for the whole body.
    EXPECT_EQ(progress.ranges, (std::vector<std::pair<unsigned, unsigned>>{{0, 100000}}));
    ASSERT_FALSE(progress.values.empty());
    // Values may repeat but never go back, and the last one is the full size.
    EXPECT_TRUE(std::is_sorted(progress.values.begin(), progress.values.end()));
    EXPECT_EQ(progress.values.back(), 100000u);
}

// Responses that end normally, whatever their status and framing.
struct body_case {
    const char* name;
    const char* port_key;
    const char* path;
    std::uint16_t status;
    std::string body;
    // Whether the client sees a length, which decides if lengths and a progress range are
    // expected.
    bool announces_length;
    // Empty user and password send no credentials.
    const char* user = "";
    const char* password = "";
};

class response : public http_test, public ::testing::WithParamInterface<body_case> {};

TEST_P(response, ends_normally_with_its_whole_body)
{
    const body_case c = GetParam();
    exchange result;
    progress_recorder progress;
    fetch(target(1, c.port_key, c.path, c.user, c.password), result, &progress);

    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.data.body, c.body);
    if (c.announces_length) {
        EXPECT_EQ(result.lengths.values, std::vector<std::uint32_t>{std::uint32_t(c.body.size())});
        EXPECT_EQ(progress.ranges, (std::vector<std::pair<unsigned, unsigned>>{{0, unsigned(c.body.size())}}));
        // A zero-length body brings no block, so no progress value.
        if (c.body.empty())
            EXPECT_TRUE(progress.values.empty());
        else
            EXPECT_EQ(progress.values.back(), c.body.size());
    } else {
        // Chunked or close-ended bodies give neither a length, a range nor progress values.
        EXPECT_TRUE(result.lengths.values.empty());
        EXPECT_TRUE(progress.ranges.empty());
        EXPECT_TRUE(progress.values.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, response,
    ::testing::Values(body_case{"content_length_zero", "HTTP_PORT", "/files/empty.bin", 200, "", true},
                      body_case{"not_found_with_body", "HTTP_PORT", "/missing", 404, "not here\n", true},
                      body_case{"redirect_followed", "HTTP_PORT", "/moved", 200, pattern(100000), true},
                      body_case{"basic_authentication", "HTTP_PORT", "/private/big.bin", 200, pattern(100000), true,
                                "lumora", "geslo"},
                      body_case{"chunked_without_length", "SCRIPT_PORT", "/nolength/50000", 200, pattern(50000), false},
                      body_case{"ended_by_close_without_length", "SCRIPT_PORT", "/close/30000", 200, pattern(30000),
                                false}),
    [](const auto& info) { return std::string(info.param.name); });

// The protected path without credentials: 401 is returned as a status, not thrown.
TEST_F(get_file, basic_authentication_without_credentials_ends_with_401)
{
    exchange result;
    fetch(target(1, "HTTP_PORT", "/private/big.bin"), result);
    EXPECT_EQ(result.status, 401);
}

// Both requests share one connection and one recorder; the second range {0, 9} is the nine bytes
// of the 404 body "not here\n".
TEST_F(get_file, two_requests_on_one_connection_each_set_their_own_range)
{
    progress_recorder progress;
    hopline::connection connection(session, 1, "127.0.0.1", servers.port("HTTP_PORT"));
    for (const char* path : {"/files/big.bin", "/missing"}) {
        exchange result;
        const hopline::url where = target(1, "HTTP_PORT", path);
        get request(connection, where, {}, any_type, nullptr, nullptr, result.headers, result.lengths, result.data,
                    &progress);
        request.send();
    }
    EXPECT_EQ(progress.ranges, (std::vector<std::pair<unsigned, unsigned>>{{0, 100000}, {0, 9}}));
}

TEST_F(get_file, cancel_during_the_body_ends_the_request_at_once)
{
    // The server sends part of the body and then stalls: only the
    // cancellation can end the request before WinHTTP's receive time-out.
    exchange result;
    progress_recorder progress;
    int blocks_at_cancel = -1;
    // Says cancel from the first poll after a block has reached on_data and keeps saying it;
    // blocks_at_cancel records how many blocks had arrived by then.
    progress.cancel_when = [&] {
        if (blocks_at_cancel < 0 && result.data.calls > 0)
            blocks_at_cancel = result.data.calls;
        return blocks_at_cancel >= 0;
    };
    try {
        fetch(target(1, "SCRIPT_PORT", "/stall/400000/100000"), result, &progress);
        FAIL() << "the request was not cancelled";
    } catch (const fenrix::user_cancelled& error) {
        EXPECT_STREQ(error.what(), "operation cancelled");
    }
    EXPECT_GE(blocks_at_cancel, 1);
    // No block may reach on_data once the cancel was seen.
    EXPECT_EQ(result.data.calls, blocks_at_cancel) << "blocks reached on_data after the cancel";
    // Whatever arrived is an unaltered prefix of the expected body.
    EXPECT_EQ(result.data.body, pattern(400000).substr(0, result.data.body.size()));
    // A second count would mean the request was polled again after it had already failed.
    EXPECT_EQ(progress.cancels, 1) << "polled again after the request had failed";
}

TEST_F(get_file, cancel_given_in_on_data_is_seen_before_that_block_moves_the_bar)
{
    // A Cancel that arrives while a block is with on_data ends the request
    // before that block's progress report: the bar never moves after it.
    exchange result;
    progress_recorder progress;
    std::atomic<bool> cancel{false};
    progress.cancel_when = [&] { return cancel.load(); };
    std::size_t reports_at_cancel = 0;
    // While the third block is with on_data only the first two blocks have been reported;
    // cancelling here must stop the third block's report.
    result.data.after_block = [&](int call) {
        if (call == 3) {
            reports_at_cancel = progress.values.size();
            cancel = true;
        }
    };
    EXPECT_THROW(fetch(target(1, "HTTP_PORT", "/files/big.bin"), result, &progress), fenrix::user_cancelled);
    EXPECT_EQ(result.data.calls, 3) << "blocks reached on_data after the cancel";
    EXPECT_EQ(reports_at_cancel, 2u) << "each block before the cancelled one was reported";
    EXPECT_EQ(progress.values.size(), reports_at_cancel) << "the bar moved after the cancel";
}

// A type of the test's own, so catching it proves the exception from on_data comes through as
// thrown and is not wrapped.
struct stream_failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

TEST_F(get_file, exception_of_on_data_reaches_the_caller_unchanged)
{
    exchange result;
    result.data.after_block = [](int call) {
        if (call == 2)
            throw stream_failure("write failed");
    };
    try {
        fetch(target(1, "HTTP_PORT", "/files/big.bin"), result);
        FAIL() << "the failure of on_data was lost";
    } catch (const stream_failure& error) {
        EXPECT_STREQ(error.what(), "write failed");
    }
    // The throw on the second block stops any later block.
    EXPECT_EQ(result.data.calls, 2);
}

struct transport_case {
    const char* name;
    const char* port_key;
    const char* path;
    const char* step;
    // Expected in http_error::number.
    DWORD code;
};

class transport_failure : public http_test, public ::testing::WithParamInterface<transport_case> {};

TEST_P(transport_failure, is_an_http_error_with_the_step_and_the_code)
{
    const transport_case c = GetParam();
    exchange result;
    try {
        fetch(target(1, c.port_key, c.path), result);
        FAIL() << "the request succeeded with status " << result.status;
    } catch (const wembra::http_error& error) {
        EXPECT_EQ(error.number, c.code);
        // what() is the failed step, a colon and the system's message for the code.
        EXPECT_EQ(std::string(error.what()), std::string(c.step) + ": " + wembra::http_error::message(c.code));
    }
}

// A closed port fails at the send; a reset in the body fails at the read, with a code that differs
// under Wine.
INSTANTIATE_TEST_SUITE_P(cases, transport_failure,
                         ::testing::Values(transport_case{"unreachable_port", "CLOSED_PORT", "/",
                                                          "WinHttpSendRequest failed", ERROR_WINHTTP_CANNOT_CONNECT},
                                           // Wine passes on the socket's own code where Windows reports
                                           // ERROR_WINHTTP_CONNECTION_ERROR.
                                           transport_case{"reset_in_the_body", "SCRIPT_PORT", "/reset/100000/20000",
                                                          "WinHttpReadData failed",
                                                          running_on_wine() ? DWORD(WSAECONNRESET)
                                                                            : DWORD(ERROR_WINHTTP_CONNECTION_ERROR)}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
