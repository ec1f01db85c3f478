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
using testing_support::kBase;
using testing_support::kKept;
using testing_support::kRemoved;
using testing_support::kTool;
using testing_support::readFile;
using testing_support::run;
using testing_support::TempDir;
using testing_support::utf8Path;
using testing_support::writeFile;

namespace {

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

TEST(WindowsSharing, WhatAnotherProgramHoldsDecidesTheRun) {
    // However another program shares a file it holds for writing, that file is not ours to
    // write, and a base being written is not ours to read; a reader that shares reading only
    // keeps writers out too, as a reader's lock does; a reader of the base is no obstacle. A
    // refused run leaves the file held as it was (or creates no output when the base is held).
    TempDir dir;
    const std::string base = dir.file("b");
    const std::string out = base + ".out";
    const std::string removed = dir.file("removed");
    writeFile(base, kBase);
    const DWORD kAll = FILE_SHARE_READ | FILE_SHARE_WRITE;
    const auto inUse = [](const std::string& path) {
        return "virudi-dedup: cannot create '" + path + "': it is in use by another program\n";
    };
    const std::string written =
        "virudi-dedup: cannot open '" + base + "': it is being written by another program\n";
    struct Case {
        const char* what;
        std::string held;
        DWORD access;
        DWORD share;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"the output written, shared with none",
         out,
         GENERIC_WRITE,
         0,
         {kTool, base},
         1,
         inUse(out)},
        {"the output written, shared for reading",
         out,
         GENERIC_WRITE,
         FILE_SHARE_READ,
         {kTool, base},
         1,
         inUse(out)},
        {"the output written, shared for all",
         out,
         GENERIC_WRITE,
         kAll,
         {kTool, base},
         1,
         inUse(out)},
        {"the -r file written, shared with none",
         removed,
         GENERIC_WRITE,
         0,
         {kTool, "-r", removed, base},
         1,
         inUse(removed)},
        {"the -r file written, shared for reading",
         removed,
         GENERIC_WRITE,
         FILE_SHARE_READ,
         {kTool, "-r", removed, base},
         1,
         inUse(removed)},
        {"the -r file written, shared for all",
         removed,
         GENERIC_WRITE,
         kAll,
         {kTool, "-r", removed, base},
         1,
         inUse(removed)},
        {"the output read, shared for reading only",
         out,
         GENERIC_READ,
         FILE_SHARE_READ,
         {kTool, base},
         1,
         inUse(out)},
        {"the base written", base, GENERIC_WRITE, kAll, {kTool, base}, 1, written},
        {"the base read, shared for reading",
         base,
         GENERIC_READ,
         FILE_SHARE_READ,
         {kTool, "-q", base},
         0,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.held == base) {
            testing_support::fs::remove(utf8Path(out));
        } else {
            writeFile(c.held, "earlier\r\n");
        }
        {
            HeldByAnother other(c.held, c.access, c.share);
            ASSERT_TRUE(other.held());
            const auto r = run(c.args);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.err, c.err);
        }
        if (c.status == 0) {
            EXPECT_EQ(readFile(out), kKept);
        } else if (c.held == base) {
            EXPECT_FALSE(exists(out));
        } else {
            EXPECT_EQ(readFile(c.held), "earlier\r\n");
        }
    }
    // Once every file is let go, the same call succeeds.
    const auto r = run({kTool, "-q", "-r", removed, base});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(out), kKept);
    EXPECT_EQ(readFile(removed), kRemoved);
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
    // In the system's own words, not the C library's.
    EXPECT_EQ(m.err, "virudi-dedup: cannot open '" + missing +
                         "': " + testing_support::missingWords() + "\n");
    EXPECT_EQ(m.err.find("No such file or directory"), std::string::npos);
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

TEST(WindowsStandardStreams, StandardOutputAppendingToTheBaseIsRefused) {
    // `virudi-dedup -o - x.txt >> x.txt` in cmd: standard output appends to the base itself,
    // and is refused in the words Linux gives, the base left as it was.
    TempDir dir;
    const std::string base = dir.file("x.txt");
    writeFile(base, kBase);
    testing_support::RunExtras extras;
    extras.stdoutPath = base;
    extras.appendToStdout = true;
    const auto r = run({kTool, "-o", "-", base}, "", {}, extras);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "virudi-dedup: cannot write 'standard output': it is the input file\n");
    EXPECT_EQ(readFile(base), kBase);
}

TEST(WindowsNames, OptionsAndDevices) {
    // Options start with - or --: /help and /q are names of bases like any other. A device
    // (NUL, AUX, CON, whatever its extension) is no base, and no output but NUL: refused at
    // once.
    TempDir dir;
    const std::string base = dir.file("b");
    writeFile(base, kBase);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // what standard error starts with
    };
    const Case cases[] = {
        {{kTool, "/help"}, 1, "virudi-dedup: cannot open '/help'"},
        {{kTool, "/q", base}, 1, "virudi-dedup: cannot open '/q'"},  // two bases, one missing
        {{kTool, dir.file("nul.txt")},
         1,
         "virudi-dedup: cannot open '" + dir.file("nul.txt") + "': it is a device, not a file"},
        {{kTool, dir.file("aux.txt")},
         1,
         "virudi-dedup: cannot open '" + dir.file("aux.txt") + "': it is a device, not a file"},
        {{kTool, "-o", dir.file("aux.txt"), base},
         1,
         "virudi-dedup: cannot create '" + dir.file("aux.txt") + "': it is a device, not a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_FALSE(exists(base + ".out")) << "nothing is written";
    }
}

TEST(WindowsNames, HelpAsWindowsProgramsGiveIt) {
    // /? alone is the help, as --help is (no file name holds a '?'), naming the Windows
    // temporary folder.
    const auto asked = run({kTool, "/?"});
    const auto help = run({kTool, "--help"});
    EXPECT_EQ(asked.status, 0) << asked.err;
    EXPECT_EQ(asked.out, help.out);
    EXPECT_NE(asked.out.find("the user's temporary folder"), std::string::npos) << asked.out;
    EXPECT_EQ(asked.out.find("/tmp"), std::string::npos) << asked.out;
}

TEST(WindowsNames, NulTakesOutputsAsTheNullDeviceDoes) {
    // NUL as Windows reads it (any case, with a folder or an extension) keeps nothing, and any
    // number of outputs may go there, as to /dev/null; the run is otherwise as it always is.
    TempDir dir;
    const std::string base = dir.file("b");
    writeFile(base, kBase);
    const std::vector<std::vector<std::string>> runs = {
        {kTool, "-q", "-r", "nul", base},
        {kTool, "-q", "-r", "NUL", "-w", "Nul", base},
        {kTool, "-q", "-r", dir.file("nul.txt"), "-w", "\\\\.\\nul", base},
        {kTool, "-q", "-o", "nul", "-r", dir.file("removed"), base},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(testing::PrintToString(args));
        const auto r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(readFile(base + ".out"), kKept);
    EXPECT_EQ(readFile(dir.file("removed")), kRemoved);
    EXPECT_FALSE(exists(dir.file("nul.txt")));
}
