// The text of the progress line: the clock, the length where it is known,
// and the output's name, cut to the terminal's width in characters.

#include "src/progress.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr bigtime_t S = 1000000;

std::string text(bigtime_t heard, bigtime_t duration, char const* output, int columns, size_t size = 512)
{
    std::string out(size, '\xff');
    size_t const n = progress_text(&out[0], size, heard, duration, output, columns);
    EXPECT_LT(n, size);
    EXPECT_EQ(out[n], '\0');
    out.resize(n);
    return out;
}

TEST(ProgressText, ClockLengthAndOutput)
{
    struct {
        char const* what;
        bigtime_t heard, duration;
        char const* expected;
    } const cases[] = {
        { "start", 0, 85 * S, "0:00 / 1:25  Speakers" },
        { "whole seconds only", 3 * S + 999999, 85 * S, "0:03 / 1:25  Speakers" },
        { "an unknown length is left out", 61 * S, -1, "1:01  Speakers" },
        { "never past the length", 85 * S + S / 2, 85 * S, "1:25 / 1:25  Speakers" },
        { "a length the sound outlasts is left out", 86 * S + 1, 85 * S, "1:26  Speakers" },
        { "a time before the start is the start", -5 * S, 10 * S, "0:00 / 0:10  Speakers" },
        { "hours from an hour on", 3600 * S, 2 * 3600 * S + 61 * S, "1:00:00 / 2:01:01  Speakers" },
        { "minutes below an hour", 3599 * S, 3600 * S, "59:59 / 1:00:00  Speakers" },
        { "many hours", 100 * 3600 * S, -1, "100:00:00  Speakers" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(text(c.heard, c.duration, "Speakers", 80), c.expected);
    }
}

// Cut to one column less than the terminal has, counting characters of
// UTF-8, and never inside one.
TEST(ProgressText, CutToTheWidthInWholeCharacters)
{
    struct {
        char const* what;
        char const* output;
        int columns;
        char const* expected;
    } const cases[] = {
        { "fits", "Speakers", 22, "0:03 / 1:25  Speakers" },
        { "one column short", "Speakers", 21, "0:03 / 1:25  Speaker" },
        { "inside the clock", "Speakers", 5, "0:03" },
        { "no width at all", "Speakers", 0, "0" },
        { "a negative width", "Speakers", -3, "0" },
        { "two-byte characters count once", "Lautsprecher \xc3\xa4\xc3\xb6\xc3\xbc", 30,
          "0:03 / 1:25  Lautsprecher \xc3\xa4\xc3\xb6\xc3\xbc" },
        { "cut after a whole two-byte character", "\xc3\xa4\xc3\xb6\xc3\xbc", 16, "0:03 / 1:25  \xc3\xa4\xc3\xb6" },
        { "cut after a whole four-byte character", "\xf0\x9f\x94\x8a\xf0\x9f\x94\x8a", 15,
          "0:03 / 1:25  \xf0\x9f\x94\x8a" },
        { "three-byte characters", "\xe9\x9f\xb3\xe9\x9f\xbf\xe5\x87\xba", 15, "0:03 / 1:25  \xe9\x9f\xb3" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(text(3 * S, 85 * S, c.output, c.columns), c.expected);
    }
}

// A buffer too small for the whole text holds its start, terminated, and
// never the first bytes of a character whose rest did not fit.
TEST(ProgressText, ABufferTooSmallHoldsTheStartInWholeCharacters)
{
    struct {
        size_t size;
        char const* expected;
    } const cases[] = {
        { 1, "" },
        { 5, "0:03" },
        { 8, "0:03 / " },
        { 15, "0:03 / 1:25  " },
        { 16, "0:03 / 1:25  \xc3\xa4" },
        { 17, "0:03 / 1:25  \xc3\xa4" },
        { 18, "0:03 / 1:25  \xc3\xa4" },
        { 19, "0:03 / 1:25  \xc3\xa4" },
        { 20, "0:03 / 1:25  \xc3\xa4\xf0\x9f\x94\x8a" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(text(3 * S, 85 * S, "\xc3\xa4\xf0\x9f\x94\x8a", 80, c.size), c.expected);
    }
    char none = 'x';
    EXPECT_EQ(progress_text(&none, 0, 0, -1, "Speakers", 80), 0u);
    EXPECT_EQ(none, 'x');
}

} // namespace
