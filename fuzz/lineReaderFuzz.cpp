// Any bytes: the lines read follow the line rules (checked against the plain model, with a
// read size of 1 to 64 bytes so that every kind of block boundary occurs), hold no LF, CR or
// Ctrl-Z, and writing them then reading them back
// gives the same lines.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "keys.h"
#include "lineReader.h"
#include "outFile.h"
#include "testSupport.h"

namespace {

int memoryFile(const void* data, std::size_t size) {
    const int fd = ::memfd_create("virudi-fuzz", 0);
    if (fd < 0 || (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) ||
        ::lseek(fd, 0, SEEK_SET) != 0) {
        std::abort();
    }
    return fd;
}

std::vector<std::string> readAll(int fd, std::size_t blockSize) {
    virudi::LineReader in(virudi::File::borrow(fd, "fuzz"), blockSize);
    std::vector<std::string> lines;
    std::string_view line;
    while (in.next(line)) {
        // The key found in the same pass as the line's end is the line's key.
        const std::string_view key = virudi::lineKey(line);
        if (in.key().size() != key.size() || (!key.empty() && in.key().data() != line.data())) {
            std::abort();
        }
        lines.emplace_back(line);
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t blockSize = 1 + data[0] % 64;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    const int fd = memoryFile(bytes.data(), bytes.size());
    const std::vector<std::string> lines = readAll(fd, blockSize);
    ::close(fd);
    if (lines != testing_support::modelLines(bytes)) {
        std::abort();
    }
    for (const std::string& line : lines) {
        if (line.find_first_of(std::string_view("\n\r\x1A", 3)) != std::string::npos) {
            std::abort();
        }
    }

    const int outFd = memoryFile(nullptr, 0);
    {
        virudi::OutFile out(virudi::File::borrow(outFd, "fuzz out"));
        for (const std::string& line : lines) {
            out.writeLine(line);
        }
        out.close();
    }
    if (::lseek(outFd, 0, SEEK_SET) != 0) {
        std::abort();
    }
    const std::vector<std::string> again = readAll(outFd, blockSize);
    ::close(outFd);
    if (again != lines) {
        std::abort();
    }
    return 0;
}
