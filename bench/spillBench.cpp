// Times the keys of a Windows-1251 base spilled by partition against the same keys in one
// table in memory, and checks that both remove the same lines. Prints, in seconds: the table
// in memory; the spill's writing, its lookups (every partition) and the merged read of its
// removals; then the partition files' bytes and the removed lines.
//
//   spillBench BASE [PARTITION_BITS [SWITCH_LINE]]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "keyIndex.h"
#include "keySpill.h"
#include "keys.h"
#include "osFile.h"

namespace {

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: spillBench BASE [PARTITION_BITS [SWITCH_LINE]]\n";
        return 2;
    }
    const unsigned bits = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 4;
    const std::size_t switchAt = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
    std::vector<std::string> folded;
    {
        std::ifstream in(argv[1], std::ios::binary);
        std::string line;
        std::string buffer;
        while (std::getline(in, line)) {
            folded.emplace_back(virudi::cp1251Fold().fold(virudi::lineKey(line), buffer));
        }
    }

    auto start = std::chrono::steady_clock::now();
    std::uint64_t removedInMemory = 0;
    {
        virudi::KeyIndex table;
        table.expectLookups(folded.size());
        for (const std::string& key : folded) {
            removedInMemory += table.insert({key, virudi::KeyIndex::hashOf(key)}) ? 0 : 1;
        }
    }
    const double inMemory = since(start);

    start = std::chrono::steady_clock::now();
    virudi::KeyIndex before;
    for (std::size_t i = 0; i < switchAt && i < folded.size(); ++i) {
        before.insert({folded[i], virudi::KeyIndex::hashOf(folded[i])}, i + 1);
    }
    virudi::KeySpill spill(bits, virudi::temporaryFolder(), true);
    before.forEachKey(true, [&](std::string_view key, std::uint64_t place) {
        spill.addSeen(key, virudi::KeyIndex::hashOf(key), place);
    });
    for (std::size_t i = switchAt; i < folded.size(); ++i) {
        spill.add(folded[i], virudi::KeyIndex::hashOf(folded[i]), i + 1);
    }
    spill.finishWriting();
    const double writing = since(start);
    const std::uint64_t removedBefore = switchAt - std::min(switchAt, before.size());

    start = std::chrono::steady_clock::now();
    for (unsigned p = 0; p < spill.partitions(); ++p) {
        spill.resolve(p);
    }
    const double lookups = since(start);

    start = std::chrono::steady_clock::now();
    std::uint64_t removedSpilled = 0;
    auto removals = spill.removals();
    for (std::uint64_t line = 0, kept = 0; removals.next(line, kept);) {
        ++removedSpilled;
    }
    const double merged = since(start);

    std::printf("%.3f %.3f %.3f %.3f %llu %llu\n", inMemory, writing, lookups, merged,
                static_cast<unsigned long long>(spill.bytesWritten()),
                static_cast<unsigned long long>(removedBefore + removedSpilled));
    if (removedBefore + removedSpilled != removedInMemory) {
        std::cerr << "the spill removed " << removedBefore + removedSpilled
                  << " lines, the table in memory " << removedInMemory << "\n";
        return 1;
    }
    return 0;
}
