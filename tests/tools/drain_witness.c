/* Preloaded into sonvey by the tests of a loss while the end of a sound plays
 * out: creates the file that SONVEY_DRAIN_MARK names as soon as the program
 * asks its output to play out what it holds (pa_stream_drain, which the
 * player calls only after its last write, or snd_pcm_drain), and otherwise
 * changes nothing. A test then knows that every frame has gone to the
 * output and that the run is in its drain, on any sound server. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <alsa/asoundlib.h>
#include <pulse/stream.h>

static void mark(void)
{
    const char* path = getenv("SONVEY_DRAIN_MARK");
    if (!path)
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        close(fd);
}

pa_operation* pa_stream_drain(pa_stream* stream, pa_stream_success_cb_t callback, void* userdata)
{
    static pa_operation* (*real_drain)(pa_stream*, pa_stream_success_cb_t, void*);
    if (!real_drain)
        real_drain = (pa_operation * (*)(pa_stream*, pa_stream_success_cb_t, void*)) dlsym(RTLD_NEXT, "pa_stream_drain");
    pa_operation* operation = real_drain(stream, callback, userdata);
    mark();
    return operation;
}

int snd_pcm_drain(snd_pcm_t* pcm)
{
    static int (*real_drain)(snd_pcm_t*);
    if (!real_drain) {
        real_drain = (int (*)(snd_pcm_t*))dlsym(RTLD_NEXT, "snd_pcm_drain");
        // alsa-lib comes with the program's ALSA module, which is loaded
        // with its libraries out of the global scope that RTLD_NEXT searches.
        void* alsa = real_drain ? NULL : dlopen("libasound.so.2", RTLD_LAZY | RTLD_NOLOAD);
        if (alsa)
            real_drain = (int (*)(snd_pcm_t*))dlsym(alsa, "snd_pcm_drain");
    }
    mark();
    return real_drain ? real_drain(pcm) : -ENOSYS;
}
