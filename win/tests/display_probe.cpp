// display_probe.exe [--hold]: exits 0 when this process can make a top-level
// window, 1 when it cannot. With --hold it keeps the window and runs until it
// is ended (wineserver -k).
//
// A Wine session whose explorer.exe does not set up the desktop within the
// fixed wait of the first program that needs a window gives that program no
// window at all; on an emulated machine under load the first start of a
// session takes that long. scripts/wine-session.sh starts this program with
// --hold until it gets a window: while it runs, the session and its desktop
// stay up, so the tests' programs that follow find them ready.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>

namespace {

struct window_destroyer {
    void operator()(HWND window) const { DestroyWindow(window); }
};
using owned_window = std::unique_ptr<std::remove_pointer_t<HWND>, window_destroyer>;

}  // namespace

int main(int argc, char** argv)
{
    const bool hold = argc > 1 && std::strcmp(argv[1], "--hold") == 0;
    if (!GetDesktopWindow()) {
        std::fprintf(stderr, "display_probe: no desktop window (error %lu)\n", GetLastError());
        return 1;
    }
    owned_window window(CreateWindowExW(0, L"STATIC", L"display probe", WS_POPUP, 0, 0, 16, 16, nullptr, nullptr,
                                        GetModuleHandleW(nullptr), nullptr));
    if (!window) {
        std::fprintf(stderr, "display_probe: no top-level window (error %lu)\n", GetLastError());
        return 1;
    }
    // The session script reads this line from a file to learn the outcome.
    std::puts("display_probe: a top-level window was made");
    std::fflush(stdout);
    if (hold)
        Sleep(INFINITE);
    return 0;
}
