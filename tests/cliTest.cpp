// virudi-dedup end to end, on real files.
#include <gtest/gtest.h>

#include "testSupport.h"
#include "virudiVersion.h"

using testing_support::exists;
using testing_support::kBase;
using testing_support::kKept;
using testing_support::kRemoved;
using testing_support::kTool;
using testing_support::makeDirectory;
using testing_support::readFile;
using testing_support::run;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

const std::string kStatus =
    "Keys compared as Windows-1251 (detected).\n"
    "3 strings are processed, 2 string(s) is(are) deleted.\n";

}  // namespace

TEST(Cli, WritesTheNewBaseBesideTheInput) {
    TempDir dir;
    const std::string base = dir.file("quiz base.txt");
    writeFile(base, kBase);
    const auto r = run({kTool, base});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(base + ".out"), kKept);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kStatus);
    EXPECT_EQ(readFile(base), kBase);
}

TEST(Cli, RemovedLinesAndOutputFiles) {
    TempDir dir;
    const std::string base = dir.file("b");
    writeFile(base, kBase);
    const auto r = run({kTool, "-q", "-r", dir.file("removed"), "--output", dir.file("new")});
    EXPECT_EQ(r.status, 2);  // BASE is missing from this call
    const auto ok =
        run({kTool, "-q", "-r", dir.file("removed"), "--output", dir.file("new"), base});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(readFile(dir.file("new")), kKept);
    EXPECT_EQ(readFile(dir.file("removed")), kRemoved);
    EXPECT_EQ(ok.err, "");
    EXPECT_FALSE(exists(base + ".out")) << "-o must replace BASE.out";
}

TEST(Cli, StandardInputAndOutput) {
    TempDir dir;
    const std::string base = dir.file("b");
    writeFile(base, kBase);
    struct Case {
        std::vector<std::string> args;
        std::string stdinPath;
        std::string out;
    };
    const Case cases[] = {
        {{kTool, "-"}, base, kKept},
        {{kTool, "-o", "-", base}, "", kKept},
        {{kTool, "-r", "-", "-o", dir.file("x"), "-"}, base, kRemoved},
        {{kTool, "--removed=-", base}, "", kRemoved},
    };
    for (const auto& c : cases) {
        const auto r = run(c.args, c.stdinPath);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, kStatus);
    }
    EXPECT_EQ(readFile(dir.file("x")), kKept);
    EXPECT_EQ(readFile(base + ".out"), kKept);
}

TEST(Cli, FailuresNameTheFileAndTheReason) {
    TempDir dir;
    const std::string base = dir.file("b");
    writeFile(base, kBase);
    makeDirectory(dir.file("d"));
    struct Case {
        std::vector<std::string> args;
        std::string err;
        std::string mustNotExist;
    };
    const Case cases[] = {
        {{kTool, dir.file("missing")},
         "virudi-dedup: cannot open '" + dir.file("missing") + "': No such file or directory\n",
         dir.file("missing.out")},
        {{kTool, dir.file("d")},
         "virudi-dedup: cannot open '" + dir.file("d") + "': Is a directory\n",
         dir.file("d.out")},
        {{kTool, "-o", dir.file("nodir/o"), base},
         "virudi-dedup: cannot create '" + dir.file("nodir/o") + "': No such file or directory\n",
         ""},
        {{kTool, "-o", base, base},
         "virudi-dedup: cannot create '" + base + "': it is the input file\n",
         ""},
        {{kTool, "-r", dir.file("d"), base},
         "virudi-dedup: cannot create '" + dir.file("d") + "': Is a directory\n",
         base + ".out"},
    };
    for (const auto& c : cases) {
        const auto r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        if (!c.mustNotExist.empty()) {
            EXPECT_FALSE(exists(c.mustNotExist)) << c.mustNotExist;
        }
    }
    EXPECT_EQ(readFile(base), kBase);
}

