// The inputs the decoders read: a pipe, which keeps what the probing
// decoders read so that each reads it from its first byte, and a regular
// file handed over at an offset.

#include "platform/media/decode/inputs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace {

// A pipe whose writing end the test holds.
struct Pipe {
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe()
    {
        close_writer();
        if (fds[0] >= 0)
            close(fds[0]);
    }
    void write_all(std::string const& bytes) { ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    void close_writer()
    {
        if (fds[1] >= 0)
            close(fds[1]);
        fds[1] = -1;
    }
    int fds[2] = { -1, -1 };
};

// Reads from `offset` until `size` bytes or the end, as a decoder that
// wants them all does; `status` the first failure.
std::string read_at(Input& input, int64_t offset, size_t size, Status* status = nullptr)
{
    std::string out;
    while (out.size() < size) {
        std::string part(size - out.size(), '\0');
        size_t got = 0;
        Status const result = input.ReadAt(offset + int64_t(out.size()), &part[0], part.size(), got);
        if (status)
            *status = result;
        if (result < 0 || got == 0)
            break;
        out.append(part, 0, got);
    }
    return out;
}

// A pattern in which every offset shows.
std::string pattern(size_t size)
{
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i)
        out[i] = char('a' + (i * 7 + i / 251) % 26);
    return out;
}

// Reads of a pipe at any offset: ahead, which reads on to it, and back,
// over what is kept while decoders probe; once released, only what lies
// ahead of the last read. 200 KB, more than a pipe holds and than a block.
TEST(PipeInput, ServesEveryOffsetItKeepsAndReadsOnToALaterOne)
{
    std::string const bytes = pattern(200000);
    struct {
        char const* what;
        bool release; // before the read
        int64_t offset;
        size_t size;
        Status status;
        size_t expected; // bytes from `offset`
    } const steps[] = {
        { "ahead, past bytes not read yet", false, 150000, 10, STATUS_OK, 10 },
        { "back to the first byte", false, 0, 70000, STATUS_OK, 70000 },
        { "the same bytes again", false, 149990, 20, STATUS_OK, 20 },
        { "once released, ahead", true, 160000, 100, STATUS_OK, 100 },
        { "not back before it", false, 10, 10, STATUS_NOT_SUPPORTED, 0 },
        { "to the end", false, 199990, 100, STATUS_OK, 10 },
        { "past the end", false, 200000, 1, STATUS_OK, 0 },
    };
    Pipe pipe;
    std::thread writer([&] {
        pipe.write_all(bytes);
        pipe.close_writer();
    });
    PipeInput input(pipe.fds[0], false, -1);
    EXPECT_EQ(input.Length(), -1);
    ASSERT_TRUE(input.HasData());
    for (auto const& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.release)
            input.Release();
        Status status = STATUS_OK;
        std::string const got = read_at(input, s.offset, s.size, &status);
        EXPECT_EQ(status, s.status);
        EXPECT_TRUE(got == bytes.substr(size_t(std::min<int64_t>(s.offset, 200000)), s.expected));
    }
    writer.join();
}

// Released before its first read (the last decoder probes it), the input
// keeps nothing: a skip ahead reads through, and a read goes straight into
// the decoder's buffer.
TEST(PipeInput, ReleasedAtOnceKeepsNothingBehindItsReads)
{
    std::string const bytes = pattern(100000);
    Pipe pipe;
    std::thread writer([&] {
        pipe.write_all(bytes);
        pipe.close_writer();
    });
    PipeInput input(pipe.fds[0], false, -1);
    ASSERT_TRUE(input.HasData());
    input.Release();
    EXPECT_TRUE(read_at(input, 5, 10) == bytes.substr(5, 10));
    EXPECT_TRUE(read_at(input, 90000, 20) == bytes.substr(90000, 20));
    Status status = STATUS_OK;
    EXPECT_EQ(read_at(input, 0, 1, &status), "");
    EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(read_at(input, 90020, 20000) == bytes.substr(90020));
    writer.join();
}

