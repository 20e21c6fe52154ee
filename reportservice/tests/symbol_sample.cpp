// A small program with debug information whose functions the crash view tests
// name: reports point into it by offsets taken from its symbol table, and the
// view must show these names. It is only built, never run.
#include <cstdio>

extern "C" __attribute__((noinline)) int sample_parse_header(const char* text)
{
    int sum = 0;
    for (const char* p = text; *p; ++p)
        sum = sum * 31 + *p;
    return sum;
}

extern "C" __attribute__((noinline)) int sample_read_block(const char* text)
{
    return sample_parse_header(text) + 1;
}

__attribute__((noinline)) int sample_install_package(const char* text)
{
    return sample_read_block(text) * 2;
}

// Two functions that call each other without end: the stack overflow of the
// deep-recursion reports.
extern "C" int sample_visit_children(int depth);

extern "C" __attribute__((noinline)) int sample_visit_node(int depth)
{
    return sample_visit_children(depth + 1) + 1;
}

extern "C" __attribute__((noinline)) int sample_visit_children(int depth)
{
    return sample_visit_node(depth + 1) + 1;
}

int main(int argc, char** argv)
{
    std::printf("%d\n", argc > 2 ? sample_visit_node(0) : sample_install_package(argc > 1 ? argv[1] : "x"));
    return 0;
}
