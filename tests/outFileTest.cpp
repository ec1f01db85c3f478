// The writer: CR LF after every line, replacing, and refusals before anything is lost.
#include "outFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "ioError.h"
#include "testSupport.h"

using namespace virudi;
using testing_support::exists;
using testing_support::makeDirectory;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

TEST(OutFile, EveryLineEndsInCrLf) {
    TempDir dir;
    const std::string path = dir.file("o");
    // Ten bytes more than the buffer can hold, so this line cannot be collected in it whole. The
    // short lines before and after it show that order is kept around such a line.
    const std::string longLine(OutFile::kBufferSize + 10, 'L');
    OutFile out(path);
    out.writeLine("a");
    out.writeLine("");
    // The explicit length 2 keeps the leading NUL in the view; built from the bare literal, it
    // would end at the NUL and be empty.
    out.writeLine(std::string_view("\0b", 2));
    out.writeLine(longLine);
    out.writeLine("end");
    // out is still in scope when the file is read, so the read relies on close() rather than on
    // the destructor.
    out.close();
    // The 9 counts a CR LF (3), the empty line's CR LF (2), then NUL, b, CR LF (4). Without it the
    // expected string would stop at the NUL.
    EXPECT_EQ(readFile(path), std::string("a\r\n\r\n\0b\r\n", 9) + longLine + "\r\nend\r\n");
}

TEST(OutFile, ReplacesAnEarlierFile) {
    TempDir dir;
    const std::string path = dir.file("o");
    // Longer than the new content, so a file overwritten without being cut would show a leftover
    // tail.
    writeFile(path, "old content that is longer\r\n");
    OutFile out(path);
    out.writeLine("new");
    out.close();
    EXPECT_EQ(readFile(path), "new\r\n");
}

TEST(OutFile, CreationFailuresNameThePathAndReason) {
    TempDir dir;
    makeDirectory(dir.file("d"));
    struct Case {
        std::string path;
        int code;
        std::string reason;
    };
    const Case cases[] = {
        {dir.file("d"), EISDIR, std::strerror(EISDIR)},
        {dir.file("missing/o"), ENOENT, testing_support::missingWords(true)},
    };
    for (const auto& c : cases) {
        try {
            OutFile out(c.path);
            // Non-fatal, so the remaining case still runs.
            ADD_FAILURE() << "created " << c.path;
        } catch (const EInOutError& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(std::string(e.what()), "cannot create '" + c.path + "': " + c.reason);
        }
    }
}

TEST(OutFile, RefusesToCreateOverTheFileItMustNotBe) {
    TempDir dir;
    const std::string input = dir.file("base");
    writeFile(input, "keep me\r\n");
    std::vector<std::string> names = {"hard"};
    // A hard link is a second name for the same file, so comparing paths would not reveal the
    // clash; the file's identity has to.
    testing_support::fs::create_hard_link(testing_support::utf8Path(input),
                                          testing_support::utf8Path(dir.file("hard")));
#ifndef _WIN32  // symbolic links need a privilege on Windows
    testing_support::fs::create_symlink(input, dir.file("sym"));
    names.push_back("sym");
#endif
    const std::optional<FileId> id = fileIdOf(input);
    ASSERT_TRUE(id);
    for (const std::string& name : names) {
        EXPECT_THROW(OutFile out(dir.file(name), id), EInOutError) << name;
        // Throwing is not enough: the refusal must come before the file is emptied, or the input
        // would already be lost.
        EXPECT_EQ(readFile(input), "keep me\r\n") << name;
    }
}

TEST(OutFile, AParkedFileIsOpenedAgainOnlyWhenItIsStillTheSameFile) {
    // Parked (closed until its turn) and then emptied: the same file is written; a file put
    // in its place meanwhile is refused, and left as it is.
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced" : "the same file");
        TempDir dir;
        const std::string path = dir.file("o");
        writeFile(path, "a previous result\r\n");
        // With false as the last argument the old content outlives both construction and park();
        // it goes only at empty().
        OutFile out(path, std::nullopt, 0666, false);
        out.park();
        EXPECT_EQ(readFile(path), "a previous result\r\n");
        if (replaced) {
            // Made while the first file still exists, so the two cannot share an identity.
            // Deleting and recreating path could reuse the old one.
            writeFile(dir.file("other"), "someone else's\r\n");
            std::filesystem::rename(dir.file("other"), path);
            try {
                out.empty();
                FAIL() << "no error";
            } catch (const EInOutError& e) {
                EXPECT_EQ(
                    std::string(e.what()),
                    "cannot create '" + path + "': it was replaced by another file during the run");
            }
            EXPECT_EQ(readFile(path), "someone else's\r\n");
            continue;
        }
        out.empty();
        out.writeLine("new");
        out.close();
        EXPECT_EQ(readFile(path), "new\r\n");
    }
}
