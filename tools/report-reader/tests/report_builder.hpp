// Report content built field by field, as the program writes it, for the
// report reader's tests.
#pragma once

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <string>

namespace report_reader::test_reports {

// Builds report content field by field, as the program writes it; addresses
// are `address_bytes` wide (4 in an i386 report, 8 in an x64 one).
class builder {
public:
    explicit builder(std::uint32_t address_bytes = 4) : address_bytes(address_bytes) {}
    builder& tag(const char* t)
    {
        data.append(t, 4);
        return *this;
    }
    builder& u16(std::uint16_t v)
    {
        data += char(v & 0xFF);
        data += char(v >> 8);
        return *this;
    }
    builder& u32(std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            data += char(v >> (8 * i) & 0xFF);
        return *this;
    }
    builder& u64(std::uint64_t v) { return u32(std::uint32_t(v)).u32(std::uint32_t(v >> 32)); }
    builder& address(std::uint64_t v) { return address_bytes == 8 ? u64(v) : u32(std::uint32_t(v)); }
    builder& text(const std::u16string& t)
    {
        for (char16_t c : t)
            u16(c);
        return *this;
    }
    builder& raw(const std::string& bytes)
    {
        data += bytes;
        return *this;
    }
    builder& exception(std::uint32_t code, std::uint64_t at, std::uint32_t parameters = 2)
    {
        u32(code).u32(0).address(at).u32(parameters);
        for (std::uint32_t i = 0; i < parameters; ++i)
            address(i);
        return *this;
    }
    builder& module(const std::u16string& name, std::uint64_t base, bool detailed)
    {
        tag("MOD1").u32(std::uint32_t(name.size())).text(name).u32(0x5F000000);
        if (detailed)
            u32(0x1234);
        return address(base);
    }
    builder& frame(std::uint32_t offset) { return tag("FUN1").u32(offset); }
    std::uint32_t address_bytes;
    std::string data;
};

inline builder bxo_header()
{
    builder b;
    b.tag("BXO1").u16(0x14C);
    return b;
}

inline builder bxr_header()
{
    builder b;
    b.tag("BXR1").u16(0x14C).u32(1).exception(0xC0000094, 0x401000, 0);
    // A system context: every group present.
    b.u32(0x1003F);
    for (int i = 0; i < 6 + 6 + 4 + 8; ++i)
        b.u32(i);
    b.raw(std::string(80, 'f')).raw(std::string(512, 'x'));
    for (int i = 0; i < 6; ++i)
        b.u32(0);
    return b;
}

inline builder x64_bxo_header()
{
    builder b(8);
    b.tag("BXO1").u16(0x8664);
    return b;
}

// An x64 system context: every group present, each register the number of
// its place above 2^32, so that a 32-bit read shows.
inline builder x64_bxr_header()
{
    builder b(8);
    b.tag("BXR1").u16(0x8664).u32(1).exception(0xC0000005, 0x140001234, 2);
    b.u32(0x10001F);
    for (int i = 0; i < 15 + 5 + 4 + 1; ++i)
        b.u64(0x100000000ull + std::uint64_t(i));
    b.raw(std::string(512, 'x'));
    for (int i = 0; i < 6; ++i)
        b.u64(0x100000000ull + std::uint64_t(25 + i));
    return b;
}

inline std::string compress_text(const std::string& data)
{
    uLongf size = compressBound(uLong(data.size()));
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                        uLong(data.size()), 9),
              Z_OK);
    out.resize(size);
    return out;
}

}  // namespace report_reader::test_reports
