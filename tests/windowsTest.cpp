// virudi-dedup on Windows: the sharing rule against other programs' handles, the same-file
// refusal by file identity, Cyrillic paths through the wide API, and bytes as they are on
// standard input and output.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include "testSupport.h"

using testing_support::exists;
using testing_support::readFile;
using testing_support::run;
using testing_support::TempDir;
using testing_support::utf8Path;
using testing_support::writeFile;

namespace {

const std::string kTool = VIRUDI_DEDUP;
const std::string kBase = "q1|a\r\nq2|b\r\nQ1|c\r\nq2|d\n";
const std::string kKept = "q1|a\r\nq2|b\r\n";
const std::string kRemoved = "Q1|c\r\nq2|d\r\n";

// Another program's handle on a file, for as long as this object lives.
class HeldByAnother {
  public:
    HeldByAnother(const std::string& path, DWORD access, DWORD share) {
        handle_ = ::CreateFileW(utf8Path(path).wstring().c_str(), access, share, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    ~HeldByAnother() {
        if (held()) {
            ::CloseHandle(handle_);
        }
    }
    HeldByAnother(const HeldByAnother&) = delete;
    HeldByAnother& operator=(const HeldByAnother&) = delete;
    bool held() const { return handle_ != INVALID_HANDLE_VALUE; }

  private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace

TEST(WindowsSharing, AnOutputHeldForWritingIsRefusedAndKept) {
    // However the other program shares it, a file it holds for writing is not ours to write.
    TempDir dir;
    const std::string base = dir.file("b");
    writeFile(base, kBase);
    for (const DWORD share :
         {DWORD{0}, DWORD{FILE_SHARE_READ}, DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE}}) {
        SCOPED_TRACE(share);
        writeFile(base + ".out", "earlier\r\n");
        writeFile(dir.file("removed"), "earlier removed\r\n");
        {
            HeldByAnother other(base + ".out", GENERIC_WRITE, share);
            ASSERT_TRUE(other.held());
            const auto r = run({kTool, base});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "virudi-dedup: cannot create '" + base +
                                 ".out': it is in use by another "
                                 "program\n");
        }
        EXPECT_EQ(readFile(base + ".out"), "earlier\r\n");
        {
            HeldByAnother other(dir.file("removed"), GENERIC_WRITE, share);
            const auto r = run({kTool, "-r", dir.file("removed"), base});
            EXPECT_EQ(r.status, 1);
        }
        EXPECT_EQ(readFile(dir.file("removed")), "earlier removed\r\n");
    }
    // Another reader that shares reading only keeps writers out too, as a reader's lock does.
    {
        HeldByAnother reader(base + ".out", GENERIC_READ, FILE_SHARE_READ);
        EXPECT_EQ(run({kTool, "-q", base}).status, 1);
    }
    EXPECT_EQ(readFile(base + ".out"), "earlier\r\n");
    // Once it is let go, the same call succeeds.
    const auto r = run({kTool, "-q", base});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(base + ".out"), kKept);
}

TEST(WindowsSharing, AnInputHeldForWritingIsRefusedAndNothingIsCreated) {
    TempDir dir;
    const std::string base = dir.file("b");
    writeFile(base, kBase);
    HeldByAnother writer(base, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(writer.held());
    const auto r = run({kTool, base});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "virudi-dedup: cannot open '" + base + "': it is being written by another program\n");
    EXPECT_FALSE(exists(base + ".out"));
}

TEST(WindowsSharing, ReadersShareTheInput) {
    // Another program reading the base (and letting others read it) is no obstacle.
    TempDir dir;
    const std::string base = dir.file("b");
    writeFile(base, kBase);
    HeldByAnother reader(base, GENERIC_READ, FILE_SHARE_READ);
    ASSERT_TRUE(reader.held());
    const auto r = run({kTool, "-q", base});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(base + ".out"), kKept);
}

TEST(WindowsIdentity, TheInputUnderAnyNameIsRefusedAsOutput) {
    TempDir dir;
    const std::string base = dir.file("b");
    writeFile(base, kBase);
    testing_support::fs::create_hard_link(utf8Path(base), utf8Path(dir.file("hard")));
    const std::string upper = dir.file("B");  // names are case-blind here
    for (const auto& args : std::vector<std::vector<std::string>>{
             {kTool, "-o", dir.file("hard"), base},
             {kTool, "-r", dir.file("hard"), base},
             {kTool, "-o", upper, base},
             {kTool, "-o", dir.file("hard"), "-"},
         }) {
        SCOPED_TRACE(testing::PrintToString(args));
        const auto r = run(args, args.back() == "-" ? base : "");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("': it is the input file"), std::string::npos) << r.err;
        EXPECT_EQ(readFile(base), kBase);
    }
}

TEST(WindowsPaths, CyrillicNamesRoundTrip) {
    TempDir dir;
    const std::string folder = dir.file("Базы ё");
    testing_support::makeDirectory(folder);
    const std::string base = folder + "\\Вопросы «Ёж».txt";
    writeFile(base, kBase);
    const std::string removed = folder + "\\Удалённые.txt";
    const auto r = run({kTool, "-r", removed, base});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(base + ".out"), kKept);
    EXPECT_EQ(readFile(removed), kRemoved);
    // Names in messages come out in UTF-8 as they went in.
    const std::string missing = folder + "\\Нет такого.txt";
    const auto m = run({kTool, missing});
    EXPECT_EQ(m.status, 1);
    EXPECT_EQ(m.err, "virudi-dedup: cannot open '" + missing + "': No such file or directory\n");
}

TEST(WindowsStandardStreams, BytesPassAsTheyAre) {
    // Standard input and output are read and written as bytes: CR LF is written once, and a
    // lone LF, a lone CR and a byte 0 are not translated.
    TempDir dir;
    const std::string base = dir.file("b");
    writeFile(base, std::string("a|1\nb|\r\0x\nA|2\r\nc\rd|\n", 20));
    const auto r = run({kTool, "-q", "-o", "-", "-"}, base);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("a|1\r\nb|\0x\r\ncd|\r\n", 16));
    const auto removed = run({kTool, "-q", "-o", dir.file("o"), "-r", "-", base});
    EXPECT_EQ(removed.out, "A|2\r\n");
}
