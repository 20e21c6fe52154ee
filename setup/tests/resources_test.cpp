// The resources linked into LumoraSetup.exe, read from the built program as
// Windows reads them: the Slovenian string table with every text stored with
// its NUL, the icon, the manifest, the crash reporter's texts, and the
// version resource with the product profile's values.
#include <windows.h>

#include <gtest/gtest.h>

#include "win/strings.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

class program_resources : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        module =
            LoadLibraryExW(LUMORA_SETUP_PROGRAM, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module, nullptr) << "cannot load " << GetLastError();
    }
    static void TearDownTestSuite() { FreeLibrary(module); }

    // The text as stored: LoadStringW with a zero length points into the
    // resource and returns the stored length.
    static std::wstring_view stored_string(UINT id)
    {
        const wchar_t* text = nullptr;
        const int length = LoadStringW(module, id, reinterpret_cast<wchar_t*>(&text), 0);
        return length > 0 && text ? std::wstring_view(text, size_t(length)) : std::wstring_view();
    }

    static std::string manifest()
    {
        HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
        if (!found)
            return {};
        const auto* data = static_cast<const char*>(LockResource(LoadResource(module, found)));
        return std::string(data, SizeofResource(module, found));
    }

    static HMODULE module;
};

HMODULE program_resources::module = nullptr;

struct string_case {
    UINT id;
    const wchar_t* text;
};

TEST_F(program_resources, strings_of_the_dialog_count_their_nul)
{
    const string_case cases[] = {
        {1, L"Prenos namestitvenega paketa ..."},
        {2, L"Namestitveni program"},
        {3, L"Izberite jezik namestitve"},
    };
    for (const string_case& c : cases) {
        const std::wstring_view stored = stored_string(c.id);
        ASSERT_FALSE(stored.empty()) << "string " << c.id;
        EXPECT_EQ(stored.back(), L'\0') << "string " << c.id << " is stored without its NUL";
        EXPECT_EQ(std::wstring(stored.substr(0, stored.size() - 1)), c.text) << "string " << c.id;
    }
}

TEST_F(program_resources, string_table_is_slovenian)
{
    // Block 1 holds strings 0 to 15.
    EXPECT_NE(FindResourceExW(module, MAKEINTRESOURCEW(6), MAKEINTRESOURCEW(1), 0x0424), nullptr);
}

TEST_F(program_resources, crash_reporter_texts_are_present_with_their_nul)
{
    for (UINT id = 28656; id <= 28666; ++id) {
        if (id == 28660)
            continue;  // not used by the reporter
        const std::wstring_view stored = stored_string(id);
        ASSERT_FALSE(stored.empty()) << "string " << id;
        EXPECT_EQ(stored.back(), L'\0') << "string " << id;
    }
}

TEST_F(program_resources, icon_one_is_the_program_icon)
{
    HICON icon = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, 32, 32, 0));
    ASSERT_NE(icon, nullptr);
    DestroyIcon(icon);
}

TEST_F(program_resources, manifest_asks_for_no_elevation_and_common_controls_6)
{
    const std::string text = manifest();
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.find("level=\"asInvoker\""), std::string::npos);
    EXPECT_NE(text.find("name=\"Microsoft.Windows.Common-Controls\""), std::string::npos);
    EXPECT_NE(text.find("version=\"6.0.0.0\""), std::string::npos);
    EXPECT_NE(text.find("<dpiAware"), std::string::npos);
    // Windows 7, 8, 8.1 and 10/11.
    for (const char* id : {"35138b9a-5d96-4fbd-8e2d-a2440225f93a", "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38",
                           "1f676c76-80e1-4239-95bb-83d0f6d0da78", "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"})
        EXPECT_NE(text.find(id), std::string::npos) << id;
}

TEST(program_version, resource_holds_the_profile_values)
{
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(LUMORA_SETUP_PROGRAM, &ignored);
    ASSERT_NE(size, 0u) << "no version resource: " << GetLastError();
    std::vector<unsigned char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(LUMORA_SETUP_PROGRAM, 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    unsigned major = 0, minor = 0, patch = 0, fourth = 1;
    ASSERT_EQ(std::sscanf(LUMORA_VERSION_DOTTED, "%u.%u.%u.%u", &major, &minor, &patch, &fourth), 4);
    EXPECT_EQ(fixed->dwFileVersionMS, (major << 16) | minor);
    EXPECT_EQ(fixed->dwFileVersionLS, (patch << 16) | fourth);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
    EXPECT_EQ((fixed->dwFileFlags & VS_FF_PRERELEASE) != 0,
              std::string_view(LUMORA_VERSION).find('-') != std::string_view::npos);

    struct text_case {
        const wchar_t* name;
        std::wstring expected;
    };
    const text_case cases[] = {
        {L"CompanyName", wembra::utf8_to_wide(LUMORA_COMPANY_NAME)},
        {L"ProductName", wembra::utf8_to_wide(LUMORA_PRODUCT_NAME)},
        {L"FileDescription", wembra::utf8_to_wide(LUMORA_FILE_DESCRIPTION)},
        {L"FileVersion", wembra::utf8_to_wide(LUMORA_VERSION_DOTTED)},
        {L"ProductVersion", wembra::utf8_to_wide(LUMORA_VERSION)},
        {L"OriginalFilename", L"LumoraSetup.exe"},
        {L"LegalCopyright", wembra::utf8_to_wide(LUMORA_COPYRIGHT)},
    };
    for (const text_case& c : cases) {
        const std::wstring path = std::wstring(L"\\StringFileInfo\\042404B0\\") + c.name;
        wchar_t* value = nullptr;
        UINT chars = 0;
        ASSERT_TRUE(VerQueryValueW(block.data(), path.c_str(), reinterpret_cast<void**>(&value), &chars))
            << wembra::wide_to_utf8(c.name);
        EXPECT_TRUE(std::wstring(value) == c.expected) << wembra::wide_to_utf8(c.name);
    }
}

}  // namespace
