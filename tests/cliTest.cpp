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

// The whole standard error of a successful run over kBase without -q. Tests compare it exactly, so
// a new report line or a changed word breaks them all at once.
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
    // Standard output stays empty when the new base goes to a file; the report goes to standard
    // error, so the two can be redirected separately.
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
    // With -q a successful run prints no report at all, neither the encoding line nor the counts.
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
    // An input of "-" sends its new base to standard output unless -o says otherwise. In the last
    // two rows standard output carries the removed lines instead, so the new base goes to x in one
    // and to the default BASE.out in the other.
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
    // These two files were written by the third and fourth rows. The first two rows send the new
    // base to standard output, so they cannot have made either.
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
         "virudi-dedup: cannot open '" + dir.file("missing") +
             "': " + testing_support::missingWords() + "\n",
         dir.file("missing.out")},
        {{kTool, dir.file("d")},
         "virudi-dedup: cannot open '" + dir.file("d") + "': Is a directory\n",
         dir.file("d.out")},
        {{kTool, "-o", dir.file("nodir/o"), base},
         "virudi-dedup: cannot create '" + dir.file("nodir/o") +
             "': " + testing_support::missingWords(true) + "\n",
         ""},
        {{kTool, "-o", base, base},
         "virudi-dedup: cannot create '" + base + "': it is the input file\n",
         ""},
        {{kTool, "-r", dir.file("d"), base},
         "virudi-dedup: cannot create '" + dir.file("d") + "': Is a directory\n",
         base + ".out"},
#ifndef _WIN32
        // A device has no folder of its own for a new base beside it (as root, this made
        // /dev/null.out).
        {{kTool, "/dev/null"},
         "virudi-dedup: cannot create '/dev/null.out': '/dev/null' is a device: its new base "
         "has no place beside it\n",
         "/dev/null.out"},
#endif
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
        {{kTool, "-q"}, 2, "", "virudi-dedup: no BASE given\n"},
        {{kTool, "x", "-o"}, 2, "", "virudi-dedup: --output needs a value\n"},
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
        {{kTool, "--temp", "", "x"}, 2, "", "virudi-dedup: the folder of --temp is empty\n"},
        // A flag takes no value, and is given once; a size is a size.
        {{kTool, "--dry-run=maybe", "x"}, 2, "", "virudi-dedup: --dry-run takes no value\n"},
        {{kTool, "--dry-run=0", "x"}, 2, "", "virudi-dedup: --dry-run takes no value\n"},
        {{kTool, "-q", "-q", "x"}, 2, "", "virudi-dedup: --quiet is given more than once\n"},
        {{kTool, "--loose", "-l", "x"}, 2, "", "virudi-dedup: --loose is given more than once\n"},
        {{kTool, "-m", "-1", "x"},
         2,
         "",
         "virudi-dedup: --memory: unknown size '-1' (bytes, or with K, M, G or T: 512M, 2G)\n"},
        {{kTool, "-m", "0M", "x"},
         2,
         "",
         "virudi-dedup: --memory: a size of 0M is no budget: give the memory the keys may take "
         "(512M, 2G)\n"},
        {{kTool, "-w", "-", "-", "x"},
         2,
         "",
         "virudi-dedup: the new base of '-' and the --why rows cannot both go to standard output"},
        {{kTool, "-o", "-", "-r", "-", "x"}, 2, "", "cannot both go to standard output"},
        {{kTool, "-o", "same", "-r", "same", "x"}, 2, "", "cannot go to the same file"},
        {{kTool, "-w", "w", "a\tb"}, 2, "", "the --why rows cannot name 'a\\tb'"},
        {{kTool, "-w", "w", "-k", "a\nb", "x"}, 2, "", "the --why rows cannot name 'a\\nb'"},
        {{kTool, "-m", "lots", "x"},
         2,
         "",
         "virudi-dedup: --memory: unknown size 'lots' (bytes, or with K, M, G or T: 512M, 2G)\n"},
        {{kTool, "-m", "0", "x"}, 2, "", "virudi-dedup: --memory: a size of 0 is no budget"},
        // A key ends at one ASCII character that is not a letter or a digit.
        {{kTool, "-t", "ab", "x"}, 2, "", "virudi-dedup: --separator: unknown separator 'ab'"},
        {{kTool, "-t", "x", "x"}, 2, "", "unknown separator 'x'"},
        {{kTool, "-t", "7", "x"}, 2, "", "unknown separator '7'"},
        {{kTool, "-t", "", "x"}, 2, "", "unknown separator ''"},
        {{kTool, "-t", "\xD0\x96", "x"}, 2, "", "unknown separator"},
        {{kTool, "-t", ";", "-t", ",", "x"}, 2, "", "--separator is given more than once"},
        {{kTool, "--help"}, 0, "-r,--removed", ""},
        {{kTool, "--version"}, 0, "virudi-dedup " VIRUDI_VERSION "\n" VIRUDI_ABOUT_TEXT "\n", ""},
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
    // The second row shows that an output of "-" is held back as well: standard output stays empty
    // although a real run would print the new base there.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {kTool, "-n", base}, {kTool, "--dry-run", "-o", "-", base}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const auto r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kStatus);
        EXPECT_FALSE(exists(base + ".out"));
    }
    // An output left by an earlier run must keep its content. The loop above could only show that
    // no file is created, not that an existing one is left untruncated.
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
    // A folder as output and the input as output are refused with status 1, just as in a real run,
    // so a dry run that succeeds has also tested the output paths.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{kTool, "-n", "-o", dir.file("folder"), base},
                                               {kTool, "-n", "-r", dir.file("folder"), base},
                                               {kTool, "-n", "-r", base, base}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const auto refused = run(args);
        EXPECT_EQ(refused.status, 1) << refused.err;
        EXPECT_FALSE(exists(dir.file("o")));
    }
    // Two spellings of one path count as the same file, which is a usage error. Nothing exists at
    // x, so the match cannot come from comparing two existing files. The folder was made above, so
    // the ".." has something to pass through.
    EXPECT_EQ(run({kTool, "-n", "-o", dir.file("x"), "-r", dir.file("folder/../x"), base}).status,
              2);
    EXPECT_FALSE(exists(dir.file("x")));
    EXPECT_EQ(readFile(base), kBase);
    EXPECT_EQ(readFile(base + ".out"), "earlier\r\n");
}

