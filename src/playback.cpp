#include "playback.h"

#include "control_window.h"
#include "loader.h"
#include "platform/app_services/application.h"
#include "platform/media/decode/decoder.h"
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

// What mixers and scripts are told of the stream: its volume, the file as
// the command line named it and the file's own tags, where it has them.
// There is no role: a server keeps one volume for every stream of a role and
// pauses some roles during calls, which a user has not asked for.
static StreamDescription describe_stream(char const* path, double volume)
{
    StreamDescription description;
    description.volume = volume;
    description.properties.emplace_back("media.filename", path);
    static struct {
        FileTag tag;
        char const* property;
    } const tags[] = { { TAG_TITLE, "media.title" }, { TAG_ARTIST, "media.artist" }, { TAG_ALBUM, "media.album" } };
    for (auto const& t : tags) {
        char const* const value = mediaFile->Tag(t.tag);
        if (value && *value)
            description.properties.emplace_back(t.property, value);
    }
    return description;
}

void start_playback(char const* path, double volume)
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

    StreamDescription const description = describe_stream(path, volume);
    s = new SoundPlayer(node, &format, "TestPlayer", nullptr, PlayBuffer, player_event, nullptr,
                        mediaFormat.raw_audio.buffer_size, &description);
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
