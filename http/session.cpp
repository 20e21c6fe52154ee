/*
 * Owns the WinHTTP session and connection handles for requests. A session opens one asynchronous
 * default handle that follows the machine's proxy setup, and caches further handles per proxy
 * route, keyed by proxy and bypass list. It also records, under an SRW lock, which proxies have
 * asked for credentials. A connection connects at once through the default handle, or, when it
 * follows the user's proxy, waits until open to ask the session's user settings for a route and
 * then connects through the matching cached session.
 */
#include "http/session.hpp"

#include "http/http_error.hpp"
#include "http/request_support.hpp"
#include "win/strings.hpp"

namespace hopline {

namespace {

// Milliseconds.
constexpr int resolve_timeout = 5000;
constexpr int connect_timeout = 10000;
constexpr int send_timeout = 30000;
constexpr int receive_timeout = 30000;

// Asynchronous: every request reports through its status callback.
wembra::http open_session(const std::string& user_agent, DWORD access, const wchar_t* proxy, const wchar_t* bypass)
{
    wembra::http handle(
        WinHttpOpen(wembra::utf8_to_wide(user_agent).c_str(), access, proxy, bypass, WINHTTP_FLAG_ASYNC));
    if (!handle)
        throw wembra::http_error("WinHttpOpen failed");
    // The four values go in WinHTTP's order: resolve, connect, send, receive.
    if (!WinHttpSetTimeouts(handle.get(), resolve_timeout, connect_timeout, send_timeout, receive_timeout))
        throw wembra::http_error("WinHttpSetTimeouts failed");
    return handle;
}

}  // namespace

// The machine's WinHTTP proxy configuration applies to this one.
session::session(const std::string& user_agent)
    : user_agent(user_agent), handle(open_session(user_agent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                                  WINHTTP_NO_PROXY_BYPASS))
{
}

HINTERNET session::handle_for(const proxy_route& route)
{
    // The newline separator keeps different pairs apart, so proxy "a" with bypass "bc" does not
    // share a key with proxy "ab" with bypass "c".
    const std::wstring key = route.proxy + L'\n' + route.bypass;
    auto found = route_sessions.find(key);
    if (found == route_sessions.end()) {
        // An empty proxy opens a direct session and ignores the bypass list.
        wembra::http opened = route.proxy.empty()
            ? open_session(user_agent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS)
            : open_session(user_agent, WINHTTP_ACCESS_TYPE_NAMED_PROXY, route.proxy.c_str(),
                           route.bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : route.bypass.c_str());
        // Each cached handle lives as long as this session; the raw handle returned stays owned by
        // the map.
        found = route_sessions.emplace(key, std::move(opened)).first;
    }
    return found->second.get();
}

void session::note_proxy_asked(const std::wstring& proxy)
{
    AcquireSRWLockExclusive(&asking_guard);
    // insert can throw, so the lock is released before the exception goes on.
    try {
        asking_proxies.insert(proxy);
    } catch (...) {
        ReleaseSRWLockExclusive(&asking_guard);
        throw;
    }
    ReleaseSRWLockExclusive(&asking_guard);
}

bool session::proxy_asked(const std::wstring& proxy)
{
    // A shared lock lets several readers check at once.
    AcquireSRWLockShared(&asking_guard);
    const bool asked = asking_proxies.count(proxy) != 0;
    ReleaseSRWLockShared(&asking_guard);
    return asked;
}

connection::connection(hopline::session& session, std::int32_t scheme, const std::string& host, std::uint16_t port)
    : session(&session), scheme(scheme), host(host), port(port)
{
    // When follow_user_proxy is set, connecting waits for open, which picks the route.
    if (!follow_user_proxy)
        connect(session.handle.get());
}

HINTERNET connection::open(const std::function<bool()>& cancelled)
{
    if (!handle) {
        const std::string server =
            (is_secure_scheme(scheme) ? "https://" : "http://") + host + ":" + std::to_string(port) + "/";
        // The route is kept on the connection, and the cancelled callback is passed through to the
        // route lookup.
        route = session->user_settings.route(wembra::utf8_to_wide(server), cancelled);
        connect(session->handle_for(route));
    }
    return handle.get();
}

void connection::connect(HINTERNET through)
{
    // attach takes ownership of the new handle; a null handle throws.
    handle.attach(WinHttpConnect(through, wembra::utf8_to_wide(host).c_str(), port, 0));
    if (!handle)
        throw wembra::http_error("WinHttpConnect failed");
}

}  // namespace hopline
