// The URL grammar and the parsing constructor of the URL record.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "parser/url.hpp"
#include "parser/url_grammar.hpp"

namespace hopline {
namespace {

struct parsed_case {
    const char* text;
    int scheme;
    int port;
    const char* host;
    const char* path;
    const char* user = "";
    const char* password = "";
};

class parses : public testing::TestWithParam<parsed_case> {};

TEST_P(parses, into_the_record)
{
    const auto& c = GetParam();
    const url u(c.text);
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.user, c.user);
    EXPECT_EQ(std::string(u.password.c_str()), c.password);
}

INSTANTIATE_TEST_SUITE_P(
    cases, parses,
    testing::Values(
        parsed_case{"https://host.example/dir/pkg", 2, 443, "host.example", "/dir/pkg"},
        parsed_case{"HTTP://HOST:8080", 1, 8080, "HOST", ""}, parsed_case{"Https://h", 2, 443, "h", ""},
        parsed_case{"http://host:99999/x", 1, 80, "host", "/x"}, parsed_case{"http://host:0/x", 1, 0, "host", "/x"},
        parsed_case{"http://host:65535", 1, 65535, "host", ""},
        parsed_case{"http://user:secret@host/x", 1, 80, "host", "/x", "user", "secret"},
        parsed_case{"http://user:pa:ss(1)@h:81", 1, 81, "h", "", "user", "pa:ss(1)"},
        parsed_case{"http://user@host/x", 1, 80, "host", "/x", "user", ""},
        parsed_case{"http://host:8080/", 1, 8080, "host", "/"},
        parsed_case{"http://[::1]:8443/a", 1, 8443, "::1", "/a"},
        parsed_case{"http://[fe80::1%12]/", 1, 80, "fe80::1%12", "/"},
        parsed_case{"http://192.168.0.1/a", 1, 80, "192.168.0.1", "/a"},
        parsed_case{"http://192.168.0.1:8080", 1, 8080, "192.168.0.1", ""},
        // A host name that starts like an address is a host name.
        parsed_case{"http://10.0.0.1.example/a", 1, 80, "10.0.0.1.example", "/a"},
        parsed_case{"http://1.2.3.256/a", 1, 80, "1.2.3.256", "/a"}, parsed_case{"wss://h", 4, 443, "h", ""},
        parsed_case{"ws://h", 3, 80, "h", ""}, parsed_case{"http://host/a b", 1, 80, "host", "/a"},
        parsed_case{"http://host?q=1#f", 1, 80, "host", "?q=1#f"}, parsed_case{"http://host:/x", 1, 80, "host", ":/x"},
        parsed_case{"http://example.com./x", 1, 80, "example.com.", "/x"},
        parsed_case{"http://h/%41%zz", 1, 80, "h", "/%41%zz"}, parsed_case{"", 0, 0, "", ""}));

TEST(parses, null_text_gives_the_empty_record)
{
    const url u(static_cast<const char*>(nullptr));
    EXPECT_EQ(u.scheme, 0);
    EXPECT_EQ(u.port, 0);
    EXPECT_TRUE(u.host.empty() && u.path.empty());
}

struct rejected_case {
    const char* text;
    bool invalid_argument;  // else std::runtime_error
    const char* message;
};

class rejects : public testing::TestWithParam<rejected_case> {};

TEST_P(rejects, with_the_reason)
{
    const auto& c = GetParam();
    try {
        url u(c.text);
        ADD_FAILURE() << c.text << " parsed, host " << u.host;
    } catch (const std::invalid_argument& e) {
        EXPECT_TRUE(c.invalid_argument) << c.text;
        EXPECT_STREQ(e.what(), c.message);
    } catch (const std::runtime_error& e) {
        EXPECT_FALSE(c.invalid_argument) << c.text;
        EXPECT_STREQ(e.what(), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, rejects,
                         testing::Values(rejected_case{"ftp://h/x", true, "Unrecognized scheme"},
                                         rejected_case{"mailto:user@example.com", true, "Unrecognized scheme"},
                                         rejected_case{"file:///c/x", true, "Unrecognized scheme"},
                                         rejected_case{"host/x", true, "Unrecognized scheme"},
                                         rejected_case{"http:/host/x", true, "Unrecognized scheme"},
                                         rejected_case{"http:// ", false, "Failed to parse URL"},
                                         rejected_case{"http://", false, "Failed to parse URL"},
                                         rejected_case{"https://[::1/x", false, "Failed to parse URL"},
                                         rejected_case{"mailto:example.com", false, "Failed to parse URL"},
                                         rejected_case{" ", false, "Failed to parse URL"}));

// The grammar's own results, for schemes the record does not accept.
class grammar : public testing::Test {
protected:
    fenrix::parser::url_grammar g;

    std::string part(const char* text, const fenrix::parser::interval& i)
    {
        return i.valid() ? std::string(text + i.start, i.size()) : "<none>";
    }
    bool match(const char* text) { return g.url.match(text, 0, SIZE_MAX, fenrix::parser::match_case_insensitive); }
};

TEST_F(grammar, ftp_authority_has_user_information)
{
    const char* text = "ftp://anonymous@h/pub";
    ASSERT_TRUE(match(text));
    EXPECT_TRUE(g.ftp_scheme.interval.valid());
    EXPECT_FALSE(g.http_scheme.interval.valid());
    EXPECT_EQ(part(text, g.username.interval), "anonymous");
    EXPECT_EQ(part(text, g.password.interval), "<none>");
    EXPECT_EQ(part(text, g.dns.interval), "h");
    EXPECT_EQ(part(text, g.path.interval), "/pub");
    EXPECT_EQ(g.url.interval.end, std::strlen(text));
}

TEST_F(grammar, mailto_needs_bracketed_addresses_and_ends_after_the_host)
{
    const char* text = "mailto:ops@[10.0.0.1]/ignored";
    ASSERT_TRUE(match(text));
    EXPECT_TRUE(g.mailto_scheme.interval.valid());
    EXPECT_EQ(part(text, g.username.interval), "ops");
    EXPECT_EQ(part(text, g.ipv4.interval), "10.0.0.1");
    EXPECT_FALSE(g.dns.interval.valid());
    EXPECT_FALSE(g.path.interval.valid());
    EXPECT_EQ(g.url.interval.end, 21u);

    const char* bare = "mailto:ops@10.0.0.1";
    ASSERT_TRUE(match(bare));
    EXPECT_FALSE(g.ipv4.interval.valid());
    EXPECT_EQ(part(bare, g.dns.interval), "10.0.0.1");
}

TEST_F(grammar, file_has_only_a_path)
{
    const char* text = "file:///c/x";
    ASSERT_TRUE(match(text));
    EXPECT_TRUE(g.file_scheme.interval.valid());
    EXPECT_EQ(part(text, g.path.interval), "/c/x");
    for (const auto* p : {&g.username.interval, &g.ipv4.interval, &g.ipv6.interval, &g.dns.interval, &g.port.interval})
        EXPECT_FALSE(p->valid());
}

TEST_F(grammar, results_of_an_earlier_match_do_not_survive)
{
    ASSERT_TRUE(match("http://u:p@[::1]:81/x"));
    const char* text = "h";
    ASSERT_TRUE(match(text));
    EXPECT_FALSE(g.http_scheme.interval.valid());
    for (const auto* p : {&g.username.interval, &g.password.interval, &g.ipv4.interval, &g.ipv6.interval,
                          &g.port.interval, &g.path.interval})
        EXPECT_FALSE(p->valid());
    EXPECT_EQ(part(text, g.dns.interval), "h");

    ASSERT_FALSE(match("http://"));
    EXPECT_FALSE(g.url.interval.valid());
    EXPECT_FALSE(g.http_scheme.interval.valid());
    EXPECT_FALSE(g.dns.interval.valid());
}

TEST_F(grammar, respects_the_position_limit)
{
    const char* text = "http://host.example/path";
    ASSERT_TRUE(g.url.match(text, 0, 11, 0));
    EXPECT_EQ(part(text, g.dns.interval), "host");
    EXPECT_FALSE(g.path.interval.valid());
}

}  // namespace
}  // namespace hopline
