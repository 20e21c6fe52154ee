#include "base/support_log_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using fenrix::support_log::file_name;
using fenrix::support_log::is_file_name;
using fenrix::support_log::local_time;
using fenrix::support_log::loggable_url;

TEST(support_log_file_name, date_and_time_without_forbidden_characters)
{
    const local_time time{2026, 1, 3, 4, 5, 6};
    EXPECT_EQ(file_name(time), "Lumora Setup 2026-01-03 04-05-06.log");
    EXPECT_EQ(file_name(time, 2), "Lumora Setup 2026-01-03 04-05-06 (2).log");
    for (const std::string& name : {file_name(time), file_name(time, 2)}) {
        EXPECT_EQ(name.find_first_of("<>:\"/\\|?*"), std::string::npos) << name;
        EXPECT_TRUE(is_file_name(name)) << name;
    }
}

TEST(support_log_file_name, pruning_recognises_only_its_own_names)
{
    for (const char* other :
         {"Lumora Setup .log", "Lumora Setup 2026-01-03 04-05-06.txt", "Lumora Setup 2026-01-03 04:05:06.log",
          "Lumora Setup 2026-01-03 04-05-06 ().log", "Lumora Setup 2026-01-03 04-05-06 (x).log",
          "Lumora Setup 2026-01-03 04-05-06 notes.log", "Lumora.x64.log", "lumora setup 2026-01-03 04-05-06.log"})
        EXPECT_FALSE(is_file_name(other)) << other;
}

TEST(support_log_url, loses_user_password_query_and_fragment)
{
    const struct {
        const char* url;
        const char* logged;
    } cases[] = {
        {"http://127.0.0.1:24200/Lumora/Kestrup/win10-stable.txt",
         "http://127.0.0.1:24200/Lumora/Kestrup/win10-stable.txt"},
        {"http://user:secret@updates.example.com/Lumora/packages/Lumora.x64.msi",
         "http://updates.example.com:80/Lumora/packages/Lumora.x64.msi"},
        {"https://updates.example.com/a.msi?token=secret&x=1", "https://updates.example.com:443/a.msi"},
        {"http://only-user@updates.example.com:8080/a.msi#secret", "http://updates.example.com:8080/a.msi"},
        {"http://[::1]:8080/a.msi?secret", "http://[::1]:8080/a.msi"},
        {"http://updates.example.com?secret", "http://updates.example.com:80"},
    };
    for (const auto& c : cases) {
        const std::string logged = loggable_url(hopline::url(c.url));
        EXPECT_EQ(logged, c.logged) << c.url;
        EXPECT_EQ(logged.find("secret"), std::string::npos) << c.url;
    }
}

}  // namespace
