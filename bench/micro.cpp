// Micro-benchmarks of the hot parts: the line reader, and key folding + lookup.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "keyIndex.h"
#include "lineReader.h"

namespace {

// A base of `lines` lines, made by genbase, in a file that lives as long as the process.
const std::string& sampleBase(std::size_t lines) {
    // Filled by the first call and kept, so both benchmarks read one file; `lines` matters in that
    // first call only.
    static std::string path;
    if (path.empty()) {
        char name[] = "/tmp/virudi-micro-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0) {
            std::abort();
        }
        ::close(fd);
        path = name;
        // The seed is fixed at 7, so every run measures the same lines.
        const std::string cmd =
            std::string(VIRUDI_GENBASE) + " " + std::to_string(lines) + " 7 > " + path;
        if (std::system(cmd.c_str()) != 0) {
            std::abort();
        }
        // Registered after `path` was constructed, so it runs before `path` is destroyed and can
        // still read the name.
        std::atexit([] { std::remove(path.c_str()); });
    }
    return path;
}

constexpr std::size_t kLines = 200000;

void readLines(benchmark::State& state) {
    const std::string& path = sampleBase(kLines);
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Opened inside the loop: each iteration reads the file from its start, and the opening is
        // timed too.
        virudi::LineReader in(path);
        std::string_view line;
        std::size_t n = 0;
        while (in.next(line)) {
            // The 2 stands for the CR LF that genbase puts after each line, so the byte rate
            // covers the line ends.
            n += line.size() + 2;
        }
        bytes += n;
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLines));
}
BENCHMARK(readLines)->Unit(benchmark::kMillisecond);

void foldAndLookUpKeys(benchmark::State& state) {
    // Keys are gathered before the timed loop, so that reading the file does not count.
    std::vector<std::string> keys;
    {
        virudi::LineReader in(sampleBase(kLines));
        std::string_view line;
        while (in.next(line)) {
            keys.emplace_back(virudi::lineKey(line));
        }
    }
    for (auto _ : state) {
        // A new index for each iteration; a kept one would already hold every key from the second
        // iteration on.
        virudi::KeyIndex index;
        std::size_t added = 0;
        for (const std::string& k : keys) {
            added += index.insert(k);
        }
        // Uses the count, so that the compiler cannot drop the inserts as having no effect.
        benchmark::DoNotOptimize(added);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keys.size()));
}
BENCHMARK(foldAndLookUpKeys)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
