// sonvey: plays one sound file through one named audio output, or lists the
// outputs whose names match a pattern.
//
//   sonvey [--volume V] nodename file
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
#include "platform/media/sample_formats.h"
#include "platform/media/sound_player.h"
#include "src/loader.h"
#include "src/names.h"
#include "src/playback.h"
#include "src/progress.h"

#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <strings.h>

enum {
    EXIT_OK = 0, // played to the end, stopped by the user, listed, or helped
    EXIT_USAGE = 1,
    EXIT_FAILED = 2, // could not play, finish or list
};

static char const USAGE[] = "usage: sonvey { nodename file } | { --list [ name[*] ] }\n";

// The loudest volume there is, as mixers show it: what they let a slider go
// up to, and what the sound server amplifies to without complaint.
constexpr double MAX_VOLUME = 1.5;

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
    // Stopped by the user while the server was being asked: nothing failed,
    // and nothing more is said.
    if (err == STATUS_INTERRUPTED) {
        error = true;
        return;
    }
    if (list) {
        fprintf(stderr, "%" PRId32 " Live Nodes found\n", count);
        for (int32_t i = 0; i < count; ++i)
            fprintf(stderr, "%" PRId32 ": %s\n", live[i].node.node, shown_name(live[i].name).c_str());
        fprintf(stderr, "\n");
    } else if (err != STATUS_OK) {
        error = true;
        fprintf(stderr, "Error finding Nodes: %s (0x%" PRIx32 ")\n", status_text(err), uint32_t(err));
    } else if (count == 1) {
        found = true;
        node = live[0].node;
        fprintf(stderr, "using live node '%s'\n", shown_name(live[0].name).c_str());
    } else if (count > 1) {
        fprintf(stderr, "Found %" PRId32 " sound output Nodes matching '%s'\n", count, shown_name(pattern).c_str());
        error = true;
        for (int32_t i = 0; i < count; ++i)
            fprintf(stderr, "%s\n", shown_name(live[i].name).c_str());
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
                    shown_name(dormant[i].name).c_str());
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
            fprintf(stderr, "%s\n", shown_name(dormant[i].name).c_str());
    } else {
        fprintf(stderr, "using dormant node '%s', live id %" PRId32 "\n", shown_name(dormant[0].name).c_str(),
                node.node);
        found = true;
        start_dormant_node();
    }
}

// What the chosen output takes, as its backend says; the platform's whole
// range while no node has been chosen.
static AudioRange outputRange = AUDIO_RANGE;

// Whether `trk` decodes to raw audio that the loader can take. Each track is
// asked for its own format: what an earlier track answered must not become
// a demand on this one. A rate above the output's highest is asked for
// again at that highest, which the track resamples to where the FFmpeg
// module is installed, and keeps otherwise.
static bool suitable_track(MediaTrack* trk)
{
    mediaFormat = MediaFormat();
    mediaFormat.type = MEDIA_RAW_AUDIO;
    Status status = trk->NegotiateOutputFormat(&mediaFormat);
    if (status >= 0 && mediaFormat.type == MEDIA_RAW_AUDIO && mediaFormat.raw_audio.frame_rate > outputRange.max_rate) {
        mediaFormat = MediaFormat();
        mediaFormat.type = MEDIA_RAW_AUDIO;
        mediaFormat.raw_audio.frame_rate = outputRange.max_rate;
        status = trk->NegotiateOutputFormat(&mediaFormat);
    }
    if (status < 0 || mediaFormat.type != MEDIA_RAW_AUDIO)
        return false;
    // A format of no rate, no known sample format, no channels or no buffer
    // size cannot be loaded; the search goes on with the next track.
    RawAudioFormat const& raw = mediaFormat.raw_audio;
    return raw.frame_rate > 0 && sample_format_row(raw.format) >= 0 && raw.channel_count != 0
        && raw.buffer_size != 0;
}

// The first track that decodes to raw audio the output takes, with its
// format in mediaFormat. When the output takes none of them (too many
// channels, a rate that could not be resampled), the first that decodes at
// all, so that the output, when it is opened, says why it cannot play it.
static MediaTrack* choose_track()
{
    MediaTrack* first = nullptr;
    for (int32_t ix = 0; ix < mediaFile->TrackCount(); ++ix) {
        MediaTrack* trk = mediaFile->TrackByIndex(ix);
        if (!trk || !suitable_track(trk))
            continue;
        if (raw_audio_playable(mediaFormat.raw_audio, outputRange))
            return trk;
        if (!first)
            first = trk;
    }
    return first && suitable_track(first) ? first : nullptr;
}

