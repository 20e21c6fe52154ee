// A WinHTTP session (user agent and time-outs, asynchronous mode) and a
// connection to one server (host and port) made in it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "http/http_handle.hpp"
#include "http/stall_bound.hpp"
#include "http/user_proxy.hpp"

namespace hopline {

class session {
public:
    // Throws wembra::http_error "WinHttpOpen failed" or
    // "WinHttpSetTimeouts failed".
    explicit session(const std::string& user_agent);
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    std::string user_agent;
    wembra::http handle;
    // What every request of the session must move to be left running; a
    // caller may ask for a shorter window before it sends.
    stall_bound bound = default_stall_bound;

    // With follow_user_proxy: the user's proxy settings, and the WinHTTP
    // session that goes through `route`'s proxy (or none), opened at its
    // first use. Wine takes no proxy set on a request, only the one given
    // to WinHttpOpen. Throws as the constructor.
    user_proxy user_settings;
    HINTERNET handle_for(const proxy_route& route);

    // The proxies that answered a request of this run with 407: from then
    // on the credentials go with every request to them at once. Marked
    // from WinHTTP's threads.
    void note_proxy_asked(const std::wstring& proxy);
    bool proxy_asked(const std::wstring& proxy);

private:
    std::map<std::wstring, wembra::http> route_sessions;
    std::set<std::wstring> asking_proxies;
    SRWLOCK asking_guard = SRWLOCK_INIT;
};

// Must not outlive its session; WinHttpConnect does not contact the server,
// so a host that does not resolve fails only when a request is sent.
class connection {
public:
    // Throws wembra::http_error "WinHttpConnect failed". With
    // follow_user_proxy, WinHttpConnect waits for the first request (open).
    connection(hopline::session& session, std::int32_t scheme, const std::string& host, std::uint16_t port);
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // The connection handle; with follow_user_proxy made at the first call,
    // once the route to the server is known. Resolving asks `cancelled`
    // (see user_proxy::route). Throws "WinHttpConnect failed".
    HINTERNET open(const std::function<bool()>& cancelled);

    hopline::session* session;
    std::int32_t scheme;
    std::string host;
    std::uint16_t port;
    wembra::http handle;
    // With follow_user_proxy, the route `open` took; else empty.
    proxy_route route;

private:
    void connect(HINTERNET through);
};

}  // namespace hopline
