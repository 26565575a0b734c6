#include "playback.h"

#include "control_window.h"
#include "loader.h"
#include "platform/app_services/application.h"
#include "platform/media/decode/media_file.h"
#include "platform/media/media_roster.h"
#include "platform/media/sound_player.h"
#include "src/sonvey.h"

// The player's thread, or the main thread while the player is made. The run
// ends the orderly way; main says why once the loop has returned.
static void player_event(void*, int32_t what, ...)
{
    if (what == SOUND_PLAYER_FAILED && the_app)
        the_app->Post(QUIT_REQUESTED);
}

void start_playback()
{
    W* window = new W(); // closed and deleted by the application
    window->ShowWindow();

    format = mediaFormat.raw_audio;
    // The player chooses its buffer size, but never more than one chunk of
    // the ring (B, which the decoder chose): the feed can then always meet a
    // request while the loader waits for free space, and neither side ever
    // waits for the other. A chunk is large (a sixth of a second or so), so
    // that the player's and the loader's threads wake a few times a second.
    format.buffer_size = 0;

    s = new SoundPlayer(node, &format, "TestPlayer", nullptr, PlayBuffer, player_event, nullptr,
                        mediaFormat.raw_audio.buffer_size);
    s->StartPlaying();
    s->MarkHasData(true);
}

void stop_playback()
{
    if (node.node > 0)
        r->DropNode(node);
    // The player is deleted before the loader is stopped, so that no callback
    // reads the ring while it is freed. At the end of the data the player has
    // already played everything out (the feed asks to quit only then); on any
    // other quit (the window, a signal) deleting it is a stop, and what the
    // output still holds is thrown away at once.
    delete s;
    s = nullptr;
    // The loader is stopped before the file is closed, so the track is never
    // read after it has been disposed of.
    stop_loading();
    delete mediaFile;
    mediaFile = nullptr;
}