TEST(Cli, Usage) {
    // Each row says what each stream holds: "" for nothing at all, else a text it contains.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{kTool}, 2, "", "virudi-dedup: no BASE given\n"},
        {{kTool, "-o", "a", "-o", "b", "x"},
         2,
         "",
         "virudi-dedup: --output is given more than once\n"},
        {{kTool, "-r", "a", "--removed=b", "x"},
         2,
         "",
         "virudi-dedup: --removed is given more than once\n"},
        {{kTool, "-q"}, 2, "", "virudi-dedup: BASE is required\n"},
        {{kTool, "--bogus", "x"}, 2, "", "virudi-dedup: unknown option --bogus\n"},
        {{kTool, "--bogus"}, 2, "", "virudi-dedup: unknown option --bogus\n"},
        {{kTool, "-o", "", "x"}, 2, "", "virudi-dedup: the file name of --output is empty\n"},
        {{kTool, "--removed", "", "x"},
         2,
         "",
         "virudi-dedup: the file name of --removed is empty\n"},
        {{kTool, ""}, 2, "", "virudi-dedup: the file name of BASE is empty\n"},
        {{kTool, "a", "b", "a"}, 2, "", "virudi-dedup: 'a' is given more than once\n"},
        {{kTool, "-k", "-", "-"}, 2, "", "virudi-dedup: standard input is given more than once\n"},
        {{kTool, "-w", "", "x"}, 2, "", "virudi-dedup: the file name of --why is empty\n"},
        {{kTool, "-k", "", "x"}, 2, "", "virudi-dedup: the file name of --known is empty\n"},
        {{kTool, "-w", "-", "-", "x"},
         2,
         "",
         "virudi-dedup: the new base of '-' and the --why rows cannot both go to standard output"},
        {{kTool, "-o", "-", "-r", "-", "x"}, 2, "", "cannot both go to standard output"},
        {{kTool, "-o", "same", "-r", "same", "x"}, 2, "", "cannot go to the same file"},
        {{kTool, "--help"}, 0, "-r,--removed", ""},
        {{kTool, "--version"}, 0, "virudi-dedup " VIRUDI_VERSION "\n" VIRUDI_LICENSE_TEXT "\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        for (auto [got, expected] : {std::pair(r.out, c.out), std::pair(r.err, c.err)}) {
            std::erase(got, '\r');  // the help and version texts are text on Windows
            if (expected.empty()) {
                EXPECT_EQ(got, "");
            } else {
                EXPECT_NE(got.find(expected), std::string::npos) << got;
            }
        }
        if (c.status == 2) {  // every usage error: one line of the program's, then the hint
            std::string err = r.err;
            std::erase(err, '\r');
            EXPECT_TRUE(err.starts_with("virudi-dedup: ")) << err;
            EXPECT_TRUE(err.ends_with("\nRun with --help for more information.\n")) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
        }
    }
}

TEST(Cli, DryRunWritesNothing) {
    // The encoding and the counts as a run would print them; no output made or touched.
    TempDir dir;
    const std::string base = dir.file("b");
    writeFile(base, kBase);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {kTool, "-n", base}, {kTool, "--dry-run", "-o", "-", base}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const auto r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kStatus);
        EXPECT_FALSE(exists(base + ".out"));
    }
    writeFile(base + ".out", "earlier\r\n");
    EXPECT_EQ(run({kTool, "-n", base}).status, 0);
    EXPECT_EQ(readFile(base + ".out"), "earlier\r\n");
    EXPECT_EQ(readFile(base), kBase);
    // -o and -r are checked as a run checks them, and neither is written.
    const auto both = run({kTool, "-n", "-o", dir.file("o"), "-r", dir.file("r"), base});
    EXPECT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(both.err, kStatus);
    EXPECT_FALSE(exists(dir.file("o")));
    EXPECT_FALSE(exists(dir.file("r")));
    makeDirectory(dir.file("folder"));
    for (const auto& args :
         std::vector<std::vector<std::string>>{{kTool, "-n", "-o", dir.file("folder"), base},
                                               {kTool, "-n", "-r", dir.file("folder"), base},
                                               {kTool, "-n", "-r", base, base}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const auto refused = run(args);
        EXPECT_EQ(refused.status, 1) << refused.err;
        EXPECT_FALSE(exists(dir.file("o")));
    }
    EXPECT_EQ(run({kTool, "-n", "-o", dir.file("x"), "-r", dir.file("folder/../x"), base}).status,
              2);
    EXPECT_FALSE(exists(dir.file("x")));
    EXPECT_EQ(readFile(base), kBase);
    EXPECT_EQ(readFile(base + ".out"), "earlier\r\n");
}

