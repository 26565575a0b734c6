// sonvey: plays one sound file through one named audio output, or lists the
// outputs whose names match a pattern.
//
//   sonvey nodename file
//   sonvey --list [name[*]]
//
// main runs the stages of a run in a fixed order: node discovery, the file
// stage, the node check and playback start. A stage that fails clears
// `start`; the run then still goes through the application loop, which
// returns at once. The exit status tells a script what happened: 0 when the
// sound played to its end or the user stopped it (and when --list listed),
// 1 for a malformed command line, 2 when the run could not play or finish.
#include "src/sonvey.h"

#include "platform/app_services/application.h"
#include "platform/app_services/file_ref.h"
#include "platform/app_services/standard_descriptors.h"
#include "platform/media/decode/media_file.h"
#include "platform/media/media_roster.h"
#include "platform/media/output/output_backends.h"
#include "platform/media/sound_player.h"
#include "src/loader.h"
#include "src/playback.h"
#include "src/progress.h"

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <memory>

enum {
    EXIT_OK = 0, // played to the end, stopped by the user, listed, or helped
    EXIT_USAGE = 1,
    EXIT_FAILED = 2, // could not play, finish or list
};

static char const USAGE[] = "usage: sonvey { nodename file } | { --list [ name[*] ] }\n";

enum {
    QUERY_RECORDS = 100,
    START_LEAD = 40000, // µs between asking a dormant node to start and its start
};

MediaRoster* r = nullptr;
RawAudioFormat format;
MediaNodeRef node;
MediaFile* mediaFile = nullptr;
MediaTrack* mediaTrack = nullptr;
MediaFormat mediaFormat;
SoundPlayer* s = nullptr;

static void set_filter(MediaFormat& input)
{
    input.type = MEDIA_RAW_AUDIO;
    input.raw_audio = format;
}

// Starts a dormant node that was just obtained: its own clock when it has
// one, and a start 40 ms ahead.
static void start_dormant_node()
{
    if ((node.kind & KIND_PHYSICAL_OUTPUT) && (node.kind & KIND_TIME_SOURCE))
        r->AssignTimeSource(node.node, node.node);

    TimeSource* ts = r->TimeSourceOf(node);
    if (!ts) {
        fprintf(stderr, "TimeSource is NULL!\n");
        return;
    }
    bigtime_t real = ts->ToRealTime(ts->PerformanceNow(), 0);
    r->ScheduleNodeStart(node, ts->ToPerformanceTime(real + START_LEAD));
    ts->ReleaseRef();
}

