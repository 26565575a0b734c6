// The progress line shown on a terminal while a sound plays.
#pragma once

#include "platform/media/media_defs.h"

#include <cstddef>

class Application;
class SoundPlayer;

// Main thread, once the player has started. When standard error is a
// terminal, and only then, shows one line under the lines printed so far,
// "0:03 / 1:25  Speakers" (the time heard, the track's length where it is
// known, and the output), and has `app`'s loop rewrite it in place about
// twice a second. Otherwise it does nothing and the loop is not woken.
void start_progress(Application& app, SoundPlayer const& player, bigtime_t duration);

// Main thread, after the loop and before the player is deleted. Erases the
// line, so that the lines printed after it start clean.
void end_progress();

// The text of the line for `heard` of `duration` microseconds (a duration
// below 0 is unknown and left out, as is one that `heard` has passed by more
// than a second) on `output`, cut to `columns` - 1 characters so that it
// never wraps; the bytes written to `out`.
size_t progress_text(char* out, size_t size, bigtime_t heard, bigtime_t duration, char const* output,
                     int columns);
