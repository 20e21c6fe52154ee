// The user's own proxy settings (Settings -> Network -> Proxy), for builds
// with LUMORA_SYSTEM_PROXY: most company machines set those and leave
// WinHTTP's machine-wide default empty. They are read once per session
// (WinHttpGetIEProxyConfigForCurrentUser) and each server's answer is
// resolved once (WinHttpGetProxyForUrl, on a WinHTTP session of its own)
// and kept for the run. The order: automatic detection (WPAD), then the
// configuration script at its URL, then the fixed proxy with its bypass
// list; when the user's settings name no proxy at all, WinHTTP's default
// (what `netsh winhttp set proxy` wrote), else a direct connection.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace hopline {

// Whether the program follows the user's proxy settings: set by the build's
// deployment values (LUMORA_SYSTEM_PROXY); false unless a program says so.
extern const bool follow_user_proxy;

struct proxy_route {
    // Empty: a direct connection.
    std::wstring proxy;
    std::wstring bypass;
    // The proxy was named by configuration (the fixed proxy, WinHTTP's
    // default or a script at a configured URL), so it may be given the
    // registry's credentials when it asks. A proxy that automatic detection
    // found was named by whoever answered the detection on the local
    // network, and never is.
    bool by_name = false;
};

// How long resolving may take in all, per session: detection and scripts
// can wait on the network, and the user waits meanwhile.
inline constexpr DWORD proxy_resolution_budget_ms = 3000;

class user_proxy {
public:
    user_proxy();
    user_proxy(const user_proxy&) = delete;
    user_proxy& operator=(const user_proxy&) = delete;

    // The route to `url` ("http://host:port/"). Waits for a resolution at
    // most as long as the budget has left, asking `cancelled` every
    // watch interval; throws fenrix::user_cancelled("operation cancelled")
    // when it answers yes.
    proxy_route route(const std::wstring& url, const std::function<bool()>& cancelled);

    struct settings {
        bool detect = false;
        std::wstring script_url;
        std::wstring proxy;
        std::wstring bypass;
    };

private:
    struct resolver;
    // Runs one WinHttpGetProxyForUrl within the budget; false when it
    // failed, found nothing or ran out of time.
    bool resolve(const std::wstring& url, const WINHTTP_AUTOPROXY_OPTIONS& options, proxy_route& out,
                 const std::function<bool()>& cancelled);

    settings user;
    proxy_route fallback;
    bool detection_failed = false;
    bool script_failed = false;
    DWORD budget_left = proxy_resolution_budget_ms;
    std::shared_ptr<resolver> shared;
    std::map<std::wstring, proxy_route> answers;
};

}  // namespace hopline