// Node discovery: the live nodes first, then, in list mode or when no live
// node settled the matter, the dormant ones.
static void find_node(char const* pattern, bool list, bool& found, bool& error)
{
    MediaFormat input;

    auto live = std::make_unique<LiveNodeInfo[]>(QUERY_RECORDS);
    int32_t count = QUERY_RECORDS;
    set_filter(input);
    Status err = r->ListLiveNodes(live.get(), &count, &input, nullptr, pattern, KIND_BUFFER_CONSUMER);
    Status const live_err = err;
    error = false;
    found = false;
    if (list) {
        fprintf(stderr, "%" PRId32 " Live Nodes found\n", count);
        for (int32_t i = 0; i < count; ++i)
            fprintf(stderr, "%" PRId32 ": %s\n", live[i].node.node, live[i].name);
        fprintf(stderr, "\n");
    } else if (err != STATUS_OK) {
        error = true;
        fprintf(stderr, "Error finding Nodes: %s (0x%" PRIx32 ")\n", status_text(err), uint32_t(err));
    } else if (count == 1) {
        found = true;
        node = live[0].node;
        fprintf(stderr, "using live node '%s'\n", live[0].name);
    } else if (count > 1) {
        fprintf(stderr, "Found %" PRId32 " sound output Nodes matching '%s'\n", count, pattern);
        error = true;
        for (int32_t i = 0; i < count; ++i)
            fprintf(stderr, "%s\n", live[i].name);
    }
    live.reset();

    if (!list && (found || error))
        return;

    set_filter(input);
    auto dormant = std::make_unique<DormantNodeInfo[]>(QUERY_RECORDS);
    count = QUERY_RECORDS;
    err = r->ListDormantNodes(dormant.get(), &count, &input, nullptr, pattern, KIND_BUFFER_CONSUMER, 0);
    if (list) {
        fprintf(stderr, "%" PRId32 " Dormant Nodes found\n", count);
        for (int32_t i = 0; i < count; ++i)
            fprintf(stderr, "%" PRId32 "/%" PRId32 ": %s\n", dormant[i].addon, dormant[i].flavor_id,
                    dormant[i].name);
        // A list is a list even when one kind of output could not be asked;
        // only when neither could, nothing was listed at all.
        error = live_err != STATUS_OK && err != STATUS_OK;
        return;
    }

    error = err != STATUS_OK;
    if (count == 1 && !error) {
        int32_t nid = -1;
        err = r->FindInstances(dormant[0].addon, dormant[0].flavor_id, &nid, nullptr);
        if (err == STATUS_OK) {
            fprintf(stderr, "There is an existing instance: id %" PRId32 "\n", nid);
            err = r->NodeById(nid, &node);
        } else {
            err = r->Instantiate(dormant[0], &node, 0);
        }
    }
    if (err != STATUS_OK) {
        fprintf(stderr, "Error finding dormant nodes: %s (0x%" PRIx32 ")\n", status_text(err), uint32_t(err));
    } else if (count != 1) {
        fprintf(stderr, "Found %" PRId32 " matches for dormant nodes\n", count);
        for (int32_t i = 0; i < count; ++i)
            fprintf(stderr, "%s\n", dormant[i].name);
    } else {
        fprintf(stderr, "using dormant node '%s', live id %" PRId32 "\n", dormant[0].name, node.node);
        found = true;
        start_dormant_node();
    }
}

// Whether `trk` decodes to raw audio that the loader can take. Each track is
// asked for its own format: what an earlier track answered (a rate nothing
// plays, say) must not become a demand on this one.
static bool suitable_track(MediaTrack* trk)
{
    mediaFormat = MediaFormat();
    mediaFormat.type = MEDIA_RAW_AUDIO;
    Status status = trk->NegotiateOutputFormat(&mediaFormat);
    if (status < 0 || mediaFormat.type != MEDIA_RAW_AUDIO)
        return false;
    // A format of no rate, no sample size, no channels or no buffer size
    // cannot be loaded, and one that some output cannot play would only fail
    // later; the search goes on with the next track.
    RawAudioFormat const& raw = mediaFormat.raw_audio;
    return raw.frame_rate != 0 && audio_sample_size(raw.format) != 0 && raw.channel_count != 0
        && raw.buffer_size != 0 && raw_audio_playable(raw, EVERY_OUTPUT_RANGE);
}

// The file stage: opens the file, picks its first raw-audio track and starts
// the loader on it.
static bool open_file(char const* path)
{
    FileRef ref;
    Status loading = STATUS_OK;
    if (FileRefFromPath(path, &ref) >= 0) {
        // A pipe or a FIFO waits for its writer only until the run is
        // stopped.
        mediaFile = new MediaFile(&ref, 6, the_app->QuittingFd());
        if (mediaFile->OpenStatus() >= 0) {
            for (int32_t ix = 0; ix < mediaFile->TrackCount(); ++ix) {
                MediaTrack* trk = mediaFile->TrackByIndex(ix);
                if (trk && suitable_track(trk)) {
                    mediaTrack = trk;
                    if (init_loading(&loading))
                        return true;
                    mediaTrack = nullptr;
                    break;
                }
            }
        }
    }
    // The file is fine, but the loader's ring, semaphores or thread could not
    // be had.
    if (loading != STATUS_OK) {
        fprintf(stderr, "%s: could not start loading: %s (0x%" PRIx32 ")\n", path, status_text(loading),
                uint32_t(loading));
        return false;
    }
    // A run stopped by the user while the file was still being waited for
    // (a pipe nobody has written to yet) ends without a word: nothing failed.
    if (!mediaFile || mediaFile->OpenStatus() != STATUS_INTERRUPTED)
        fprintf(stderr, "%s: could not open sound file\n", path);
    return false;
}