// The file stage: opens the file, picks its first raw-audio track and starts
// the loader on it.
static bool open_file(char const* path)
{
    if (node.node > 0 && r->OutputRange(node, &outputRange) != STATUS_OK)
        outputRange = AUDIO_RANGE;
    FileRef ref;
    Status loading = STATUS_OK;
    if (FileRefFromPath(path, &ref) >= 0) {
        // A pipe or a FIFO waits for its writer only until the run is
        // stopped.
        mediaFile = new MediaFile(&ref, 6, the_app->QuittingFd());
        if (mediaFile->OpenStatus() >= 0) {
            mediaTrack = choose_track();
            if (mediaTrack && init_loading(&loading))
                return true;
            mediaTrack = nullptr;
        }
    }
    // The file is fine, but the loader's ring, semaphores or thread could not
    // be had.
    if (loading != STATUS_OK) {
        fprintf(stderr, "%s: could not start loading: %s (0x%" PRIx32 ")\n", shown_name(path).c_str(),
                status_text(loading), uint32_t(loading));
        return false;
    }
    // A run stopped by the user while the file was still being waited for
    // (a pipe nobody has written to yet) ends without a word: nothing failed.
    // A file that could not be opened for want of descriptors may well be
    // one that plays, so the line says what was wanting.
    Status const status = mediaFile ? mediaFile->OpenStatus() : STATUS_OK;
    if (status_out_of_descriptors(status))
        fprintf(stderr, "%s: could not open sound file: %s (0x%" PRIx32 ")\n", shown_name(path).c_str(),
                status_text(status), uint32_t(status));
    else if (status != STATUS_INTERRUPTED)
        fprintf(stderr, "%s: could not open sound file\n", shown_name(path).c_str());
    return false;
}

// The volume of `text` as mixers show it (1 for 100%), or -1 when it is none:
// a percentage from 0 to 150, with or without `%`, or decibels of amplitude
// with `dB` (in any case) and an optional sign, up to the same 150%. The
// scale is the sound server's, where the amplitude is the cube of the
// fraction shown. Digits, with a decimal point only between two of them.
static double parse_volume(char const* text)
{
    size_t at = 0;
    bool const sign = text[0] == '+' || text[0] == '-';
    if (sign)
        ++at;
    size_t const digits = strspn(text + at, "0123456789");
    if (digits == 0)
        return -1;
    at += digits;
    if (text[at] == '.') {
        size_t const decimals = strspn(text + at + 1, "0123456789");
        if (decimals == 0)
            return -1;
        at += 1 + decimals;
    }
    char const* const unit = text + at;
    // The number part is plain digits by now, which strtod reads the same
    // in every locale the program runs in (it never sets one).
    double const number = strtod(text, nullptr);
    double volume = -1;
    if (strcasecmp(unit, "dB") == 0)
        volume = std::cbrt(std::pow(10.0, number / 20));
    else if (!sign && (unit[0] == '\0' || strcmp(unit, "%") == 0))
        volume = number / 100;
    return volume >= 0 && volume <= MAX_VOLUME ? volume : -1;
}

static int print_help()
{
    printf("%s"
           "  sonvey nodename file      play file through the output called nodename\n"
           "  sonvey --list [name[*]]   list the outputs whose names match (all by default)\n"
           "  sonvey --volume V nodename file\n"
           "                            play at volume V: 0 to 150 (%%), or decibels as -6dB\n"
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
    // Five words that begin with --volume are a play command at that
    // volume; every other command line keeps its meaning.
    double volume = -1;
    if (argc == 5 && strcmp(argv[1], "--volume") == 0) {
        volume = parse_volume(argv[2]);
        if (volume < 0) {
            fprintf(stderr, "%s: not a volume (0 to 150%%, or decibels such as -6dB)\n",
                    shown_name(argv[2]).c_str());
            return EXIT_USAGE;
        }
        argv += 2;
        argc -= 2;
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
    if (app.IsQuitting()) {
        // Stopped while the outputs were being looked for.
        start = false;
    } else if (!r || err != STATUS_OK) {
        fprintf(stderr, "Could not find media roster: %s (%" PRIx32 ")\n", status_text(err), uint32_t(err));
        start = false;
        failed = true;
    } else {
        bool found = false, error = false;
        find_node(argv[1], list, found, error);
        if (error || list)
            start = false;
        failed = error && !app.IsQuitting();
    }

    if (start) {
        bool const loading = open_file(argv[2]);
        start = loading;
        // A run the user stopped while the file was being waited for has
        // not failed.
        failed = !loading && !(mediaFile && mediaFile->OpenStatus() == STATUS_INTERRUPTED);
    }
    if (start && node.node <= 0) {
        fprintf(stderr, "did not find node: %s\n", shown_name(argv[1]).c_str());
        start = false;
        failed = true;
    }

    if (start) {
        start_playback(argv[2], volume);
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
    if (output != STATUS_OK && output != STATUS_INTERRUPTED) {
        fprintf(stderr, "output '%s' failed: %s\n", shown_name(s->NodeName()).c_str(), status_text(output));
        failed = true;
    }
    // Whatever the run set up, so that no thread outlives main.
    stop_playback();
    // The sound ended early, as at the end of the data, but the user is
    // told that the rest of the file could not be read.
    if (start && loadError < 0) {
        fprintf(stderr, "%s: read error: %s (0x%" PRIx32 ")\n", shown_name(argv[2]).c_str(), status_text(loadError),
                uint32_t(loadError));
        failed = true;
    }

    return failed ? EXIT_FAILED : EXIT_OK; // app is destroyed here, closing its window

}
