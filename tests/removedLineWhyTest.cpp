// Why each removed line went, in words, without Qt: each line's places named, the why rows,
// the name a saved list is offered, and the kept line read back only from the file the run
// read.
#include "removedLineWhy.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testSupport.h"

using namespace testing_support;
using virudi::Encoding;
using virudi::ui::KeptLineBytes;
using virudi::ui::RemovedLineInbox;
using virudi::ui::RemovedLineStore;

namespace {

struct Removed {
    std::string line;
    std::size_t base;
    std::uint64_t lineNumber;
    std::size_t keptBase;
    std::uint64_t keptLine;  // 0: the build told no places for this line
};

// A store of one run over `files`, holding `lines` as a build hands them over.
void fill(RemovedLineStore& store, std::vector<RemovedLineStore::RunFile> files,
          const std::vector<Removed>& lines) {
    store.beginRun(Encoding::cp1251);
    store.setRunFiles(std::move(files));
    RemovedLineInbox inbox(4096);
    inbox.build_.claim();  // the build's part played by this thread
    for (const Removed& r : lines) {
        if (r.keptLine != 0) {
            inbox.removed(r.base, r.lineNumber, r.keptBase, r.keptLine, 0);
        }
        inbox.append(r.line);
    }
    inbox.flush();
    inbox.take(store);
}

std::vector<RemovedLineStore::RunFile> files(std::vector<std::string> paths) {
    std::vector<RemovedLineStore::RunFile> out;
    for (std::string& path : paths) {
        out.emplace_back().path = std::move(path);
    }
    return out;
}

}  // namespace

TEST(RemovedLineWhy, NamesEachLinesPlacesAndGivesTheirWhyRows) {
    RemovedLineStore store;
    fill(store, files({"a.txt", "b.txt"}),
         {{"Q|2", 0, 3, 0, 1},    // in its own base
          {"q|3", 1, 2, 0, 1},    // in an earlier one
          {"R|1", 0, 0, 0, 0},    // no places told
          {"S|9", 7, 4, 0, 2}});  // a base the run does not list
    ASSERT_EQ(store.size(), 4U);

    struct Case {
        std::size_t line;
        std::string words;
        bool elsewhere;
    };
    for (const Case& c :
         std::vector<Case>{{0, "Line 3 of 'a.txt' matched line 1 of 'a.txt'", false},
                           {1, "Line 2 of 'b.txt' matched line 1 of 'a.txt'", true},
                           {3, "Line 4 of '?' matched line 2 of 'a.txt'", true}}) {
        const auto why = virudi::ui::lineWhy(store, c.line);
        ASSERT_TRUE(why) << c.line;
        EXPECT_EQ(virudi::ui::matchedWords(*why, "Line %1 of '%2' matched line %3 of '%4'"),
                  c.words);
        EXPECT_EQ(why->elsewhere, c.elsewhere) << c.line;
    }
    EXPECT_FALSE(virudi::ui::lineWhy(store, 2));

    std::string rows;
    virudi::ui::appendWhyRows(rows, store, 0, 99,
                              "\r\n");  // past the end: as far as there are lines
    EXPECT_EQ(rows, "a.txt\t3\ta.txt\t1\r\nb.txt\t2\ta.txt\t1\r\n?\t4\ta.txt\t2\r\n");
    rows.clear();
    virudi::ui::appendWhyRows(rows, store, 1, 2, "\n");
    EXPECT_EQ(rows, "b.txt\t2\ta.txt\t1\n");

    // The name offered goes by the last line listed, and only when its base is known.
    EXPECT_EQ(virudi::ui::suggestedSaveName(store, 2, false), "b.txt.removed.txt");
    EXPECT_EQ(virudi::ui::suggestedSaveName(store, 2, true), "b.txt.why.tsv");
    EXPECT_EQ(virudi::ui::suggestedSaveName(store, 3, false), "");  // no places
    EXPECT_EQ(virudi::ui::suggestedSaveName(store, 4, false), "");  // base not listed
    EXPECT_EQ(virudi::ui::suggestedSaveName(store, 0, false), "");
    store.clear();
}

TEST(RemovedLineWhy, AKeptLineIsReadBackOnlyFromTheFileTheRunRead) {
    // A base of 2100 lines, with the starts of lines 1, 1025 and 2049 noted as a run notes
    // them, so that a line is read on from the nearest start before it.
    TempDir dir;
    const std::string base = dir.file("base.txt");
    std::string text;
    std::vector<std::uint64_t> starts;
    for (std::uint64_t line = 1; line <= 2100; ++line) {
        if ((line - 1) % virudi::kLineStartsEvery == 0) {
            starts.push_back(text.size());
        }
        text += "k" + std::to_string(line) + "|v" + (line % 2 == 0 ? "\r\n" : "\n");
    }
    writeFile(base, text);

    const auto storeKeeping = [&](std::uint64_t keptLine, bool noted, RemovedLineStore& store) {
        auto runFiles = files({base});
        runFiles[0].encoding = Encoding::cp1251;
        runFiles[0].stamp = virudi::fileStampOf(base);
        if (noted) {
            runFiles[0].lineStarts = starts;
        }
        fill(store, std::move(runFiles), {{"K|x", 0, 2100, 0, keptLine}});
    };
    for (const std::uint64_t line : {1U, 2U, 1024U, 1025U, 1500U, 2049U, 2100U}) {
        RemovedLineStore store;
        storeKeeping(line, true, store);
        const auto job = virudi::ui::keptLineJob(store, 0);
        ASSERT_TRUE(job) << line;
        EXPECT_EQ(job->read.encoding, Encoding::cp1251);
        const KeptLineBytes bytes = virudi::ui::readKeptLine(*job);
        EXPECT_EQ(bytes.how, KeptLineBytes::How::read) << bytes.text;
        EXPECT_EQ(bytes.text, "k" + std::to_string(line) + "|v") << line;
        store.clear();
    }
    {  // a base whose run has not ended has no starts noted yet: nothing to read
        RemovedLineStore store;
        storeKeeping(3, false, store);
        EXPECT_FALSE(virudi::ui::keptLineJob(store, 0));
        store.clear();
    }

    // The base changed since the run: grown, replaced by another file of the same bytes,
    // gone. Each is "changed", never a line of another file.
    RemovedLineStore store;
    storeKeeping(5, true, store);
    const auto job = virudi::ui::keptLineJob(store, 0);
    ASSERT_TRUE(job);
    writeFile(base, text + "more|lines\n");
    EXPECT_EQ(virudi::ui::readKeptLine(*job).how, KeptLineBytes::How::changed);
    const std::string other = dir.file("other.txt");
    writeFile(other, text);
    std::filesystem::rename(utf8Path(other), utf8Path(base));
    EXPECT_EQ(virudi::ui::readKeptLine(*job).how, KeptLineBytes::How::changed);
    std::filesystem::remove(utf8Path(base));
    EXPECT_EQ(virudi::ui::readKeptLine(*job).how, KeptLineBytes::How::changed);
    store.clear();
}