static int print_help()
{
    printf("%s"
           "  sonvey nodename file      play file through the output called nodename\n"
           "  sonvey --list [name[*]]   list the outputs whose names match (all by default)\n"
           "A last * matches the rest of any name ('HDMI*'); the file - is standard input.\n"
           "Exit status: 0 played to the end, stopped, or listed; 1 malformed command line;\n"
           "2 could not play, finish or list.\n"
           "See sonvey(1).\n",
           USAGE);
    return EXIT_OK;
}

int main(int argc, char** argv)
{
    // Before any descriptor of the program's own is opened, so that none
    // of them ever stands in for standard input or standard error.
    Status const standard = OpenClosedStandardDescriptors();
    if (standard < 0) {
        fprintf(stderr, "Could not open /dev/null: %s (0x%" PRIx32 ")\n", status_text(standard),
                uint32_t(standard));
        return EXIT_FAILED;
    }
    // A line written to a standard output or error whose reader has gone
    // (`2>&1 | head -1`) fails and is lost, as into /dev/null, rather than
    // killing the run before or while the sound plays.
    signal(SIGPIPE, SIG_IGN);
    // One malloc arena for every thread: the threads allocate next to
    // nothing after start-up, and each arena of its own costs resident pages.
    mallopt(M_ARENA_MAX, 1);
    bool list = argc >= 2 && strcmp(argv[1], "--list") == 0;
    // The options stand alone: a first word followed by another is a node
    // name, whatever it looks like.
    if (argc == 2 && !list) {
        if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)
            return print_help();
        if (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-V") == 0) {
            printf("sonvey %s\n", SONVEY_VERSION);
            return EXIT_OK;
        }
    }
    if ((argc != 2 && argc != 3) || (argc == 2 && !list)) {
        fputs(USAGE, stderr);
        return EXIT_USAGE;
    }
    bool failed = false;
    bool start = true;
    static char all[] = "*";
    char* args[3] = { argv[0], all, nullptr };
    if (list) {
        // From here on argv[1] is the pattern in both modes.
        if (argc == 3)
            args[1] = argv[2];
        argv = args;
        argc -= 1;
    }

    Application app("application/x-vnd.orvo.sonvey");

    format = RawAudioFormat();
    format.frame_rate = 48000.0f;
    format.channel_count = 2;
    format.format = AUDIO_INT;

    Status err = STATUS_OK;
    r = MediaRoster::Open(&err);
    if (!r || err != STATUS_OK) {
        fprintf(stderr, "Could not find media roster: %s (%" PRIx32 ")\n", status_text(err), uint32_t(err));
        start = false;
        failed = true;
    } else {
        bool found = false, error = false;
        find_node(argv[1], list, found, error);
        if (error || list)
            start = false;
        failed = error;
    }

    if (start) {
        bool const loading = open_file(argv[2]);
        start = loading;
        // A run the user stopped while the file was being waited for has
        // not failed.
        failed = !loading && !(mediaFile && mediaFile->OpenStatus() == STATUS_INTERRUPTED);
    }
    if (start && node.node <= 0) {
        fprintf(stderr, "did not find node: %s\n", argv[1]);
        start = false;
        failed = true;
    }

    if (start) {
        start_playback();
        start_progress(app, *s, mediaTrack->Duration());
    } else {
        app.Post(QUIT_REQUESTED);
    }

    app.RunLoop();

    end_progress();
    // An output that could not be opened, or that failed while it played,
    // has asked the loop to quit; it is named here, from the main thread,
    // once the progress line is gone.
    Status const output = s ? s->Failure() : STATUS_OK;
    if (output != STATUS_OK) {
        fprintf(stderr, "output '%s' failed: %s\n", s->NodeName(), status_text(output));
        failed = true;
    }
    // Whatever the run set up, so that no thread outlives main.
    stop_playback();
    // The sound ended early, as at the end of the data, but the user is
    // told that the rest of the file could not be read.
    if (start && loadError < 0) {
        fprintf(stderr, "%s: read error: %s (0x%" PRIx32 ")\n", argv[2], status_text(loadError),
                uint32_t(loadError));
        failed = true;
    }

    return failed ? EXIT_FAILED : EXIT_OK; // app is destroyed here, closing its window

}
