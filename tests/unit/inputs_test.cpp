// The inputs the decoders read without a path: a one-pass input, which
// keeps what the probing decoders read so that each starts at the first
// byte, and a regular file handed over at an offset.

#include "platform/media/decode/inputs.h"

#include <gtest/gtest.h>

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

std::string read_string(ByteStream& input, size_t size)
{
    std::string out(size, '\0');
    size_t got = 0;
    EXPECT_EQ(input.Read(&out[0], size, got), STATUS_OK);
    out.resize(got);
    return out;
}

std::string peek_string(ByteStream& input, size_t least, size_t most)
{
    uint8_t const* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(input.Peek(least, most, data, size), STATUS_OK);
    return std::string(reinterpret_cast<char const*>(data), size);
}

// Every read of a one-pass input, while probing, after a rewind and once a
// decoder has it: one table of steps over the same ten bytes.
TEST(OnePassInput, PeeksAndReadsStartAgainAtTheFirstByteUntilADecoderHasIt)
{
    enum Step { PEEK, READ, REWIND, STOP_KEEPING };
    struct {
        Step step;
        size_t least, most; // for PEEK; `most` is the size of a READ
        char const* expected;
    } const steps[] = {
        { PEEK, 2, 4, "0123" },       // beyond `least`, what has come, up to `most`
        { READ, 0, 3, "012" },        // a read takes what the peek saw
        { PEEK, 1, 100, "3456789" },  // and a peek goes on from there
        { REWIND, 0, 0, "" },
        { READ, 0, 100, "0123456789" }, // the next decoder from the first byte
        { REWIND, 0, 0, "" },
        { READ, 0, 4, "0123" },
        { STOP_KEEPING, 0, 0, "" },
        { READ, 0, 100, "456789" }, // what was kept, once more
        { READ, 0, 100, "abc" },    // then straight from the pipe
        { REWIND, 0, 0, "" },
        { READ, 0, 100, "" }, // nothing is kept any more: the end
    };
    Pipe pipe;
    pipe.write_all("0123456789");
    OnePassInput input(pipe.fds[0], false, -1);
    ASSERT_TRUE(input.HasData());
    int row = 0;
    for (auto const& s : steps) {
        SCOPED_TRACE(row++);
        switch (s.step) {
        case PEEK:
            EXPECT_EQ(peek_string(input, s.least, s.most), s.expected);
            break;
        case READ:
            EXPECT_EQ(read_string(input, s.most), s.expected);
            break;
        case REWIND:
            input.Rewind();
            break;
        case STOP_KEEPING:
            input.StopKeeping();
            pipe.write_all("abc");
            pipe.close_writer();
            break;
        }
    }
}

TEST(OnePassInput, APeekWaitsForTheLeastItAsksForOrTheEnd)
{
    Pipe pipe;
    OnePassInput input(pipe.fds[0], false, -1);
    pipe.write_all("ab");
    std::thread writer([&] {
        usleep(50000);
        pipe.write_all("cdef");
        pipe.close_writer();
    });
    EXPECT_EQ(peek_string(input, 4, 4), "abcd");
    writer.join();
    // Fewer than asked for only at the end.
    EXPECT_EQ(peek_string(input, 10, 10), "abcdef");
}

TEST(OnePassInput, AnEmptyInputHasNoDataAndReadsEndAtOnce)
{
    Pipe pipe;
    pipe.close_writer();
    OnePassInput input(pipe.fds[0], false, -1);
    EXPECT_FALSE(input.HasData());
    EXPECT_FALSE(input.Interrupted());
    EXPECT_EQ(read_string(input, 8), "");
}

// The stop ends a wait for a writer, before and after a decoder has the
// input, and every read after it fails the same way.
TEST(OnePassInput, TheStopInterruptsAReadThatWaitsForTheWriter)
{
    for (bool keeping : { true, false }) {
        SCOPED_TRACE(keeping ? "while probing" : "once a decoder has it");
        Pipe pipe;
        int const stop = eventfd(0, EFD_CLOEXEC);
        ASSERT_GE(stop, 0);
        OnePassInput input(pipe.fds[0], false, stop);
        pipe.write_all("x");
        ASSERT_TRUE(input.HasData());
        if (!keeping) {
            input.StopKeeping();
            EXPECT_EQ(read_string(input, 8), "x");
        } else {
            EXPECT_EQ(read_string(input, 8), "x");
        }
        std::thread stopper([stop] {
            usleep(50000);
            uint64_t const one = 1;
            EXPECT_EQ(write(stop, &one, sizeof one), ssize_t(sizeof one));
        });
        char byte = 0;
        size_t got = 1;
        EXPECT_EQ(input.Read(&byte, 1, got), STATUS_INTERRUPTED);
        EXPECT_EQ(got, 0u);
        stopper.join();
        EXPECT_TRUE(input.Interrupted());
        // Even with data come meanwhile.
        pipe.write_all("y");
        EXPECT_EQ(input.Read(&byte, 1, got), STATUS_INTERRUPTED);
        close(stop);
    }
}

TEST(OnePassInput, AnOwnedDescriptorIsClosedWithTheInput)
{
    Pipe pipe;
    int const fd = dup(pipe.fds[0]);
    ASSERT_GE(fd, 0);
    { OnePassInput input(fd, true, -1); }
    EXPECT_EQ(close(fd), -1);
    EXPECT_EQ(errno, EBADF);
}

// A regular file handed over at an offset: its bytes start there, every
// decoder reads them from there, and the descriptor's offset never moves.
TEST(FileInput, ReadsFromTheOffsetItWasHandedOverAtWithoutMovingIt)
{
    char path[] = "/tmp/sonvey-inputs-XXXXXX";
    int const fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    std::string const bytes = "headerRIFF-and-the-rest";
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ASSERT_EQ(lseek(fd, 6, SEEK_SET), 6);
    FileInput input(OpenFile { fd, 6, int64_t(bytes.size()) - 6 });
    ASSERT_NE(input.File(), nullptr);
    EXPECT_TRUE(input.HasData());
    struct {
        char const* what;
        bool rewind;
        size_t least, most; // most == 0: a read of `least`
        char const* expected;
    } const steps[] = {
        { "a peek sees the first bytes", false, 1, 4, "RIFF" },
        { "and does not take them", false, 4, 0, "RIFF" },
        { "a read goes on", false, 7, 0, "-and-th" },
        { "to the end and no further", false, 100, 0, "e-rest" },
        { "past the end", false, 1, 0, "" },
        { "a rewind starts at the offset", true, 4, 0, "RIFF" },
    };
    for (auto const& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.rewind)
            input.Rewind();
        EXPECT_EQ(s.most ? peek_string(input, s.least, s.most) : read_string(input, s.least), s.expected);
    }
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 6);
    EXPECT_FALSE(FileInput(OpenFile { fd, int64_t(bytes.size()), 0 }).HasData());
    close(fd);
}

} // namespace
