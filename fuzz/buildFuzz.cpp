// Any base, in each encoding: the build gives exactly what the plain model of the build
// gives (output bytes, removed lines and their order, counters), on the baseline code or
// the AVX-512 code; and both fold the whole input alike as UTF-8.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cpu.h"
#include "keys.h"
#include "newBase.h"
#include "readAhead.h"
#include "testSupport.h"

namespace {

const testing_support::TempDir& scratch() {
    static const testing_support::TempDir dir;
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (virudi::cpu::hasAvx512()) {
        std::string wide;
        std::string baseline;
        virudi::cpu::useAvx512(true);
        const std::string_view a = virudi::utf8Fold().fold(input, wide);
        virudi::cpu::useAvx512(false);
        if (virudi::utf8Fold().fold(input, baseline) != a) {
            std::abort();
        }
    }
    virudi::cpu::useAvx512(size % 2 == 0);  // where the CPU has it
    const std::string path = scratch().file("base");
    testing_support::writeFile(path, input);
    for (const auto encoding :
         {virudi::Encoding::automatic, virudi::Encoding::cp1251, virudi::Encoding::utf8}) {
        if (encoding == virudi::Encoding::automatic &&
            virudi::wideTextMark(input.substr(0, virudi::kWideMarkBytes)) !=
                virudi::WideText::none) {
            continue;  // refused, as it should be
        }
        testing_support::CollectedLines removed;
        virudi::BuildSettings settings{.encoding = encoding};
        // Auto reads on a second thread, the others on one, or UTF-8 keys now and then in
        // partitions, each on a thread of its own.
        settings.twoThreadsFrom = encoding == virudi::Encoding::automatic ? 0 : ~std::uint64_t{0};
        if (encoding == virudi::Encoding::utf8 && size % 2 == 1) {
            settings.threads = 5;
            settings.partitionedFrom = 0;
        }
        // UTF-8 keys looked up on both threads, or on the caller's only.
        settings.utf8SharedFrom = size % 3 == 0 ? 0 : ~std::uint64_t{0};
        virudi::buildNewBase(path, removed, settings);
        const auto expected = testing_support::modelBuild(input, encoding);
        if (!virudi::baseReady || testing_support::readFile(path + ".out") != expected.output ||
            removed.lines != expected.removed || virudi::processedCount != expected.processed ||
            virudi::keptCount != expected.kept) {
            std::abort();
        }
    }
    return 0;
}