TEST(Cli, ACtrlZEndingTheTextIsSaid) {
    // The rule stays (nothing after a Ctrl-Z is read); the report says where it cut.
    TempDir dir;
    writeFile(dir.file("z"),
              "a|1\nb|2\n\x1A"
              "A|3\nb|4\n");
    const auto file = run({kTool, "-o", dir.file("z.out"), dir.file("z")});
    EXPECT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(readFile(dir.file("z.out")), "a|1\r\nb|2\r\n");
    EXPECT_NE(file.err.find("\nThe text ends at byte 8 (Ctrl-Z); 8 bytes after it were not "
                            "read.\n1 strings are processed"),
              std::string::npos)
        << file.err;
    const auto piped = run({kTool, "-o", dir.file("p.out"), "-"}, dir.file("z"));
    EXPECT_EQ(piped.status, 0) << piped.err;
    const auto none = run({kTool, "-o", dir.file("n.out"), dir.file("z.out")});
    EXPECT_EQ(none.err.find("Ctrl-Z"), std::string::npos) << none.err;
}

TEST(Cli, Encodings) {
    TempDir dir;
    const std::string utf8 = "Привет|1\r\nпривет|2\r\nШар|3\r\nиар|4\r\n";
    struct Case {
        std::vector<std::string> options;
        std::string kept;
        std::string note;
    };
    const Case cases[] = {
        {{}, "Привет|1\r\nШар|3\r\nиар|4\r\n", "Keys compared as UTF-8 (detected).\n"},
        {{"-e", "UTF8"}, "Привет|1\r\nШар|3\r\nиар|4\r\n", "Keys compared as UTF-8 (as told).\n"},
        // Read as Windows-1251, Ш and и fold together and Cyrillic case is lost.
        {{"--encoding=windows-1251"},
         "Привет|1\r\nпривет|2\r\nШар|3\r\n",
         "Keys compared as Windows-1251 (as told).\n"},
    };
    writeFile(dir.file("b"), utf8);
    for (const auto& c : cases) {
        std::vector<std::string> args = {kTool, "-o", "-"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(dir.file("b"));
        const auto r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.kept);
        EXPECT_TRUE(r.err.starts_with(c.note)) << r.err;
    }
    // A stray Windows-1251 byte in a UTF-8 base: UTF-8 all the same, "в" and "г" stay apart
    // (as Windows-1251 they would fold together), and the report counts the stray bytes.
    writeFile(dir.file("stray"),
              "Словарь\ncaf\xE9|coffee\nвода|water\nгода|years\nСтол|table\nТтол|typo\n"
              "Яма|pit\nпма|x\nCAF\xE9|again\n\xFF\xFE|y\n");
    const auto stray = run({kTool, "-o", dir.file("stray.out"), "-r", "-", dir.file("stray")});
    EXPECT_EQ(stray.status, 0) << stray.err;
    EXPECT_EQ(stray.out, "CAF\xE9|again\r\n");
    EXPECT_EQ(stray.err,
              "Keys compared as UTF-8 (detected).\n"
              "4 bytes are not valid UTF-8; they are compared as they are.\n"
              "9 strings are processed, 1 string(s) is(are) deleted.\n");
    // UTF-16 under auto: refused before anything is created.
    writeFile(dir.file("w"), std::string("\xFF\xFEq\0|\0", 6));
    const auto wide = run({kTool, "-r", dir.file("removed"), dir.file("w")});
    EXPECT_EQ(wide.status, 1);
    EXPECT_EQ(wide.err, "virudi-dedup: cannot read '" + dir.file("w") +
                            "': it is UTF-16 text; save it as UTF-8 or Windows-1251\n");
    EXPECT_FALSE(exists(dir.file("w.out")));
    EXPECT_FALSE(exists(dir.file("removed")));
    const auto bad = run({kTool, "-e", "latin1", dir.file("b")});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("virudi-dedup: --encoding: unknown encoding 'latin1'"),
              std::string::npos)
        << bad.err;
}
