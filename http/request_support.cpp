/*
 * Prepares WinHTTP request handles and reads back the response head, and builds the failure texts
 * reported for requests. A request is opened with its UTF-16 path and accept list, then given
 * server credentials, proxy credentials and extra headers. Proxy credentials come from the caller
 * or the registry through a local struct that keeps them in wiping strings. The Basic proxy header
 * is built by hand with the local UTF-8 and Base64 helpers. After a response, the status code, the
 * raw header block and a 64-bit Content-Length can be queried, while the remaining functions
 * format messages or pick the announced length for chunked bodies.
 */
#include "http/request_support.hpp"

#include <vector>

#include "http/http_error.hpp"
#include "win/format.hpp"
#include "win/handle.hpp"
#include "win/strings.hpp"
#include "win/system_text.hpp"
#include "win/wiping_allocator.hpp"

namespace hopline {

namespace {

// The proxy credentials: the caller's when it gives either, else those of
// the registry. Each is set only when present.
struct proxy_credentials {
    // The flags tell an absent value from an empty one; a string whose flag is false stays empty.
    bool has_user = false;
    bool has_password = false;
    wembra::wiping_wstring user;
    wembra::wiping_wstring password;

    proxy_credentials(const char* proxy_user, const char* proxy_password)
    {
        if (proxy_user || proxy_password) {
            // A caller that gives only one of the two still skips the registry, and the missing
            // one stays unset.
            if ((has_user = proxy_user != nullptr))
                wembra::multibyte_to_wide(CP_UTF8, 0, proxy_user, -1, user);
            if ((has_password = proxy_password != nullptr))
                wembra::multibyte_to_wide(CP_UTF8, 0, proxy_password, -1, password);
            return;
        }
        wembra::reg_key key;
        // Read from the 64-bit registry view even in a 32-bit process; when the key cannot be
        // opened, both flags stay false.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Varnex\\Lumora", 0, KEY_READ | KEY_WOW64_64KEY, key.out()) !=
            ERROR_SUCCESS)
            return;
        // The value may be the proxy password: it goes only through wiping storage.
        has_user = wembra::reg_query_string(key.get(), L"ProxyUporabnik", user) == ERROR_SUCCESS;
        has_password = wembra::reg_query_string(key.get(), L"ProxyGeslo", password) == ERROR_SUCCESS;
    }
};

// UTF-16 to UTF-8 in wiping storage, for secrets.
void append_utf8(const wembra::wiping_wstring& text, wembra::wiping_string& out)
{
    // The first call only measures; passing the length without a terminator means none is written.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    const std::size_t start = out.size();
    // The text is appended after what is already in out, so calls can chain, as when building
    // "user:password"; a size of 0 (empty text or failed conversion) appends nothing.
    out.resize(start + std::size_t(size > 0 ? size : 0));
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data() + start, size, nullptr, nullptr);
}

// Standard Base64 with '=' padding, appended to out; for example "ab" (0x61 0x62) packs to
// 0x616200 and gives "YWI=".
void append_base64(const wembra::wiping_string& data, wembra::wiping_wstring& out)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < data.size(); i += 3) {
        const std::size_t left = data.size() - i;
        // Up to three bytes are packed high to low into 24 bits, with missing bytes counting as
        // zero, and then read out as four 6-bit digits.
        const unsigned group = unsigned(static_cast<unsigned char>(data[i])) << 16 |
            (left > 1 ? unsigned(static_cast<unsigned char>(data[i + 1])) << 8 : 0) |
            (left > 2 ? unsigned(static_cast<unsigned char>(data[i + 2])) : 0);
        out += wchar_t(digits[group >> 18 & 63]);
        out += wchar_t(digits[group >> 12 & 63]);
        // One leftover byte yields two digits and "==", two leftover bytes yield three digits and
        // "=".
        out += left > 1 ? wchar_t(digits[group >> 6 & 63]) : L'=';
        out += left > 2 ? wchar_t(digits[group & 63]) : L'=';
    }
}

}  // namespace

bool is_secure_scheme(std::int32_t scheme)
{
    return scheme == 2 || scheme == 4;
}

HINTERNET open_request(HINTERNET connection, const wchar_t* verb, const url& target, const char* const* accept_types)
{
    const std::wstring path = wembra::utf8_to_wide(target.path);
    // The wide strings are kept in types so the pointers in type_list stay valid until
    // WinHttpOpenRequest returns; accept_types must be non-null and end with a null entry.
    std::vector<std::wstring> types;
    for (const char* const* type = accept_types; *type; ++type)
        types.push_back(wembra::utf8_to_wide(*type));
    std::vector<const wchar_t*> type_list;
    for (const std::wstring& type : types)
        type_list.push_back(type.c_str());
    // WinHTTP reads the accept list up to this null entry.
    type_list.push_back(nullptr);
    // A null version lets WinHTTP use its default HTTP version.
    return WinHttpOpenRequest(connection, verb, path.c_str(), nullptr, WINHTTP_NO_REFERER, type_list.data(),
                              is_secure_scheme(target.scheme) ? WINHTTP_FLAG_SECURE : 0);
}