TEST(Cli, LineEndsOfCrAloneAreSaid) {
    // CRs alone end no line (the rule stays): a base of such lines is one line, and the
    // report says so; CRs inside some lines of a base of many are the line rules' business.
    struct Case {
        std::string bytes;
        std::string output;
        bool said;
    };
    const Case cases[] = {
        {"a|1\rb|2\rA|3\r", "a|1b|2A|3\r\n", true},
        {"a|1\r\nb|2\r\n", "a|1\r\nb|2\r\n", false},
        {"a|1\rx\nb|2\n", "a|1x\r\nb|2\r\n", false},
        {"one line\n", "one line\r\n", false},
    };
    const std::string note =
        "The text holds carriage returns but no line feed: it was read as one line, the "
        "carriage returns left out.\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        TempDir dir;
        writeFile(dir.file("b"), c.bytes);
        const auto r = run({kTool, dir.file("b")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(dir.file("b.out")), c.output);
        EXPECT_EQ(r.err.find(note) != std::string::npos, c.said) << r.err;
    }
}

TEST(Cli, ACtrlZEndingTheTextIsSaid) {
    // The rule stays (nothing after a Ctrl-Z is read); the report says where it cut.
    TempDir dir;
    // The literal is split because the A after \x1A would otherwise be taken as a third hex digit.
    // The two lines before the Ctrl-Z take four bytes each, which puts it at offset 8 counted from
    // zero, and eight more bytes follow it.
    writeFile(dir.file("z"),
              "a|1\nb|2\n\x1A"
              "A|3\nb|4\n");
    const auto file = run({kTool, "-o", dir.file("z.out"), dir.file("z")});
    EXPECT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(readFile(dir.file("z.out")), "a|1\r\nb|2\r\n");
    // The count in the report is one less than the number of lines read: two lines come before the
    // Ctrl-Z and the text says 1.
    EXPECT_NE(file.err.find("\nThe text ends at byte 8 (Ctrl-Z); 8 bytes after it were not "
                            "read.\n1 strings are processed"),
              std::string::npos)
        << file.err;
    const auto piped = run({kTool, "-o", dir.file("p.out"), "-"}, dir.file("z"));
    EXPECT_EQ(piped.status, 0) << piped.err;
    // The input is the output of the first run, which holds no Ctrl-Z, so the notice must be
    // absent.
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
    // Loose keys: a question typed twice in two encodings, merged; the report says so, and
    // --why names the kept line each loose match went for.
    writeFile(dir.file("q8"), "Кто написал «Войну и мир»?|Толстой\r\nЁлка|1\r\n2+2|4\r\n");
    writeFile(
        dir.file("q1251"),
        "h|0\r\n\xEA\xF2\xEE \xED\xE0\xEF\xE8\xF1\xE0\xEB \"\xE2\xEE\xE9\xED\xF3 \xE8 "
        "\xEC\xE8\xF0\"|x\r\n\xE5\xEB\xEA\xE0|2\r\n22|4\r\n");  // кто написал "войну и мир", елка
    const auto loose =
        run({kTool, "-l", "-o", "-", "-w", dir.file("why"), dir.file("q8"), dir.file("q1251")});
    EXPECT_EQ(loose.status, 0) << loose.err;
    EXPECT_EQ(loose.out,
              "Кто написал «Войну и мир»?|Толстой\r\nЁлка|1\r\n2+2|4\r\nh|0\r\n22|4\r\n");
    EXPECT_TRUE(loose.err.starts_with("Keys compared loosely as text: '" + dir.file("q8") +
                                      "' UTF-8, '" + dir.file("q1251") +
                                      "' Windows-1251 (detected): ё as е, punctuation and "
                                      "spaces ignored.\n"))
        << loose.err;
    EXPECT_EQ(readFile(dir.file("why")), dir.file("q1251") + "\t2\t" + dir.file("q8") + "\t1\r\n" +
                                             dir.file("q1251") + "\t3\t" + dir.file("q8") +
                                             "\t2\r\n");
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

// A base of two bases run together, one Windows-1251 and one UTF-8: each line read in its
// own encoding and said so; its new base keeps each line's bytes, and what takes lines of both
// (the removed lines, a merged base) is UTF-8. As told (-e), the whole base is that encoding.
TEST(Cli, ABaseThatMixesEncodingsIsReadLineByLine) {
    TempDir dir;
    const std::string cp1251 =
        "\xD1\xF2\xE0\xF0\xFB\xE9|\xE2\xEE\xEF\xF0\xEE\xF1\n"
        "\xD1\xD2\xC0\xD0\xDB\xC9|\xE4\xF3\xE1\xEB\xFC\n";  // Старый|вопрос
    writeFile(dir.file("mixed.txt"), cp1251 + "Новый|вопрос\nНОВЫЙ|дубль\nШум|a\nиум|b\n");
    const auto mixed = run({kTool, "-r", "-", dir.file("mixed.txt")});
    EXPECT_EQ(mixed.status, 0) << mixed.err;
    EXPECT_EQ(mixed.out, "СТАРЫЙ|дубль\r\nНОВЫЙ|дубль\r\n");
    EXPECT_EQ(
        readFile(dir.file("mixed.txt.out")),
        "\xD1\xF2\xE0\xF0\xFB\xE9|\xE2\xEE\xEF\xF0\xEE\xF1\r\nНовый|вопрос\r\nШум|a\r\nиум|b\r\n");
    const std::string name = "'" + dir.file("mixed.txt") + "'";
    EXPECT_EQ(mixed.err, "Keys compared as text: " + name +
                             " Windows-1251 and UTF-8 line by line (detected).\n" + name +
                             " mixes encodings: 2 lines read as Windows-1251, 4 as UTF-8; keys "
                             "compared as text.\n'standard output' is written in UTF-8: the "
                             "lines of " +
                             name +
                             " were converted from Windows-1251.\n"
                             "5 strings are processed, 2 string(s) is(are) deleted.\n");
    // Merged with a UTF-8 base: all UTF-8, the first line converted too.
    writeFile(dir.file("more.txt"), "старый|ещё\nНовое|x\n");
    const auto merged = run({kTool, "-q", "-o", "-", dir.file("mixed.txt"), dir.file("more.txt")});
    EXPECT_EQ(merged.status, 0) << merged.err;
    EXPECT_EQ(merged.out, "Старый|вопрос\r\nНовый|вопрос\r\nШум|a\r\nиум|b\r\nНовое|x\r\n");
    // As a known base: its keys compared as text, its lines not counted.
    const auto known = run({kTool, "-k", dir.file("mixed.txt"), dir.file("more.txt")});
    EXPECT_EQ(known.status, 0) << known.err;
    EXPECT_EQ(readFile(dir.file("more.txt.out")), "Новое|x\r\n");
    EXPECT_NE(known.err.find(name + " mixes encodings: each line read in its own; keys compared "
                                    "as text.\n"),
              std::string::npos)
        << known.err;
    // Told the encoding, the base is read as told.
    const auto told = run({kTool, "-q", "-e", "utf-8", "-o", "-", dir.file("mixed.txt")});
    EXPECT_EQ(told.status, 0) << told.err;
    EXPECT_EQ(told.out, cp1251.substr(0, 13) + "\r\n" + cp1251.substr(14, 12) +
                            "\r\nНовый|вопрос\r\nШум|a\r\nиум|b\r\n");
}

#ifdef VIRUDI_TEST_LOCALES
// In the language of the locale: the report, the errors of files (the system's words too) and
// of usage, in Russian and Ukrainian; in English under C. The bytes written are the same.
TEST(Cli, SpeaksTheLanguageOfTheLocale) {
    TempDir dir;
    const std::string base = dir.file("b");
    writeFile(base, "Вопрос|1\nвопрос|2\nq|3\nQ|4\n");
    const auto in = [&](const char* locale) {
        testing_support::RunExtras extras;
        extras.environment = {std::string("LOCPATH=") + VIRUDI_TEST_LOCALES,
                              std::string("LC_ALL=") + locale, "LANGUAGE="};
        return extras;
    };
    struct Case {
        const char* locale;
        std::string report;
        std::string missing;
        std::string usage;
    };
    const Case cases[] = {
        {"ru_RU.UTF-8",
         "Ключи сравнивались как UTF-8 (определено по тексту).\n"
         "Обработано строк: 3, удалено строк: 2.\n",
         "virudi-dedup: не удалось открыть «" + dir.file("none") +
             "»: Нет такого файла или каталога\n",
         "virudi-dedup: --memory: размер 0 — не лимит: укажите, сколько памяти могут занять "
         "ключи (512M, 2G)\nПодробнее: --help.\n"},
        {"uk_UA.UTF-8",
         "Ключі порівнювалися як UTF-8 (визначено за текстом).\n"
         "Опрацьовано рядків: 3, вилучено рядків: 2.\n",
         "virudi-dedup: не вдалося відкрити «" + dir.file("none") +
             "»: Немає такого файла або каталогу\n",
         "virudi-dedup: --memory: розмір 0 — не ліміт: вкажіть, скільки пам’яті можуть зайняти "
         "ключі (512M, 2G)\nДокладніше: --help.\n"},
        {"C",
         "Keys compared as UTF-8 (detected).\n"
         "3 strings are processed, 2 string(s) is(are) deleted.\n",
         "virudi-dedup: cannot open '" + dir.file("none") + "': No such file or directory\n",
         "virudi-dedup: --memory: a size of 0 is no budget: give the memory the keys may take "
         "(512M, 2G)\nRun with --help for more information.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        const auto done = run({kTool, base}, "", {}, in(c.locale));
        EXPECT_EQ(done.status, 0);
        EXPECT_EQ(done.err, c.report);
        EXPECT_EQ(readFile(base + ".out"), "Вопрос|1\r\nq|3\r\n");
        const auto missing = run({kTool, dir.file("none")}, "", {}, in(c.locale));
        EXPECT_EQ(missing.status, 1);
        EXPECT_EQ(missing.err, c.missing);
        const auto usage = run({kTool, "-m", "0", base}, "", {}, in(c.locale));
        EXPECT_EQ(usage.status, 2);
        EXPECT_EQ(usage.err, c.usage);
    }
}
#endif

// The threads asked for: a number from 1 to 64, or a usage error naming what was given.
TEST(Cli, ThreadsAskedFor) {
    TempDir dir;
    writeFile(dir.file("b"), "q|1\nQ|2\nr|3\n");
    for (const char* given : {"0", "65", "x", "2x", ""}) {
        SCOPED_TRACE(given);
        const auto r = run({kTool, "-j", given, dir.file("b")});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("--threads: '" + std::string(given) +
                             "' is not a number of threads from 1 to 64"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(exists(dir.file("b.out")));
    }
    for (const char* given : {"1", "5", "64"}) {
        SCOPED_TRACE(given);
        const auto r = run({kTool, "-q", "-j", given, dir.file("b")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(dir.file("b.out")), "q|1\r\nr|3\r\n");
    }
}

// A key that ends at another character: a TAB-separated base gives what the same base with
// '|' gives, as '\t', tab or TAB, in memory and past a budget, its '|' then being text.
TEST(Cli, KeysEndAtTheSeparatorGiven) {
    TempDir dir;
    std::string bars;
    for (int i = 0; i < 20000; ++i) {
        bars +=
            (i % 3 == 0 ? "Q" : "q") + std::to_string(i % 7000) + "|" + std::to_string(i) + "\n";
    }
    std::string tabs = bars;
    std::replace(tabs.begin(), tabs.end(), '|', '\t');
    writeFile(dir.file("bars"), bars);
    writeFile(dir.file("tabs"), tabs);
    const auto r = run({kTool, "-q", "-r", dir.file("bars.r"), dir.file("bars")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected = readFile(dir.file("bars.out"));
    std::string expectedRemoved = readFile(dir.file("bars.r"));
    ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), 7000);
    for (std::string* text : {&expected, &expectedRemoved}) {
        std::replace(text->begin(), text->end(), '|', '\t');
    }
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"-t", "\\t"}, {"--separator=tab"}, {"-t", "TAB", "-m", "64K"}}) {
        SCOPED_TRACE(testing::PrintToString(options));
        std::vector<std::string> args = {kTool, "-q", "-r", dir.file("tabs.r")};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(dir.file("tabs"));
        const auto t = run(args);
        ASSERT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(readFile(dir.file("tabs.out")), expected);
        EXPECT_EQ(readFile(dir.file("tabs.r")), expectedRemoved);
    }
    // Without it the TABs are text: no line has a key, and all but the first are one key's.
    const auto plain = run({kTool, "-q", dir.file("tabs")});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(readFile(dir.file("tabs.out")), tabs.substr(0, tabs.find('\n')) + "\r\n");
}

// --check: exit 0 when no line would be removed, 1 when one would (naming it and the line
// whose key it has, in UTF-8 whatever the base's encoding), 2 on an error; no new base.
TEST(Cli, CheckSaysWhetherALineWouldBeRemoved) {
    struct Case {
        std::string what;
        std::vector<std::string> args;  // "@x": the file x of the case's folder
        int status;
        std::string err;  // what standard error holds, or "" for nothing
    };
    const Case cases[] = {
        {"no duplicate", {"--check", "@old"}, 0, ""},
        {"a duplicate within a base",
         {"--check", "@dup"},
         1,
         "'@dup' line 3 has the key of line 1: A|3\n"},
        {"a later base's line has a known base's key",
         {"--check", "-k", "@old", "@new"},
         1,
         "'@new' line 1 has the key of '@old' line 1: q1|a\n"},
        {"quiet", {"--check", "-q", "@dup"}, 1, ""},
        {"Windows-1251, said in UTF-8",
         {"--check", "@cp1251"},
         1,
         "'@cp1251' line 2 has the key of line 1: ЁЖ|2\n"},
        {"with -r, every removed line",
         {"--check", "-r", "@removed", "@dup", "@new"},
         1,
         "'@dup' line 3 has the key of line 1: A|3\n"},
        {"a base that cannot be read", {"--check", "@missing"}, 2, "cannot open '@missing'"},
        {"no new base to write", {"--check", "-o", "@x", "@old"}, 2, "a check writes no new base"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeFile(dir.file("old"), "Q1|a\nQ2|b\n");
        writeFile(dir.file("new"), "q1|a\nq3|c\nq2|b\n");
        writeFile(dir.file("dup"), "a|1\nb|2\nA|3\nB|4\n");
        writeFile(dir.file("cp1251"), "\xB8\xE6|1\n\xA8\xC6|2\n");
        const auto named = [&](std::string text) {
            for (std::size_t at = 0; (at = text.find('@', at)) != std::string::npos;) {
                std::size_t end = at + 1;
                while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end]))) {
                    ++end;
                }
                const std::string path = dir.file(text.substr(at + 1, end - at - 1));
                text.replace(at, end - at, path);
                at += path.size();
            }
            return text;
        };
        std::vector<std::string> args = {kTool};
        for (const std::string& a : c.args) {
            args.push_back(named(a));
        }
        const auto r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string err = named(c.err);
        if (err.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(err), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.out, "");
        for (const char* base : {"old", "new", "dup", "cp1251"}) {
            EXPECT_FALSE(exists(dir.file(base) + ".out")) << base;
        }
        if (c.what == "with -r, every removed line") {
            EXPECT_EQ(readFile(dir.file("removed")), "A|3\r\nB|4\r\n");
        }
    }
}

