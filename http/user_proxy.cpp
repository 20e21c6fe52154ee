#include "http/user_proxy.hpp"

#include "base/progress.hpp"
#include "http/http_handle.hpp"
#include "win/handle.hpp"

namespace hopline {

namespace {

// The strings WinHTTP's proxy queries allocate, freed with GlobalFree.
struct global_text {
    wchar_t* text = nullptr;
    global_text() = default;
    explicit global_text(wchar_t* text) : text(text) {}
    global_text(const global_text&) = delete;
    global_text& operator=(const global_text&) = delete;
    ~global_text()
    {
        if (text)
            GlobalFree(text);
    }
    std::wstring value() const { return text ? text : L""; }
};

struct proxy_info {
    WINHTTP_PROXY_INFO info{};
    global_text proxy, bypass;
    // Takes over the strings a query left in `info`.
    void adopt()
    {
        proxy.text = info.lpszProxy;
        bypass.text = info.lpszProxyBypass;
    }
};

// How often a wait for a resolution asks whether the user cancelled.
constexpr DWORD cancel_look_ms = 50;
// Each step of one resolution (name lookup, connection, script download).
constexpr int resolver_timeout_ms = 1500;

}  // namespace

// WinHTTP's synchronous session that resolves, shared with the threads that
// may outlive a wait which ran out of time.
struct user_proxy::resolver {
    wembra::http session;
};

namespace {

// One WinHttpGetProxyForUrl on a thread of its own: the call cannot be
// interrupted, so the waiting thread can give up on it, and the last of the
// two to let go of the job frees it.
struct resolution {
    std::shared_ptr<void> resolver_session;
    HINTERNET session = nullptr;
    std::wstring url;
    std::wstring script_url;
    WINHTTP_AUTOPROXY_OPTIONS options{};
    proxy_info answer;
    BOOL ok = FALSE;
    LONG holders = 2;

    void let_go()
    {
        if (InterlockedDecrement(&holders) == 0)
            delete this;
    }

    static DWORD WINAPI run(void* self)
    {
        auto* job = static_cast<resolution*>(self);
        if (!job->script_url.empty())
            job->options.lpszAutoConfigUrl = job->script_url.c_str();
        job->ok = WinHttpGetProxyForUrl(job->session, job->url.c_str(), &job->options, &job->answer.info);
        if (job->ok)
            job->answer.adopt();
        job->let_go();
        return 0;
    }
};

}  // namespace

user_proxy::user_proxy() = default;

proxy_route user_proxy::route(const std::wstring& url, const std::function<bool()>& cancelled)
{
    if (!shared) {
        shared = std::make_shared<resolver>();
        WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
        if (WinHttpGetIEProxyConfigForCurrentUser(&config)) {
            global_text script{config.lpszAutoConfigUrl}, proxy{config.lpszProxy}, bypass{config.lpszProxyBypass};
            user = {config.fAutoDetect != FALSE, script.value(), proxy.value(), bypass.value()};
        }
        proxy_info machine;
        if (WinHttpGetDefaultProxyConfiguration(&machine.info)) {
            machine.adopt();
            if (machine.info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && machine.proxy.text)
                fallback = {machine.proxy.value(), machine.bypass.value(), true};
        }
        if (user.detect || !user.script_url.empty()) {
            shared->session.attach(WinHttpOpen(L"Lumora proxy resolution", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
            if (shared->session)
                WinHttpSetTimeouts(shared->session.get(), resolver_timeout_ms, resolver_timeout_ms, resolver_timeout_ms,
                                   resolver_timeout_ms);
        }
    }
    if (const auto found = answers.find(url); found != answers.end())
        return found->second;

    proxy_route chosen;
    bool decided = false;
    if (user.detect && !detection_failed) {
        WINHTTP_AUTOPROXY_OPTIONS options{};
        options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        // Whoever answers the detection names the proxy: never by_name.
        decided = resolve(url, options, chosen, cancelled);
        // Detection does not depend on the URL: one failure is the run's.
        detection_failed = !decided;
    }
    if (!decided && !user.script_url.empty() && !script_failed) {
        WINHTTP_AUTOPROXY_OPTIONS options{};
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        decided = resolve(url, options, chosen, cancelled);
        script_failed = !decided;
        chosen.by_name = true;
    }
    if (!decided && !user.proxy.empty()) {
        chosen = {user.proxy, user.bypass, true};
        decided = true;
    }
    if (!decided)
        chosen = fallback;
    answers.emplace(url, chosen);
    return chosen;
}

bool user_proxy::resolve(const std::wstring& url, const WINHTTP_AUTOPROXY_OPTIONS& options, proxy_route& out,
                         const std::function<bool()>& cancelled)
{
    if (!shared->session || budget_left == 0)
        return false;
    auto* job = new resolution;
    job->resolver_session = shared;
    job->session = shared->session.get();
    job->url = url;
    job->options = options;
    if (options.dwFlags & WINHTTP_AUTOPROXY_CONFIG_URL)
        job->script_url = user.script_url;
    wembra::kernel_handle thread(CreateThread(nullptr, 0, &resolution::run, job, 0, nullptr));
    if (!thread) {
        delete job;
        return false;
    }
    const DWORD started = GetTickCount();
    bool finished = false;
    for (;;) {
        const DWORD spent = GetTickCount() - started;
        if (spent >= budget_left)
            break;
        const DWORD slice = budget_left - spent < cancel_look_ms ? budget_left - spent : cancel_look_ms;
        if (WaitForSingleObject(thread.get(), slice) == WAIT_OBJECT_0) {
            finished = true;
            break;
        }
        if (cancelled()) {
            job->let_go();
            throw fenrix::user_cancelled("operation cancelled");
        }
    }
    const DWORD spent = GetTickCount() - started;
    budget_left = spent >= budget_left ? 0 : budget_left - spent;
    bool found = false;
    if (finished && job->ok) {
        found = true;
        if (job->answer.info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && job->answer.proxy.text)
            out = {job->answer.proxy.value(), job->answer.bypass.value(), false};
        else
            out = {};
    }
    job->let_go();
    return found;
}

}  // namespace hopline