void set_server_credentials(HINTERNET request, const url& target)
{
    // Each credential is set on its own and only when non-empty; a failing option throws, unlike
    // the proxy options.
    if (!target.user.empty()) {
        const std::wstring user = wembra::utf8_to_wide(target.user);
        if (!WinHttpSetOption(request, WINHTTP_OPTION_USERNAME, const_cast<wchar_t*>(user.c_str()), DWORD(user.size())))
            throw wembra::http_error("WinHttpSetOption(WINHTTP_OPTION_USERNAME) failed");
    }
    if (!target.password.empty()) {
        wembra::wiping_wstring password;
        // Converting straight into wiping storage keeps the wide copy of the password out of
        // ordinary strings; the length passed has no terminator.
        wembra::multibyte_to_wide(CP_UTF8, 0, target.password.c_str(), int(target.password.size()), password);
        if (!WinHttpSetOption(request, WINHTTP_OPTION_PASSWORD, password.data(), DWORD(password.size())))
            throw wembra::http_error("WinHttpSetOption(WINHTTP_OPTION_PASSWORD) failed");
    }
}

void set_proxy_credentials(HINTERNET request, const char* proxy_user, const char* proxy_password)
{
    // The credentials are resolved afresh on each call, so without caller values the registry is
    // read again.
    proxy_credentials credentials(proxy_user, proxy_password);
    // The proxy options count the terminator. Their results are ignored: a
    // request without the credential can still go through.
    if (credentials.has_user)
        WinHttpSetOption(request, WINHTTP_OPTION_PROXY_USERNAME, credentials.user.data(),
                         DWORD(credentials.user.size() + 1));
    if (credentials.has_password)
        WinHttpSetOption(request, WINHTTP_OPTION_PROXY_PASSWORD, credentials.password.data(),
                         DWORD(credentials.password.size() + 1));
}

void send_proxy_credentials_at_once(HINTERNET request, bool secure, const char* proxy_user, const char* proxy_password)
{
    proxy_credentials credentials(proxy_user, proxy_password);
    // When only one value is present, the other goes out empty; a user "u" alone gives the pair
    // "u:".
    if (!credentials.has_user && !credentials.has_password)
        return;
    if (secure) {
        WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC, credentials.user.c_str(),
                              credentials.password.c_str(), nullptr);
        return;
    }
    // For user "u" and password "p" the pair is "u:p", which encodes to "dTpw".
    wembra::wiping_string pair;
    append_utf8(credentials.user, pair);
    pair += ':';
    append_utf8(credentials.password, pair);
    wembra::wiping_wstring header = L"Proxy-Authorization: Basic ";
    append_base64(pair, header);
    // REPLACE overwrites any earlier Proxy-Authorization rather than adding a second one; the
    // result is ignored.
    WinHttpAddRequestHeaders(request, header.c_str(), DWORD(header.size()),
                             WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
}

std::string extra_header_text(const header_map& headers)
{
    // The 4 extra bytes per header count ": " and CR LF, so the reservation is 2 bytes more than
    // the final text.
    std::size_t size = 0;
    for (const auto& [name, value] : headers)
        size += name.size() + value.size() + 4;
    std::string text;
    text.reserve(size);
    for (const auto& [name, value] : headers) {
        // The separator goes before every header but the first; {A: 1, B: 2} gives "A: 1\r\nB: 2".
        if (!text.empty())
            text += "\r\n";
        text += name;
        text += ": ";
        text += value;
    }
    return text;
}

void add_extra_headers(HINTERNET request, const header_map& headers)
{
    if (headers.empty())
        return;
    const std::wstring text = wembra::utf8_to_wide(extra_header_text(headers));
    // The length is counted in wide characters; a failure throws.
    if (!WinHttpAddRequestHeaders(request, text.c_str(), DWORD(text.size()), WINHTTP_ADDREQ_FLAG_ADD))
        throw wembra::http_error("WinHttpAddRequestHeaders failed");
}

