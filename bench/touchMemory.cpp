// Takes MiB of memory, writes a byte into every 4 KiB of it and exits, giving it all back.
// On a virtual machine whose host takes back memory that lies free for a while, the memory
// given back this way is cheap to take again for a few seconds: bench/scaling.sh runs this
// before a timed run to start every run from the same state.
//
//   touchMemory MIB
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>

int main(int argc, char** argv) {
    char* end = nullptr;
    const unsigned long mib = argc == 2 ? std::strtoul(argv[1], &end, 10) : 0;
    if (mib == 0 || end == nullptr || *end != '\0') {
        std::fputs("usage: touchMemory MIB\n", stderr);
        return 2;
    }
    const std::size_t size = static_cast<std::size_t>(mib) << 20;
    const std::unique_ptr<char[]> memory(new (std::nothrow) char[size]);
    if (!memory) {
        std::fprintf(stderr, "touchMemory: no room for %lu MiB\n", mib);
        return 1;
    }
    for (std::size_t at = 0; at < size; at += 4096) {
        static_cast<volatile char*>(memory.get())[at] = 1;
    }
    return 0;
}