// A later base's first line is looked up as any other: only the run's first line is copied
// unlooked-up, and the counts take the later bases' first lines in.
TEST(Cli, ALaterBasesFirstLineIsLookedUp) {
    struct Case {
        std::string what;
        std::vector<std::string> options;  // before the bases
        std::string output;                // new.out, or standard output with -o -
        std::string counts;
    };
    const Case cases[] = {
        {"a known base",
         {"-k"},
         "q3|c\r\n",
         "3 strings are processed, 2 string(s) is(are) deleted."},
        {"merged",
         {"-o", "-"},
         "Q1|a\r\nQ2|b\r\nq3|c\r\n",
         "4 strings are processed, 2 string(s) is(are) deleted."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string old = dir.file("old");
        const std::string later = dir.file("new");
        writeFile(old, "Q1|a\nQ2|b\n");
        writeFile(later, "q1|a\nq3|c\nq2|b\n");
        std::vector<std::string> args = {kTool, "-w", dir.file("why")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {old, later});
        const auto r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(c.options[0] == "-k" ? readFile(later + ".out") : r.out, c.output);
        EXPECT_EQ(readFile(dir.file("why")),
                  later + "\t1\t" + old + "\t1\r\n" + later + "\t3\t" + old + "\t2\r\n");
        EXPECT_NE(r.err.find(c.counts), std::string::npos) << r.err;
    }
}

#if VIRUDI_TEST_ICU
// Several bases, known bases, -o merged, -r and -w, in one encoding or two, against the model.
TEST(Cli, SeveralBasesAgainstTheModel) {
    struct Base {
        std::string file;  // "-": standard input
        std::string bytes;
        bool known = false;
    };
    struct Case {
        std::string what;
        std::vector<Base> bases;
        bool merged = false;
    };
    // Windows-1251: "Ёж|1", "Кот|2"; "пёс|7"; "АБ|", "аб|".
    const std::string cp1251 = "\xA8\xE6|1\r\n\xCA\xEE\xF2|2\r\n";
    const std::string cp1251Later = "\xEF\xB8\xF1|7\n\xC0\xC1|8\n\xE0\xE1|9\n";
    const std::string mixed =
        "\xD1\xF2\xE0\xF0\xFB\xE9|1\n\xD1\xD2\xC0\xD0\xDB\xC9|2\n"
        "Новый|3\nНОВЫЙ|4\nкот|5\nПёс|6\n";
    const Case cases[] = {
        {"a key first seen in a known base",
         {{"k", "Q1|k\nq9|k\n", true}, {"a", "q0|a\nq1|b\nQ2|c\nq2|d\nQ9|e\n"}}},
        {"the same key in three bases",
         {{"a", "x|1\ny|1\n"}, {"b", "z|2\nX|2\n"}, {"c", "w|3\nx|3\nY|3\nZ|3\nw|3\n"}}},
        {"a base whose first line has an earlier base's key",
         {{"a", "k|1\nm|1\n"}, {"b", "K|2\nk|2\nM|2\nn|2\n"}}},
        {"Windows-1251 and UTF-8, the same words in other cases",
         {{"c", cp1251}, {"u", "ЁЖ|3\nёж|4\nКОТ|5\nпёс|6\n"}, {"d", cp1251Later}}},
        {"a known UTF-8 base before a Windows-1251 one",
         {{"u", "пёс|k\nаб|k\n", true}, {"d", cp1251Later}}},
        {"one encoding throughout", {{"c", cp1251}, {"d", cp1251Later + "\xC0\xC1|10\n"}}},
        // Two bases run together into one: "Старый|1", "СТАРЫЙ|2" in Windows-1251, then UTF-8.
        {"a base that mixes encodings, then a UTF-8 one",
         {{"m", mixed}, {"u", "старый|x\nКОТ|y\nёж|z\n"}}},
        {"a base that mixes encodings, merged with a Windows-1251 one",
         {{"m", mixed}, {"d", cp1251Later + "\xF1\xF2\xE0\xF0\xFB\xE9|s\n"}},
         true},
        {"a known base that mixes encodings",
         {{"m", mixed, true}, {"d", cp1251Later + "\xF1\xF2\xE0\xF0\xFB\xE9|s\n"}}},
        {"merged", {{"a", "x|1\ny|1\n"}, {"b", "z|2\nX|2\n"}, {"c", "w|3\nx|3\nW|3\n"}}, true},
        {"standard input among them",
         {{"a", "x|1\ny|1\n"}, {"-", "Y|2\nz|2\nX|2\n"}, {"c", "Z|3\nq|3\n"}}},
        {"merged, with standard input and a known base",
         {{"k", "q|k\n", true}, {"a", "x|1\nQ|1\n"}, {"-", "ёж|2\nЁЖ|2\nx|2\n"}},
         true},
        {"empty bases", {{"k", "", true}, {"a", "x|1\n"}, {"e", ""}, {"b", "|2\n\nX|2\n"}}},
        {"empty bases merged: the one empty line of an empty base",
         {{"k", "x|k\n", true}, {"e", ""}, {"z", "\x1A"}},
         true},
        {"empty bases merged: no line, no key",
         {{"a", "x|1\n"}, {"e", ""}, {"z", "\x1A"}, {"b", "nobar\n\nX|2\n"}},
         true},
    };
    // Keeping the first or the last, with the counts (a run read twice) or without, on one
    // thread, two, or the keys in partitions on threads of their own.
    const char* const threads[] = {"1", "2", "5", "8"};
    for (const int variant : {0, 1, 2, 3}) {
        const bool keepLast = variant >= 2;
        const bool counts = variant % 2 == 1;
        for (std::size_t n = 0; n < std::size(cases); ++n) {
            const Case& c = cases[n];
            const char* const j = threads[(n + variant) % std::size(threads)];
            SCOPED_TRACE(c.what + (keepLast ? ", keeping the last" : "") +
                         (counts ? ", with counts" : "") + ", -j " + j);
            TempDir dir;
            std::vector<std::string> args = {kTool, "-j",           j, "-r", dir.file("removed"),
                                             "-w",  dir.file("why")};
            if (c.merged) {
                args.insert(args.end(), {"-o", dir.file("merged")});
            }
            if (keepLast) {
                args.insert(args.end(), {"--keep", "last"});
            }
            if (counts) {
                args.insert(args.end(), {"-c", dir.file("counts")});
            }
            std::vector<testing_support::ModelBase> model;
            std::string stdinPath;
            for (const Base& b : c.bases) {
                std::string name = b.file;
                if (b.file == "-") {
                    stdinPath = dir.file("stdin");
                    writeFile(stdinPath, b.bytes);
                } else {
                    name = dir.file(b.file);
                    writeFile(name, b.bytes);
                }
                if (b.known) {
                    args.push_back("-k");
                }
                args.push_back(name);
                model.push_back({name, b.bytes, b.known});
            }
            const testing_support::ModelRun expected =
                testing_support::modelRun(model, c.merged, keepLast);
            const auto r = run(args, stdinPath);
            ASSERT_EQ(r.status, 0) << r.err;
            std::string merged;
            std::string toStdout;
            for (std::size_t i = 0; i < c.bases.size(); ++i) {
                if (c.bases[i].known) {
                    EXPECT_FALSE(exists(model[i].name + ".out"));
                    continue;
                }
                merged += expected.outputs[i];
                if (c.merged) {
                    EXPECT_FALSE(exists(model[i].name + ".out"));
                } else if (c.bases[i].file == "-") {
                    toStdout = expected.outputs[i];
                } else {
                    EXPECT_EQ(readFile(model[i].name + ".out"), expected.outputs[i])
                        << model[i].name;
                }
            }
            if (c.merged) {
                EXPECT_EQ(readFile(dir.file("merged")), merged);
            }
            EXPECT_EQ(r.out, toStdout);
            EXPECT_EQ(readFile(dir.file("removed")), expected.removed);
            EXPECT_EQ(readFile(dir.file("why")), expected.why);
            if (counts) {
                EXPECT_EQ(readFile(dir.file("counts")), expected.counts);
            }
            EXPECT_NE(r.err.find(std::to_string(expected.processed) + " strings are processed, " +
                                 std::to_string(expected.processed - expected.kept) +
                                 " string(s) is(are) deleted.\n"),
                      std::string::npos)
                << r.err;
            for (const Base& b : c.bases) {
                if (b.file != "-") {
                    EXPECT_EQ(readFile(dir.file(b.file)), b.bytes) << "an input changed";
                }
            }
        }
    }
}
#endif

// A run of several bases is checked whole before any output is touched: every input is
// opened and read, and every output checked against every input and the others.
TEST(Cli, SeveralBasesAreCheckedBeforeAnythingIsWritten) {
    TempDir dir;
    const std::string a = dir.file("a");
    const std::string b = dir.file("b");
    writeFile(a, kBase);
    writeFile(b, "q3|x\nq1|y\n");
    // An earlier output with known content. If a refused run opened it for writing, even without
    // writing a line, this text would be gone.
    writeFile(a + ".out", "earlier\r\n");
    makeDirectory(dir.file("folder"));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // The same input twice is a usage error, whether repeated literally or reached through another
    // spelling; in the latter case the message gives both names. An output that falls on an input
    // gives status 1, also when it is a default name: the new base of a would be a.out, which the
    // row lists as an input too. The last row meets the default output b.out through another
    // spelling.
    const Case cases[] = {
        {{a, dir.file("missing")}, 1, "cannot open '" + dir.file("missing") + "'"},
        {{a, dir.file("folder")}, 1, "cannot open '" + dir.file("folder") + "'"},
        {{"-k", dir.file("missing"), a}, 1, "cannot open '" + dir.file("missing") + "'"},
        {{a, b, a}, 2, "'" + a + "' is given more than once"},
        {{"-k", a, a}, 2, "'" + a + "' is given more than once"},
        {{a, dir.file("folder/../a")},
         2,
         "'" + a + "' and '" + dir.file("folder/../a") + "' are the same file"},
        {{"-k", b, "-o", b, a}, 1, "cannot create '" + b + "': it is the input file"},
        {{"-k", a, "-w", a, b}, 1, "cannot create '" + a + "': it is the input file"},
        {{b, a + ".out", "-o", dir.file("m")}, 1, ""},  // allowed: a.out is only read here
        {{a, a + ".out"}, 1, "cannot create '" + a + ".out': it is the input file"},
        {{a, b, "-r", dir.file("folder/../b.out")},
         2,
         "the new base of '" + b + "' and the removed lines cannot go to the same file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args = {kTool, "-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run(args);
        // An empty err marks the row that must succeed, and the block ends in continue because the
        // checks after it are for refused runs.
        if (c.err.empty()) {  // the one run here that may write: only what it names
            EXPECT_EQ(r.status, 0) << r.err;
            // The lines of b come first and that of a.out last, following the command line, and
            // the LF ends of b have become CRLF.
            EXPECT_EQ(readFile(dir.file("m")), "q3|x\r\nq1|y\r\nearlier\r\n");
            // Removed so that the folder is again as the first row found it.
            std::filesystem::remove(testing_support::utf8Path(dir.file("m")));
            continue;
        }
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // A refused run must leave the old output as it was, create no b.out and change neither
        // input, even when the faulty name came last on the command line.
        EXPECT_EQ(readFile(a + ".out"), "earlier\r\n");
        EXPECT_FALSE(exists(b + ".out"));
        EXPECT_EQ(readFile(a), kBase);
        EXPECT_EQ(readFile(b), "q3|x\nq1|y\n");
    }
}

// A merged base and the removed lines of bases that differ in encoding are written in UTF-8,
// each Windows-1251 line converted (the byte the code page leaves undefined as U+FFFD), and
// the report says so; a base's own new base keeps its bytes.
TEST(Cli, BasesOfTwoEncodingsMergedAreWrittenInUtf8) {
    TempDir dir;
    const std::string w = dir.file("w.txt");
    const std::string u = dir.file("u.txt");
    // The first and third keys differ in case only. The byte 0x98 on the second line has no
    // character in Windows-1251, which tests the conversion without stopping the run.
    writeFile(w, "\xCA\xEE\xF2|a\n\x98|z\n\xEA\xEE\xF2|b\n");  // Кот|a, 0x98|z, кот|b
    writeFile(u, "new|0\nКОТ|c\nёж|3\n");
    const auto merged = run({kTool, "-o", dir.file("m"), "-r", dir.file("r"), w, u});
    ASSERT_EQ(merged.status, 0) << merged.err;
    EXPECT_EQ(readFile(dir.file("m")), "Кот|a\r\n\xEF\xBF\xBD|z\r\nnew|0\r\nёж|3\r\n");
    // Both removed lines repeat Кот, one from the same base and one from the UTF-8 base, and they
    // come out in the order they were read, in one encoding.
    EXPECT_EQ(readFile(dir.file("r")), "кот|b\r\nКОТ|c\r\n");
    // The count of undefined bytes belongs to this output alone. The line with 0x98 was kept, so
    // it is in the merged file, and the sentence for the removed lines below has no such count.
    EXPECT_NE(merged.err.find("'" + dir.file("m") + "' is written in UTF-8: the lines of '" + w +
                              "' were converted from Windows-1251. 1 byte 0x98, which "
                              "Windows-1251 leaves undefined, became U+FFFD.\n"),
              std::string::npos)
        << merged.err;
    EXPECT_NE(merged.err.find("'" + dir.file("r") + "' is written in UTF-8: the lines of '" + w +
                              "' were converted from Windows-1251.\n"),
              std::string::npos)
        << merged.err;
    // Without -o and -r each output takes the lines of a single base, so nothing is converted and
    // 0x98 is written back as it was.
    const auto apart = run({kTool, "-q", w, u});
    ASSERT_EQ(apart.status, 0) << apart.err;
    EXPECT_EQ(readFile(w + ".out"), "\xCA\xEE\xF2|a\r\n\x98|z\r\n");
    // КОТ is gone here too: keys are compared across all bases of a run even when each has its own
    // output.
    EXPECT_EQ(readFile(u + ".out"), "new|0\r\nёж|3\r\n");
}

TEST(Cli, PastTheMemoryBudgetTheKeysGoToDiskAndTheOutputsAreTheSame) {
    // A base of many keys under a budget it passes at once, from a file and from standard
    // input, with every output: the same bytes as without the budget, the report says where
    // the keys went, and nothing is left in that folder.
    TempDir dir;
    const std::string base = dir.file("base.txt");
    std::string text;
    for (int i = 0; i < 60000; ++i) {
        text += "q" + std::to_string(i * 7919 % 25000) + (i % 2 ? "|\xE0" : "|a") +
                std::to_string(i) + (i % 3 ? "\r\n" : "\n");
    }
    writeFile(base, text);
    const auto outputs = [&](const std::string& tag) {
        return std::vector<std::string>{"-o", dir.file(tag + ".out"), "-r", dir.file(tag + ".rem"),
                                        "-w", dir.file(tag + ".why")};
    };
    const auto read = [&](const std::string& tag) {
        return std::vector<std::string>{readFile(dir.file(tag + ".out")),
                                        readFile(dir.file(tag + ".rem")),
                                        readFile(dir.file(tag + ".why"))};
    };
    const std::string temp = dir.file("temp");
    makeDirectory(temp);
    for (const std::string& from : {base, std::string("-")}) {
        SCOPED_TRACE(from);
        // The same run in memory and past a budget of 64 KiB.
        std::vector<std::string> inMemory = {kTool};
        std::vector<std::string> spilled = {kTool, "-m", "64K", "--temp", temp};
        for (const std::string& a : outputs("memory")) {
            inMemory.push_back(a);
        }
        for (const std::string& a : outputs("spilled")) {
            spilled.push_back(a);
        }
        inMemory.push_back(from);
        spilled.push_back(from);
        const auto m = run(inMemory, from == "-" ? base : "");
        ASSERT_EQ(m.status, 0) << m.err;
        EXPECT_EQ(m.err.find("did not fit"), std::string::npos);
        const auto r = run(spilled, from == "-" ? base : "");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read("spilled") == read("memory"));
        std::string err = r.err;
        std::erase(err, '\r');
        EXPECT_NE(err.find("\nThe keys did not fit in 64.0 KiB: "), std::string::npos) << err;
        EXPECT_NE(err.find(" partitions ("), std::string::npos) << err;
        EXPECT_NE(err.find(") were written to the temporary folder '" + temp + "' and removed.\n"),
                  std::string::npos)
            << err;
        EXPECT_TRUE(std::filesystem::is_empty(temp));
    }
    // A folder asked for that cannot take the keys is refused before any output is emptied,
    // under the default budget too; the system's own is looked at only where the budget
    // could be passed (not for a small base under the default one).
    writeFile(dir.file("file"), "not a folder\n");
    struct Case {
        std::vector<std::string> budget;
        std::string folder;
    };
    const Case cases[] = {
        {{"-m", "64K"}, dir.file("none")},
        {{}, dir.file("none")},
        {{"-m", "1G"}, dir.file("file")},
    };
#ifndef _WIN32
    {
        const auto small = run({"/bin/sh", "-c", "TMPDIR=\"$0\" exec \"$@\"", dir.file("none"),
                                kTool, "-q", "-o", dir.file("small.out"), dir.file("file")});
        EXPECT_EQ(small.status, 0) << small.err;
        EXPECT_EQ(readFile(dir.file("small.out")), "not a folder\r\n");
    }
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.budget) + " " + c.folder);
        writeFile(dir.file("x.out"), "prev|kept\r\n");
        std::vector<std::string> args = {kTool, "-q", "--temp", c.folder, "-o", dir.file("x.out")};
        args.insert(args.end(), c.budget.begin(), c.budget.end());
        args.push_back(base);
        const auto r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with("virudi-dedup: cannot create a temporary file in '" +
                                      c.folder + "': "))
            << r.err;
        EXPECT_EQ(readFile(dir.file("x.out")), "prev|kept\r\n") << "emptied before the check";
    }
}
