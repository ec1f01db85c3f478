// The progress line of virudi-dedup: what it says, and that it is drawn over itself and
// erased, only after its delay. Through a real terminal in reliabilityTest.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "language.h"
#include "progressLine.h"
#include "testSupport.h"

using virudi_cli::ProgressFigures;
using virudi_cli::ProgressLine;
using virudi_cli::progressText;

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
using Phase = virudi::BuildProgress::Phase;

TEST(ProgressLine, Text) {
    struct Case {
        ProgressFigures figures;
        std::string text;
    };
    const Case cases[] = {
        // A regular file: how far through it, the rate, and the time left rounded up.
        {{100 * kMiB, 400 * kMiB, 1'000'000, 2.0}, "25% of 400 MiB, 50.0 MiB/s, 6 s left"},
        {{1, 3 * kMiB, 0, 1.0}, "0% of 3.0 MiB, 1 B/s, 873 h 48 min left"},
        {{399 * kMiB, 400 * kMiB, 0, 1.0}, "99% of 400 MiB, 399 MiB/s, 1 s left"},
        {{3 * kMiB, 2 * kMiB, 0, 1.0}, "100% of 2.0 MiB, 3.0 MiB/s"},  // grown while read
        {{kMiB, 1000 * kMiB, 0, 1.0}, "0% of 1000 MiB, 1.0 MiB/s, 16 min 39 s left"},
        {{kMiB, 4096 * kMiB, 0, 1.0}, "0% of 4.0 GiB, 1.0 MiB/s, 1 h 08 min left"},
        {{0, 400 * kMiB, 0, 1.0}, "0% of 400 MiB"},  // nothing read yet: no rate to go by
        // A pipe: bytes and lines read, and the rate.
        {{1536, 0, 12, 1.0}, "1.5 KiB, 12 lines, 1.5 KiB/s"},
        {{1023, 0, 7, 0.5}, "1023 B, 7 lines, 2.0 KiB/s"},
        {{0, 0, 0, 1.0}, "0 B, 0 lines"},
        // Past the memory budget, what the run is doing comes first.
        {{300 * kMiB, 400 * kMiB, 0, 3.0, Phase::keysToDisk},
         "keys to disk: 75% of 400 MiB, 100 MiB/s, 1 s left"},
        {{50 * kMiB, 200 * kMiB, 0, 1.0, Phase::partitions, 3, 6},
         "partition 3 of 6: 25% of 200 MiB, 50.0 MiB/s, 3 s left"},
        // The time left is the whole run's: the phases after this one too.
        {{300 * kMiB, 400 * kMiB, 0, 3.0, Phase::keysToDisk, 0, 0, 500 * kMiB},
         "keys to disk: 75% of 400 MiB, 100 MiB/s, 6 s left"},
        {{200 * kMiB, 200 * kMiB, 0, 1.0, Phase::partitions, 6, 6, 400 * kMiB},
         "partition 6 of 6: 100% of 200 MiB, 200 MiB/s, 2 s left"},
        {{kMiB, 0, 9, 1.0, Phase::writing}, "writing: 1.0 MiB, 9 lines, 1.0 MiB/s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(progressText(c.figures), c.text);
    }
}

TEST(ProgressLine, FitsTheTerminalsWidth) {
    // Parts go from the end, then the program's name, then the text is cut: the line never
    // reaches the last column, where it would wrap and leave a stale line at each redraw.
    const ProgressFigures file{100 * kMiB, 400 * kMiB, 1'000'000, 2.0};
    const ProgressFigures pipe{1536, 0, 12, 1.0};
    struct Case {
        const ProgressFigures& figures;
        std::size_t columns;
        std::string line;
    };
    const Case cases[] = {
        {file, 80, "virudi-dedup: 25% of 400 MiB, 50.0 MiB/s, 6 s left"},
        {file, 51, "virudi-dedup: 25% of 400 MiB, 50.0 MiB/s, 6 s left"},
        {file, 50, "25% of 400 MiB, 50.0 MiB/s, 6 s left"},
        {file, 30, "25% of 400 MiB, 50.0 MiB/s"},
        {file, 20, "25% of 400 MiB"},
        {file, 10, "25% of 40"},
        {file, 1, ""},
        {pipe, 30, "1.5 KiB, 12 lines, 1.5 KiB/s"},
        {pipe, 20, "1.5 KiB, 12 lines"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns);
        const std::string line = virudi_cli::progressLineText(c.figures, c.columns);
        EXPECT_EQ(line, c.line);
        EXPECT_LT(line.size(), std::max<std::size_t>(c.columns, 1));
    }
}

// The line drawn into a file, as --progress draws it where standard error is no terminal.
TEST(ProgressLine, DrawnOverItselfAndErased) {
    testing_support::TempDir dir;
    const std::string path = dir.file("err");
    virudi::BuildProgress progress;
    progress.fileSize = 400 * kMiB;
    progress.bytesRead = 200 * kMiB;
    {
        ProgressLine line(progress, virudi::File::openWrite(path, std::nullopt),
                          std::chrono::milliseconds(0), std::chrono::milliseconds(5));
        // Until it has been drawn twice (10 s at most, on a machine however loaded).
        const auto drawings = [&] {
            const std::string text = testing_support::readFile(path);
            std::size_t n = 0;
            for (std::size_t at = 0; (at = text.find("\rvirudi-dedup: ", at)) != std::string::npos;
                 ++at) {
                ++n;
            }
            return n;
        };
        for (int wait = 0; wait < 1000 && drawings() < 2; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    const std::string drawn = testing_support::readFile(path);
    ASSERT_TRUE(drawn.starts_with("\rvirudi-dedup: 50% of 400 MiB, ")) << drawn;
    // Every drawing starts over at the start of the line, and the last one blanks it out.
    const std::size_t last = drawn.rfind("\rvirudi-dedup: ");
    ASSERT_NE(last, 0u) << "drawn once only in 10 s at every 5 ms";
    // Its text, without the blanks that cover a longer drawing before it (then followed by a
    // return of their own), is what the erasure blanks out.
    const std::string lastText = drawn.substr(last + 1, drawn.find('\r', last + 1) - last - 1);
    const std::size_t width = lastText.find_last_not_of(' ') + 1;
    ASSERT_TRUE(drawn.ends_with('\r')) << drawn;
    const std::size_t erasure = drawn.rfind('\r', drawn.size() - 2);
    EXPECT_GT(erasure, last);
    EXPECT_EQ(drawn.substr(erasure), "\r" + std::string(width, ' ') + "\r") << drawn;
}

TEST(ProgressLine, NothingBeforeItsDelay) {
    testing_support::TempDir dir;
    const std::string path = dir.file("err");
    virudi::BuildProgress progress;
    const auto started = std::chrono::steady_clock::now();
    {
        ProgressLine line(progress, virudi::File::openWrite(path, std::nullopt),
                          std::chrono::seconds(30));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10))
        << "the end does not wait for the delay";
    EXPECT_EQ(testing_support::readFile(path), "");
}

}  // namespace

#ifdef VIRUDI_TEST_LOCALES
TEST(ProgressLine, InTheLanguageOfTheLocale) {
    // Its words, sizes and times in Russian, and cut to the terminal by characters, not by
    // the bytes of its UTF-8.
    ::setenv("LOCPATH", VIRUDI_TEST_LOCALES, 1);
    ::setenv("LC_ALL", "ru_RU.UTF-8", 1);
    ::setenv("LANGUAGE", "", 1);
    virudi::chooseLanguage(VIRUDI_CATALOGUES);
    const ProgressFigures spill{300 * kMiB, 400 * kMiB, 0, 3.0, Phase::keysToDisk};
    const std::string text = progressText(spill);
    EXPECT_EQ(text, "ключи на диск: 75% из 400 МиБ, 100 МиБ/с, осталось 1 с");
    const ProgressFigures pipe{3 * kMiB / 2, 0, 21, 1.0};
    EXPECT_EQ(progressText(pipe), "1,5 МиБ, 21 строка, 1,5 МиБ/с");
    // "virudi-dedup: " and the text are 68 characters, 97 bytes: the whole line fits in 69
    // columns; in 60 the name goes, in 50 the time left, in 20 all but its first characters.
    EXPECT_EQ(progressLineText(spill, 69), "virudi-dedup: " + text);
    EXPECT_EQ(progressLineText(spill, 60), text);
    EXPECT_EQ(progressLineText(spill, 50), "ключи на диск: 75% из 400 МиБ, 100 МиБ/с");
    EXPECT_EQ(progressLineText(spill, 20), "ключи на диск: 75% ");
    ::setenv("LC_ALL", "C", 1);
    virudi::chooseLanguage(VIRUDI_CATALOGUES);
    EXPECT_EQ(progressText(pipe), "1.5 MiB, 21 lines, 1.5 MiB/s");
}
#endif