// While decoders probe a FLAC file, its large cover picture reads as a
// padding block of zeros, which no decoder keeps either; a small one, and
// any other file, read as they are.
TEST(PipeInput, AFlacFilesLargeCoverReadsAsPaddingWhileDecodersProbe)
{
    auto block = [](uint8_t type, std::string const& body) {
        return std::string(1, char(type)) + char(body.size() >> 16) + char(body.size() >> 8) + char(body.size()) + body;
    };
    std::string const cover = pattern(300000);
    std::string const info = block(0, std::string(34, '\x11'));
    std::string const flac = "fLaC" + info + block(6, "small picture") + block(6, cover) + block(0x81, "pad")
        + pattern(5000);
    std::string padded = flac;
    size_t const at = 4 + info.size() + 4 + 13;
    padded[at] = 1;
    padded.replace(at + 4, cover.size(), cover.size(), '\0');
    struct {
        char const* what;
        std::string bytes, expected;
    } const cases[] = {
        { "FLAC", flac, padded },
        { "not FLAC", "fLaX" + flac.substr(4), "fLaX" + flac.substr(4) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Pipe pipe;
        std::thread writer([&] {
            pipe.write_all(c.bytes);
            pipe.close_writer();
        });
        PipeInput input(pipe.fds[0], false, -1);
        ASSERT_TRUE(input.HasData());
        std::string const first = read_at(input, 0, c.bytes.size() + 1);
        EXPECT_TRUE(read_at(input, 0, c.bytes.size() + 1) == first) << "another read, other bytes";
        EXPECT_EQ(first.size(), c.bytes.size());
        EXPECT_TRUE(first == c.expected);
        writer.join();
    }
}

TEST(PipeInput, AnEmptyInputHasNoDataAndReadsEndAtOnce)
{
    Pipe pipe;
    pipe.close_writer();
    PipeInput input(pipe.fds[0], false, -1);
    EXPECT_FALSE(input.HasData());
    EXPECT_FALSE(input.Interrupted());
    EXPECT_EQ(read_at(input, 0, 8), "");
}

// The stop ends a wait for a writer, while decoders probe and once one has
// the input, and every read after it fails the same way.
TEST(PipeInput, TheStopInterruptsAReadThatWaitsForTheWriter)
{
    for (bool keeping : { true, false }) {
        SCOPED_TRACE(keeping ? "while probing" : "once a decoder has it");
        Pipe pipe;
        int const stop = eventfd(0, EFD_CLOEXEC);
        ASSERT_GE(stop, 0);
        PipeInput input(pipe.fds[0], false, stop);
        pipe.write_all("x");
        ASSERT_TRUE(input.HasData());
        if (!keeping)
            input.Release();
        EXPECT_EQ(read_at(input, 0, 1), "x");
        std::thread stopper([stop] {
            usleep(50000);
            uint64_t const one = 1;
            EXPECT_EQ(write(stop, &one, sizeof one), ssize_t(sizeof one));
        });
        char byte = 0;
        size_t got = 1;
        EXPECT_EQ(input.ReadAt(1, &byte, 1, got), STATUS_INTERRUPTED);
        EXPECT_EQ(got, 0u);
        stopper.join();
        EXPECT_TRUE(input.Interrupted());
        // Even with data come meanwhile.
        pipe.write_all("y");
        EXPECT_EQ(input.ReadAt(1, &byte, 1, got), STATUS_INTERRUPTED);
        close(stop);
    }
}

TEST(PipeInput, AnOwnedDescriptorIsClosedWithTheInput)
{
    Pipe pipe;
    int const fd = dup(pipe.fds[0]);
    ASSERT_GE(fd, 0);
    { PipeInput input(fd, true, -1); }
    EXPECT_EQ(close(fd), -1);
    EXPECT_EQ(errno, EBADF);
}

// A regular file handed over at an offset: its bytes start there, any
// offset is read from there, and the descriptor's offset never moves.
TEST(RegularFileInput, ReadsFromTheOffsetItWasHandedOverAtWithoutMovingIt)
{
    char path[] = "/tmp/sonvey-inputs-XXXXXX";
    int const fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    std::string const bytes = "headerRIFF-and-the-rest";
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ASSERT_EQ(lseek(fd, 6, SEEK_SET), 6);
    RegularFileInput input(fd, false, 6, int64_t(bytes.size()) - 6);
    EXPECT_EQ(input.Length(), int64_t(bytes.size()) - 6);
    struct {
        char const* what;
        int64_t offset;
        size_t size;
        char const* expected;
    } const steps[] = {
        { "the first bytes", 0, 4, "RIFF" },
        { "further on", 4, 7, "-and-th" },
        { "back again", 0, 4, "RIFF" },
        { "to the end and no further", 11, 100, "e-rest" },
        { "past the end", 17, 1, "" },
    };
    for (auto const& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(read_at(input, s.offset, s.size), s.expected);
    }
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 6);
    close(fd);
}

} // namespace