std::string secure_failure_text(DWORD flags)
{
    static const struct {
        DWORD flag;
        const char* text;
    } table[] = {
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED,
         "Certification revocation checking has been enabled, but the revocation check failed to verify "
         "whether a certificate has been revoked. The server used to check for revocation might be "
         "unreachable."},
        {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "SSL certificate is invalid."},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "SSL certificate was revoked."},
        {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA,
         "The function is unfamiliar with the Certificate Authority that generated the server's certificate."},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID,
         "SSL certificate common name (host name field) is incorrect, for example, if you entered "
         "www.lumora.example and the common name on the certificate says cdn.lumora.example."},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID,
         "SSL certificate date that was received from the server is bad. The certificate is expired."},
        {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR,
         "The application experienced an internal error loading the SSL libraries."},
    };
    // The first row in table order whose bit is set wins, so flags with both INVALID_CA and
    // CERT_DATE_INVALID report the CA text; flags with no listed bit fall through to the hex form.
    for (const auto& row : table)
        if (flags & row.flag)
            return row.text;
    return wembra::format("WinHttp failed TLS handshake (flags 0x%x)", wembra::default_locale, unsigned(flags));
}

std::string request_error_text(DWORD_PTR api)
{
    // Maps the function identifier of a request-error notification to a message; identifiers not
    // listed keep their number in the text.
    switch (api) {
    case API_RECEIVE_RESPONSE:
        return "WinHttpReceiveResponse failed";
    case API_QUERY_DATA_AVAILABLE:
        return "WinHttpQueryDataAvailable failed";
    case API_READ_DATA:
        return "WinHttpReadData failed";
    case API_WRITE_DATA:
        return "WinHttpWriteData failed";
    case API_SEND_REQUEST:
        return "WinHttpSendRequest failed";
    case API_GET_PROXY_FOR_URL:
        return "WinHttpGetProxyForUrlEx failed";
    case 7:
        return "WinHttpGetProxySettingsEx failed";
    default:
        return "WinHttp failed somewhere (" + std::to_string(api) + ")";
    }
}

std::uint16_t query_status_code(HINTERNET request)
{
    // With WINHTTP_QUERY_FLAG_NUMBER the code is written as a DWORD, and size gives the buffer's
    // byte size.
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        throw wembra::http_error("WinHttpQueryHeaders(WINHTTP_QUERY_STATUS_CODE) failed");
    // The code is narrowed to 16 bits.
    return std::uint16_t(status);
}

std::string query_raw_headers(HINTERNET request)
{
    DWORD size = 0;
    // This call only probes the needed size in bytes and is expected to fail.
    WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
    // Any other outcome, success included, throws with that error code.
    if (const DWORD code = GetLastError(); code != ERROR_INSUFFICIENT_BUFFER)
        throw wembra::http_error(code,
                                 "WinHttpQueryHeaders(WINHTTP_QUERY_RAW_HEADERS) failed to enumerate buffer length");
    // The size is in bytes and counts the terminator, for which the string
    // keeps room of its own.
    std::wstring text(size / 2 > 0 ? size / 2 - 1 : 0, L'\0');
    // With a probed size of 100 bytes the string holds 49 characters; the second call writes them
    // and the terminator into the string's own spare slot.
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
        throw wembra::http_error("WinHttpQueryHeaders(WINHTTP_QUERY_RAW_HEADERS) failed");
    // After success, size holds the bytes written without the terminator, 98 in that example, so
    // the string is trimmed to 49.
    text.resize(size / 2);
    return wembra::wide_to_utf8(text);
}

bool query_content_length(HINTERNET request, std::uint64_t& length)
{
    // 31 characters and a terminator hold any 64-bit decimal; a longer header makes the query fail
    // and the function return false.
    wchar_t text[32];
    DWORD size = sizeof text;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                             WINHTTP_NO_HEADER_INDEX))
        return false;
    // On success the size is in bytes and excludes the terminator.
    const std::size_t count = size / sizeof(wchar_t);
    if (count == 0)
        return false;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const wchar_t c = text[i];
        // The bound guarantees value * 10 + 9 still fits in 64 bits; any non-digit, such as a sign
        // or a space, rejects the header, while "300000" yields 300000.
        if (c < L'0' || c > L'9' || value > (UINT64_MAX - 9) / 10)
            return false;
        value = value * 10 + std::uint64_t(c - L'0');
    }
    length = value;
    return true;
}

std::string cut_short_text(std::uint64_t received, std::uint64_t announced)
{
    return "connection closed after " + std::to_string(received) + " of " + std::to_string(announced) + " bytes";
}

std::string stall_text(std::uint32_t min_bytes, std::uint32_t window_ms)
{
    // 60000 gives "60 seconds", 1500 gives "1500 milliseconds", and 0 gives "0 seconds".
    const std::string window = window_ms % 1000 == 0 ? std::to_string(window_ms / 1000) + " seconds"
                                                     : std::to_string(window_ms) + " milliseconds";
    return "less than " + std::to_string(min_bytes) + " bytes transferred in " + window;
}

DWORD chunked_body_total_length()
{
    // Checked once per process: only Wine's ntdll exports wine_get_version.
    static const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return wine ? 1 : 0;
}

}  // namespace hopline
