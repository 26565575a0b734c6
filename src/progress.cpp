// The progress line. It lives on the terminal's last line, drawn from the
// start of that line by the main thread's loop. Only the main thread prints,
// and it erases the line before anything it prints after the loop.
#include "progress.h"

#include "names.h"
#include "platform/app_services/application.h"
#include "platform/media/sound_player.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// About twice a second: the figures move in whole seconds.
constexpr int64_t TICK_US = 500000;
// How far the time heard may pass the length and still be shown as the
// length: the silence an output plays out after the last frame. Past that,
// the length was an estimate that the sound outlasts (an MP3 whose header
// tells only the first of files joined), and is left out.
constexpr bigtime_t OUTLASTED_US = 1000000;

// What erases the line: written when the run ends, and by a stop that had
// to be forced, which may cut the run short at any moment.
char const ERASE_LINE[] = "\r\033[K";

// What the loop's ticks draw; the main thread's alone.
struct Progress {
    SoundPlayer const* player = nullptr;
    Application* app = nullptr;
    bigtime_t duration = -1;
    std::string output; // the output's name as the line shows it
    bool shown = false;
    // What the line last said was heard. The player's count is an estimate
    // between writes, which the next write can set back by a few
    // milliseconds; the line never goes back with it.
    bigtime_t heard = 0;
};
Progress progress;

// "m:ss", or "h:mm:ss" from an hour on.
size_t clock_text(char* out, size_t size, bigtime_t us)
{
    long long const seconds = us > 0 ? us / 1000000 : 0;
    int n = seconds >= 3600
        ? snprintf(out, size, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60)
        : snprintf(out, size, "%lld:%02lld", seconds / 60, seconds % 60);
    return n < 0 ? 0 : std::min(size_t(n), size - 1);
}

int terminal_columns()
{
    winsize ws {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

// A tick of the loop: the line drawn afresh.
void draw(void*)
{
    SoundPlayer const& player = *progress.player;
    double const rate = player.Format().frame_rate;
    bigtime_t const played = rate > 0 ? bigtime_t(double(player.FramesPlayed()) * 1e6 / rate) : 0;
    bigtime_t const heard = std::max(progress.heard, played);
    progress.heard = heard;
    char text[512];
    size_t const length = progress_text(text, sizeof text, heard, progress.duration, progress.output.c_str(),
                                        terminal_columns());
    // One write: the text from the start of the line and the rest of the
    // line cleared.
    char line[sizeof text + 8];
    size_t n = 0;
    line[n++] = '\r';
    memcpy(line + n, text, length);
    n += length;
    memcpy(line + n, "\033[K", 3);
    n += 3;
    ssize_t ignored = write(STDERR_FILENO, line, n);
    (void)ignored;
    progress.shown = true;
}

} // namespace

size_t progress_text(char* out, size_t size, bigtime_t heard, bigtime_t duration, char const* output,
                     int columns)
{
    if (size == 0)
        return 0;
    if (duration >= 0 && heard > duration + OUTLASTED_US)
        duration = -1;
    if (duration >= 0 && heard > duration)
        heard = duration;
    size_t n = clock_text(out, size, heard);
    if (duration >= 0 && n + 3 < size) {
        memcpy(out + n, " / ", 3);
        n += 3;
        n += clock_text(out + n, size - n, duration);
    }
    n += size_t(std::max(0, snprintf(out + n, size - n, "  %s", output)));
    n = std::min(n, size - 1);
    // A name longer than the buffer ends before a character whose rest
    // did not fit.
    if (n > 0) {
        size_t lead = n - 1;
        while (lead > 0 && (static_cast<unsigned char>(out[lead]) & 0xC0) == 0x80)
            --lead;
        unsigned char const first = static_cast<unsigned char>(out[lead]);
        size_t const length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
        if (lead + length > n)
            n = lead;
    }
    // Cut to the terminal's width less one column, counting characters, not
    // bytes, and never inside one.
    size_t const limit = columns > 1 ? size_t(columns - 1) : 1;
    size_t chars = 0;
    for (size_t i = 0; i < n; ++i) {
        if ((static_cast<unsigned char>(out[i]) & 0xC0) != 0x80 && chars++ == limit) {
            n = i;
            break;
        }
    }
    out[n] = '\0';
    return n;
}

void start_progress(Application& app, SoundPlayer const& player, bigtime_t duration)
{
    if (!isatty(STDERR_FILENO))
        return;
    progress.player = &player;
    progress.duration = duration;
    progress.output = shown_name(player.NodeName());
    progress.app = &app;
    app.SetForcedEndText(ERASE_LINE);
    draw(nullptr);
    app.SetTick(TICK_US, draw, nullptr);
}

void end_progress()
{
    if (progress.app)
        progress.app->SetForcedEndText(nullptr);
    progress.app = nullptr;
    if (!progress.shown)
        return;
    ssize_t ignored = write(STDERR_FILENO, ERASE_LINE, sizeof ERASE_LINE - 1);
    (void)ignored;
    progress.shown = false;
    progress.player = nullptr;
}
