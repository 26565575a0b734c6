/* Preloaded into sonvey by the fault sweep (tests/e2e/fault_sweep.py): it
 * stands in front of every library and kernel call of the platform layer
 * whose failure the program handles, counts the calls by kind, and makes
 * one of them fail the way the real library fails.
 *
 *   SONVEY_FAULT=kind:N:once|always[:error][,kind:N:...]
 *       the Nth call of `kind` fails (once), or it and every later one
 *       (always); `error` replaces the kind's usual error (a positive
 *       errno for the kernel, ALSA and FFmpeg kinds, a PA_ERR_* code for
 *       libpulse). Up to four faults, separated by commas, are made in the
 *       same run: the ones before the last bring the program to a call it
 *       makes only after a failure (snd_pcm_recover after an underrun).
 *   SONVEY_FAULT_COUNTS=path
 *       a file shared with the process, always up to date even when it
 *       ends by _exit or a crash: one record of 64 bytes of name and an
 *       8-byte count for every kind, then one "injected:I" record for each
 *       fault, whose count is the CLOCK_MONOTONIC time in ns of its first
 *       failure (0 while it has made none), then the stacks of the last
 *       fault's first four failures, innermost first: a record for each
 *       frame whose name is "@", the failure's number from 0, a space and
 *       the base name of the object the frame is in (none for the
 *       executable), and whose count is the frame's return address as an
 *       offset in that object.
 *   SONVEY_FAULT_TRACE=1
 *       each failure made is told on standard error, with where it was
 *       called from (for addr2line); for a developer, not for the sweep.
 *
 * Only calls from the program itself (the executable and its two modules)
 * are counted or failed: a library's own calls through these symbols, as
 * libpulse's poll() inside its main loop, pass straight through. Thread
 * creation is the one exception: std::thread creates its threads in
 * libstdc++ on the program's behalf, so calls from there count too.
 *
 * Under AddressSanitizer the shim comes first in the preload list (with
 * ASAN_OPTIONS=verify_asan_link_order=0), so that the program's calls reach
 * it before the sanitizer's interceptors, which it then calls as the real
 * functions. The real library functions are looked up in the libraries by
 * name, since a module's libraries (FFmpeg, alsa-lib) are loaded local to
 * it, where RTLD_NEXT does not look. */
#define _GNU_SOURCE
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <sndfile.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

/* Every kind, its library and its usual error. */
#define KINDS(X) \
    X(open, L_LIBC, EACCES) \
    X(fcntl, L_LIBC, EMFILE) \
    X(dup2, L_LIBC, EMFILE) \
    X(read, L_LIBC, EIO) \
    X(pread, L_LIBC, EIO) \
    X(lseek, L_LIBC, EOVERFLOW) \
    X(stat, L_LIBC, EACCES) \
    X(fstat, L_LIBC, EIO) \
    X(poll, L_LIBC, ENOMEM) \
    X(ppoll, L_LIBC, ENOMEM) \
    X(eventfd, L_LIBC, EMFILE) \
    X(socket, L_LIBC, EMFILE) \
    X(connect, L_LIBC, ECONNREFUSED) \
    X(pthread_create, L_LIBC, EAGAIN) \
    X(dlopen, L_LIBC, ENOENT) \
    X(pa_mainloop_new, L_PULSE, PA_ERR_INTERNAL) \
    X(pa_context_new, L_PULSE, PA_ERR_INTERNAL) \
    X(pa_context_connect, L_PULSE, PA_ERR_CONNECTIONREFUSED) \
    X(pa_context_get_sink_info_list, L_PULSE, PA_ERR_BADSTATE) \
    X(pa_context_get_sink_input_info, L_PULSE, PA_ERR_BADSTATE) \
    X(pa_stream_new_with_proplist, L_PULSE, PA_ERR_BADSTATE) \
    X(pa_stream_connect_playback, L_PULSE, PA_ERR_BADSTATE) \
    X(pa_stream_writable_size, L_PULSE, PA_ERR_BADSTATE) \
    X(pa_stream_begin_write, L_PULSE, PA_ERR_BADSTATE) \
    X(pa_stream_write, L_PULSE, PA_ERR_BADSTATE) \
    X(pa_stream_drain, L_PULSE, PA_ERR_BADSTATE) \
    X(pa_stream_trigger, L_PULSE, PA_ERR_BADSTATE) \
    X(pa_stream_cork, L_PULSE, PA_ERR_BADSTATE) \
    X(pa_stream_flush, L_PULSE, PA_ERR_BADSTATE) \
    X(pa_stream_update_timing_info, L_PULSE, PA_ERR_BADSTATE) \
    X(pa_stream_get_timing_info, L_PULSE, PA_ERR_NODATA) \
    X(snd_config_update, L_ALSA, EINVAL) \
    X(snd_config_update_ref, L_ALSA, EINVAL) \
    X(snd_device_name_hint, L_ALSA, ENOENT) \
    X(snd_pcm_open, L_ALSA, EBUSY) \
    X(snd_pcm_open_lconf, L_ALSA, EBUSY) \
    X(snd_pcm_hw_params_malloc, L_ALSA, ENOMEM) \
    X(snd_pcm_hw_params_any, L_ALSA, EINVAL) \
    X(snd_pcm_hw_params_set_access, L_ALSA, EINVAL) \
    X(snd_pcm_hw_params_set_format, L_ALSA, EINVAL) \
    X(snd_pcm_hw_params_set_channels, L_ALSA, EINVAL) \
    X(snd_pcm_hw_params_set_rate, L_ALSA, EINVAL) \
    X(snd_pcm_hw_params_set_rate_resample, L_ALSA, EINVAL) \
    X(snd_pcm_hw_params_set_buffer_time_near, L_ALSA, EINVAL) \
    X(snd_pcm_hw_params_set_periods_near, L_ALSA, EINVAL) \
    X(snd_pcm_hw_params, L_ALSA, EINVAL) \
    X(snd_pcm_get_params, L_ALSA, EINVAL) \
    X(snd_pcm_sw_params_malloc, L_ALSA, ENOMEM) \
    X(snd_pcm_sw_params_current, L_ALSA, EINVAL) \
    X(snd_pcm_sw_params_set_start_threshold, L_ALSA, EINVAL) \
    X(snd_pcm_sw_params_set_avail_min, L_ALSA, EINVAL) \
    X(snd_pcm_sw_params, L_ALSA, EINVAL) \
    X(snd_pcm_query_chmaps, L_ALSA, ENOMEM) \
    X(snd_pcm_get_chmap, L_ALSA, ENOMEM) \
    X(snd_pcm_set_chmap, L_ALSA, ENXIO) \
    X(snd_pcm_prepare, L_ALSA, EIO) \
    X(snd_pcm_writei, L_ALSA, EIO) \
    X(snd_pcm_recover, L_ALSA, EIO) \
    X(snd_pcm_delay, L_ALSA, EIO) \
    X(snd_pcm_drain, L_ALSA, EIO) \
    X(snd_pcm_poll_descriptors, L_ALSA, EIO) \
    X(snd_pcm_poll_descriptors_revents, L_ALSA, EIO) \
    X(sf_open, L_SNDFILE, SF_ERR_SYSTEM) \
    X(sf_open_virtual, L_SNDFILE, SF_ERR_SYSTEM) \
    X(sf_readf_short, L_SNDFILE, SF_ERR_SYSTEM) \
    X(sf_readf_int, L_SNDFILE, SF_ERR_SYSTEM) \
    X(sf_readf_float, L_SNDFILE, SF_ERR_SYSTEM) \
    X(avformat_alloc_context, L_AVFORMAT, ENOMEM) \
    X(avio_alloc_context, L_AVFORMAT, ENOMEM) \
    X(avformat_open_input, L_AVFORMAT, EIO) \
    X(avformat_find_stream_info, L_AVFORMAT, EIO) \
    X(av_read_frame, L_AVFORMAT, EIO) \
    X(avcodec_find_decoder, L_AVCODEC, ENOENT) \
    X(avcodec_alloc_context3, L_AVCODEC, ENOMEM) \
    X(avcodec_parameters_to_context, L_AVCODEC, ENOMEM) \
    X(avcodec_open2, L_AVCODEC, EINVAL) \
    X(avcodec_send_packet, L_AVCODEC, ENOMEM) \
    X(avcodec_receive_frame, L_AVCODEC, EINVAL) \
    X(av_packet_alloc, L_AVCODEC, ENOMEM) \
    X(av_frame_alloc, L_AVUTIL, ENOMEM) \
    X(swr_alloc_set_opts2, L_SWRESAMPLE, ENOMEM) \
    X(swr_init, L_SWRESAMPLE, EINVAL) \
    X(swr_convert, L_SWRESAMPLE, EINVAL) \
    X(xcb_connect_to_fd, L_XCB, XCB_CONN_ERROR) \
    X(xcb_intern_atom_reply, L_XCB, 11 /* BadAlloc */) \
    X(xcb_request_check, L_XCB, 11 /* BadAlloc */) \
    X(xcb_poll_for_event, L_XCB, XCB_CONN_ERROR) \
    X(xcb_flush, L_XCB, XCB_CONN_ERROR)

enum Kind {
#define X(name, lib, error) K_##name,
    KINDS(X)
#undef X
    KIND_COUNT
};

static char const* const s_kind_names[] = {
#define X(name, lib, error) #name,
    KINDS(X)
#undef X
};

static int const s_default_errors[] = {
#define X(name, lib, error) error,
    KINDS(X)
#undef X
};

enum Library { L_LIBC, L_PULSE, L_ALSA, L_SNDFILE, L_AVFORMAT, L_AVCODEC, L_AVUTIL, L_SWRESAMPLE, L_XCB };

/* FFmpeg's sonames follow its major versions, as the headers the shim is
 * built against give them, so that it finds the libraries the FFmpeg module
 * was built against too. */
#define SONAME_STRING(name, major) #name ".so." #major
#define SONAME(name, major) SONAME_STRING(name, major)

static char const* const s_sonames[] = {
    NULL, "libpulse.so.0", "libasound.so.2", "libsndfile.so.1",
    SONAME(libavformat, LIBAVFORMAT_VERSION_MAJOR), SONAME(libavcodec, LIBAVCODEC_VERSION_MAJOR),
    SONAME(libavutil, LIBAVUTIL_VERSION_MAJOR), SONAME(libswresample, LIBSWRESAMPLE_VERSION_MAJOR), "libxcb.so.1",
};

/* The real function: the next definition after this one for the C
 * library (the sanitizer's interceptor, where there is one), the library's
 * own otherwise. It is already loaded, since the program calls it. */
static void* real_function(enum Library library, char const* name)
{
    if (library == L_LIBC)
        return dlsym(RTLD_NEXT, name);
    static void* (*real_dlopen)(char const*, int);
    if (!real_dlopen)
        real_dlopen = (void* (*)(char const*, int))dlsym(RTLD_NEXT, "dlopen");
    void* handle = real_dlopen(s_sonames[library], RTLD_LAZY | RTLD_NOLOAD);
    void* function = handle ? dlsym(handle, name) : NULL;
    if (handle)
        dlclose(handle);
    if (!function) {
        static char const message[] = "fault_shim: a real function was not found\n";
        ssize_t ignored = write(2, message, sizeof message - 1);
        (void)ignored;
        abort();
    }
    return function;
}

#define REAL(library, name) \
    static __typeof__(&name) real_fn; \
    if (!real_fn) \
        real_fn = (__typeof__(&name))real_function(library, #name)

struct Record {
    char name[64];
    uint64_t count;
};

enum { MAX_FAULTS = 4, MAX_STACKS = 4, MAX_FRAMES = 24 };

/* The faults asked for, read once. */
struct Fault {
    int kind;
    uint64_t nth;
    int always;
    int error;
};
static struct Fault s_faults[MAX_FAULTS];
static int s_fault_count;

enum { INJECTED = KIND_COUNT, FRAMES = INJECTED + MAX_FAULTS, RECORDS = FRAMES + MAX_STACKS * MAX_FRAMES };

static uint64_t s_local_counts[RECORDS];
static struct Record* s_records; /* the shared file, or NULL */
static pthread_once_t s_once = PTHREAD_ONCE_INIT;

static void read_faults(char const* text)
{
    while (text && *text && s_fault_count < MAX_FAULTS) {
        char kind[64];
        char mode[16] = "once";
        unsigned long long nth = 0;
        int error = 0;
        int const fields = sscanf(text, "%63[^:,]:%llu:%15[^:,]:%d", kind, &nth, mode, &error);
        struct Fault* fault = &s_faults[s_fault_count];
        fault->kind = -1;
        for (int k = 0; fields >= 2 && k < KIND_COUNT; ++k) {
            if (strcmp(kind, s_kind_names[k]) == 0) {
                fault->kind = k;
                fault->nth = nth;
                fault->always = strcmp(mode, "always") == 0;
                fault->error = fields >= 4 ? error : s_default_errors[k];
            }
        }
        if (fault->kind < 0) {
            static char const message[] = "fault_shim: SONVEY_FAULT names no kind\n";
            ssize_t ignored = write(2, message, sizeof message - 1);
            (void)ignored;
            abort();
        }
        ++s_fault_count;
        text = strchr(text, ',');
        if (text)
            ++text;
    }
}

static void set_up(void)
{
    read_faults(getenv("SONVEY_FAULT"));
    /* backtrace loads the unwinder on its first call; better here than
     * inside a failing call. */
    void* frame;
    backtrace(&frame, 1);
    char const* counts = getenv("SONVEY_FAULT_COUNTS");
    if (counts && *counts) {
        size_t const size = sizeof(struct Record) * RECORDS;
        int fd = (int)syscall(SYS_openat, AT_FDCWD, counts, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0 && ftruncate(fd, (off_t)size) == 0) {
            void* map = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (map != MAP_FAILED) {
                s_records = map;
                for (int k = 0; k < KIND_COUNT; ++k)
                    snprintf(s_records[k].name, sizeof s_records[k].name, "%s", s_kind_names[k]);
                for (int i = 0; i < MAX_FAULTS; ++i)
                    snprintf(s_records[INJECTED + i].name, sizeof s_records[INJECTED + i].name, "injected:%d", i);
            }
        }
        if (fd >= 0)
            close(fd);
    }
}

/* Whether the code at `address` is the program's: the executable (whose
 * link map has the empty name) or one of its modules. */
static int is_program(void* address, int kind)
{
    Dl_info info;
    struct link_map* map = NULL;
    if (!dladdr1(address, &info, (void**)&map, RTLD_DL_LINKMAP) || !map || !map->l_name)
        return 0;
    char const* name = map->l_name;
    if (name[0] == '\0')
        return 1;
    char const* base = strrchr(name, '/');
    base = base ? base + 1 : name;
    if (strcmp(base, "sonvey-ffmpeg.so") == 0 || strcmp(base, "sonvey-alsa.so") == 0)
        return 1;
    return kind == K_pthread_create && strncmp(base, "libstdc++.so", 12) == 0;
}

/* With SONVEY_FAULT_TRACE set, says on standard error where each failure
 * was made, as an offset in its object for addr2line. */
static void trace(int kind, uint64_t n, void* caller)
{
    Dl_info info;
    struct link_map* map = NULL;
    char line[512];
    if (!dladdr1(caller, &info, (void**)&map, RTLD_DL_LINKMAP) || !map)
        return;
    int const length = snprintf(line, sizeof line, "fault_shim: %s call %llu failed, from %s+0x%lx\n",
                                s_kind_names[kind], (unsigned long long)n, map->l_name[0] ? map->l_name : "sonvey",
                                (unsigned long)((char*)caller - (char*)info.dli_fbase));
    if (length > 0) {
        ssize_t ignored = write(2, line, (size_t)length);
        (void)ignored;
    }
}

/* Writes the stack of the calling thread to the shared file as failure
 * `which` of the last fault, as offsets in the objects its frames are in. */
static void record_stack(int which)
{
    void* frames[MAX_FRAMES + 2];
    int const depth = backtrace(frames, MAX_FRAMES + 2);
    /* Past the shim's own two frames (this one and fault_for). */
    for (int i = 2; i < depth && i - 2 < MAX_FRAMES; ++i) {
        Dl_info info;
        struct link_map* map = NULL;
        struct Record* record = &s_records[FRAMES + which * MAX_FRAMES + i - 2];
        if (!dladdr1(frames[i], &info, (void**)&map, RTLD_DL_LINKMAP) || !map || !map->l_name)
            continue;
        char const* base = strrchr(map->l_name, '/');
        base = base ? base + 1 : map->l_name;
        snprintf(record->name, sizeof record->name, "@%d %s", which, base);
        record->count = (uint64_t)((char*)frames[i] - (char*)map->l_addr);
    }
}

/* Counts a call of `kind` made from `caller` and returns the error it is to
 * fail with, or 0 when it is to go through. */
static int fault_for(int kind, void* caller)
{
    pthread_once(&s_once, set_up);
    if (!is_program(caller, kind))
        return 0;
    uint64_t* counter = s_records ? &s_records[kind].count : &s_local_counts[kind];
    uint64_t const n = __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED);
    for (int i = 0; i < s_fault_count; ++i) {
        struct Fault const* fault = &s_faults[i];
        if (kind != fault->kind || n < fault->nth || (n > fault->nth && !fault->always))
            continue;
        if (s_records && n == fault->nth) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            uint64_t const ns = (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
            __atomic_store_n(&s_records[INJECTED + i].count, ns, __ATOMIC_RELAXED);
        }
        if (s_records && i == s_fault_count - 1 && n - fault->nth < MAX_STACKS)
            record_stack((int)(n - fault->nth));
        if (getenv("SONVEY_FAULT_TRACE"))
            trace(kind, n, caller);
        return fault->error;
    }
    return 0;
}

#define FAULT(name) int const fault = fault_for(K_##name, __builtin_return_address(0))

/* ---- the kernel ---- */

int open(char const* path, int flags, ...)
{
    REAL(L_LIBC, open);
    mode_t mode = 0;
    if (flags & (O_CREAT | __O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    FAULT(open);
    if (fault) {
        errno = fault;
        return -1;
    }
    return real_fn(path, flags, mode);
}

#define ERRNO_CALL(library, name, result_type, params, args) \
    result_type name params \
    { \
        REAL(library, name); \
        FAULT(name); \
        if (fault) { \
            errno = fault; \
            return -1; \
        } \
        return real_fn args; \
    }

/* fcntl's third argument is an int or a pointer; both pass as a long. */
int fcntl(int fd, int command, ...)
{
    REAL(L_LIBC, fcntl);
    va_list args;
    va_start(args, command);
    long const argument = va_arg(args, long);
    va_end(args);
    FAULT(fcntl);
    if (fault) {
        errno = fault;
        return -1;
    }
    return real_fn(fd, command, argument);
}

ERRNO_CALL(L_LIBC, dup2, int, (int from, int to), (from, to))
ERRNO_CALL(L_LIBC, read, ssize_t, (int fd, void* buffer, size_t count), (fd, buffer, count))
ERRNO_CALL(L_LIBC, pread, ssize_t, (int fd, void* buffer, size_t count, off_t offset), (fd, buffer, count, offset))
ERRNO_CALL(L_LIBC, lseek, off_t, (int fd, off_t offset, int whence), (fd, offset, whence))
ERRNO_CALL(L_LIBC, stat, int, (char const* path, struct stat* buffer), (path, buffer))
ERRNO_CALL(L_LIBC, fstat, int, (int fd, struct stat* buffer), (fd, buffer))
ERRNO_CALL(L_LIBC, poll, int, (struct pollfd* fds, nfds_t count, int timeout), (fds, count, timeout))
ERRNO_CALL(L_LIBC, ppoll, int, (struct pollfd* fds, nfds_t count, struct timespec const* timeout,
                              sigset_t const* mask), (fds, count, timeout, mask))
ERRNO_CALL(L_LIBC, eventfd, int, (unsigned int value, int flags), (value, flags))
ERRNO_CALL(L_LIBC, socket, int, (int domain, int type, int protocol), (domain, type, protocol))
ERRNO_CALL(L_LIBC, connect, int, (int fd, struct sockaddr const* address, socklen_t length), (fd, address, length))

int pthread_create(pthread_t* thread, pthread_attr_t const* attributes, void* (*start)(void*), void* argument)
{
    REAL(L_LIBC, pthread_create);
    FAULT(pthread_create);
    if (fault)
        return fault;
    return real_fn(thread, attributes, start, argument);
}

/* A module that cannot be loaded: dlopen of a path that cannot be one, so
 * that dlerror has the text of a real failure. */
void* dlopen(char const* path, int flags)
{
    REAL(L_LIBC, dlopen);
    FAULT(dlopen);
    return real_fn(fault ? "/dev/null/fault_shim" : path, flags);
}

/* ---- libpulse ----
 * A failing call sets the context's error, which pa_context_errno then
 * gives, until a later call of the program goes through. */

static int s_pulse_error;

int pa_context_errno(pa_context const* context)
{
    REAL(L_PULSE, pa_context_errno);
    int const injected = __atomic_load_n(&s_pulse_error, __ATOMIC_RELAXED);
    return injected ? injected : real_fn(context);
}

#define PULSE_FAIL(fault, value) \
    do { \
        if (fault) { \
            __atomic_store_n(&s_pulse_error, fault, __ATOMIC_RELAXED); \
            return value; \
        } \
        __atomic_store_n(&s_pulse_error, 0, __ATOMIC_RELAXED); \
    } while (0)

#define PULSE_CALL(name, result_type, failed, params, args) \
    result_type name params \
    { \
        REAL(L_PULSE, name); \
        FAULT(name); \
        PULSE_FAIL(fault, failed); \
        return real_fn args; \
    }

PULSE_CALL(pa_mainloop_new, pa_mainloop*, NULL, (void), ())
PULSE_CALL(pa_context_new, pa_context*, NULL, (pa_mainloop_api* api, char const* name), (api, name))
PULSE_CALL(pa_context_connect, int, -fault,
           (pa_context* c, char const* server, pa_context_flags_t flags, pa_spawn_api const* api),
           (c, server, flags, api))
PULSE_CALL(pa_context_get_sink_info_list, pa_operation*, NULL,
           (pa_context* c, pa_sink_info_cb_t cb, void* userdata), (c, cb, userdata))
PULSE_CALL(pa_context_get_sink_input_info, pa_operation*, NULL,
           (pa_context* c, uint32_t idx, pa_sink_input_info_cb_t cb, void* userdata), (c, idx, cb, userdata))
PULSE_CALL(pa_stream_new_with_proplist, pa_stream*, NULL,
           (pa_context* c, char const* name, pa_sample_spec const* ss, pa_channel_map const* map,
            pa_proplist* p),
           (c, name, ss, map, p))
PULSE_CALL(pa_stream_connect_playback, int, -fault,
           (pa_stream* s, char const* dev, pa_buffer_attr const* attr, pa_stream_flags_t flags,
            pa_cvolume const* volume, pa_stream* sync),
           (s, dev, attr, flags, volume, sync))
PULSE_CALL(pa_stream_writable_size, size_t, (size_t)-1, (pa_stream const* s), (s))
PULSE_CALL(pa_stream_begin_write, int, -fault, (pa_stream* s, void** data, size_t* nbytes), (s, data, nbytes))
PULSE_CALL(pa_stream_write, int, -fault,
           (pa_stream* s, void const* data, size_t nbytes, pa_free_cb_t free_cb, int64_t offset,
            pa_seek_mode_t seek),
           (s, data, nbytes, free_cb, offset, seek))
PULSE_CALL(pa_stream_drain, pa_operation*, NULL, (pa_stream* s, pa_stream_success_cb_t cb, void* userdata),
           (s, cb, userdata))
PULSE_CALL(pa_stream_trigger, pa_operation*, NULL, (pa_stream* s, pa_stream_success_cb_t cb, void* userdata),
           (s, cb, userdata))
PULSE_CALL(pa_stream_cork, pa_operation*, NULL,
           (pa_stream* s, int b, pa_stream_success_cb_t cb, void* userdata), (s, b, cb, userdata))
PULSE_CALL(pa_stream_flush, pa_operation*, NULL, (pa_stream* s, pa_stream_success_cb_t cb, void* userdata),
           (s, cb, userdata))
PULSE_CALL(pa_stream_update_timing_info, pa_operation*, NULL,
           (pa_stream* s, pa_stream_success_cb_t cb, void* userdata), (s, cb, userdata))
PULSE_CALL(pa_stream_get_timing_info, pa_timing_info const*, NULL, (pa_stream* s), (s))

/* ---- alsa-lib: a negative errno ---- */

#define ALSA_CALL(name, result_type, params, args) \
    result_type name params \
    { \
        REAL(L_ALSA, name); \
        FAULT(name); \
        if (fault) \
            return -fault; \
        return real_fn args; \
    }

ALSA_CALL(snd_config_update, int, (void), ())
ALSA_CALL(snd_config_update_ref, int, (snd_config_t** top), (top))
ALSA_CALL(snd_device_name_hint, int, (int card, char const* iface, void*** hints), (card, iface, hints))
ALSA_CALL(snd_pcm_open, int, (snd_pcm_t** pcm, char const* name, snd_pcm_stream_t stream, int mode),
          (pcm, name, stream, mode))
ALSA_CALL(snd_pcm_open_lconf, int,
          (snd_pcm_t** pcm, char const* name, snd_pcm_stream_t stream, int mode, snd_config_t* config),
          (pcm, name, stream, mode, config))
ALSA_CALL(snd_pcm_hw_params_malloc, int, (snd_pcm_hw_params_t** params), (params))
ALSA_CALL(snd_pcm_hw_params_any, int, (snd_pcm_t* pcm, snd_pcm_hw_params_t* params), (pcm, params))
ALSA_CALL(snd_pcm_hw_params_set_access, int, (snd_pcm_t* pcm, snd_pcm_hw_params_t* params, snd_pcm_access_t a),
          (pcm, params, a))
ALSA_CALL(snd_pcm_hw_params_set_format, int, (snd_pcm_t* pcm, snd_pcm_hw_params_t* params, snd_pcm_format_t f),
          (pcm, params, f))
ALSA_CALL(snd_pcm_hw_params_set_channels, int, (snd_pcm_t* pcm, snd_pcm_hw_params_t* params, unsigned int n),
          (pcm, params, n))
ALSA_CALL(snd_pcm_hw_params_set_rate, int,
          (snd_pcm_t* pcm, snd_pcm_hw_params_t* params, unsigned int rate, int dir), (pcm, params, rate, dir))
ALSA_CALL(snd_pcm_hw_params_set_rate_resample, int, (snd_pcm_t* pcm, snd_pcm_hw_params_t* params, unsigned int v),
          (pcm, params, v))
ALSA_CALL(snd_pcm_hw_params_set_buffer_time_near, int,
          (snd_pcm_t* pcm, snd_pcm_hw_params_t* params, unsigned int* time, int* dir), (pcm, params, time, dir))
ALSA_CALL(snd_pcm_hw_params_set_periods_near, int,
          (snd_pcm_t* pcm, snd_pcm_hw_params_t* params, unsigned int* periods, int* dir),
          (pcm, params, periods, dir))
ALSA_CALL(snd_pcm_hw_params, int, (snd_pcm_t* pcm, snd_pcm_hw_params_t* params), (pcm, params))
ALSA_CALL(snd_pcm_get_params, int, (snd_pcm_t* pcm, snd_pcm_uframes_t* buffer, snd_pcm_uframes_t* period),
          (pcm, buffer, period))
ALSA_CALL(snd_pcm_sw_params_malloc, int, (snd_pcm_sw_params_t** params), (params))
ALSA_CALL(snd_pcm_sw_params_current, int, (snd_pcm_t* pcm, snd_pcm_sw_params_t* params), (pcm, params))
ALSA_CALL(snd_pcm_sw_params_set_start_threshold, int,
          (snd_pcm_t* pcm, snd_pcm_sw_params_t* params, snd_pcm_uframes_t v), (pcm, params, v))
ALSA_CALL(snd_pcm_sw_params_set_avail_min, int, (snd_pcm_t* pcm, snd_pcm_sw_params_t* params, snd_pcm_uframes_t v),
          (pcm, params, v))
ALSA_CALL(snd_pcm_sw_params, int, (snd_pcm_t* pcm, snd_pcm_sw_params_t* params), (pcm, params))
ALSA_CALL(snd_pcm_set_chmap, int, (snd_pcm_t* pcm, snd_pcm_chmap_t const* map), (pcm, map))
ALSA_CALL(snd_pcm_prepare, int, (snd_pcm_t* pcm), (pcm))
ALSA_CALL(snd_pcm_recover, int, (snd_pcm_t* pcm, int err, int silent), (pcm, err, silent))
ALSA_CALL(snd_pcm_delay, int, (snd_pcm_t* pcm, snd_pcm_sframes_t* delay), (pcm, delay))
ALSA_CALL(snd_pcm_drain, int, (snd_pcm_t* pcm), (pcm))
ALSA_CALL(snd_pcm_poll_descriptors, int, (snd_pcm_t* pcm, struct pollfd* fds, unsigned int space), (pcm, fds, space))
ALSA_CALL(snd_pcm_poll_descriptors_revents, int,
          (snd_pcm_t* pcm, struct pollfd* fds, unsigned int n, unsigned short* revents), (pcm, fds, n, revents))

/* An underrun or a suspend comes only once the device has played what it
 * held (a device that runs dry, or a machine suspended when the sound
 * ended), so that the recovery's prepare, which drops what is queued,
 * drops nothing: the failed write waits for that first, for up to 2 s. */
snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, void const* buffer, snd_pcm_uframes_t size)
{
    REAL(L_ALSA, snd_pcm_writei);
    FAULT(snd_pcm_writei);
    if (!fault)
        return real_fn(pcm, buffer, size);
    if (fault == EPIPE || fault == ESTRPIPE) {
        int (*delay_of)(snd_pcm_t*, snd_pcm_sframes_t*) =
            (int (*)(snd_pcm_t*, snd_pcm_sframes_t*))real_function(L_ALSA, "snd_pcm_delay");
        /* Until nothing is queued, or what is queued no longer goes down
         * (a plugin that counts its server's latency too). */
        snd_pcm_sframes_t delay = 0, last = -1;
        int still = 0;
        for (int waited = 0; waited < 400 && still < 40 && delay_of(pcm, &delay) == 0 && delay > 0; ++waited) {
            struct timespec const slice = { 0, 5000000 };
            nanosleep(&slice, NULL);
            still = delay == last ? still + 1 : 0;
            last = delay;
        }
    }
    return -fault;
}

/* A PCM's channel maps: NULL when they cannot be had. */
snd_pcm_chmap_query_t** snd_pcm_query_chmaps(snd_pcm_t* pcm)
{
    REAL(L_ALSA, snd_pcm_query_chmaps);
    FAULT(snd_pcm_query_chmaps);
    return fault ? NULL : real_fn(pcm);
}

snd_pcm_chmap_t* snd_pcm_get_chmap(snd_pcm_t* pcm)
{
    REAL(L_ALSA, snd_pcm_get_chmap);
    FAULT(snd_pcm_get_chmap);
    return fault ? NULL : real_fn(pcm);
}

/* ---- libsndfile ----
 * A failed open is NULL; a failed read returns no frames, and sf_error of
 * that handle then says why. */

static SNDFILE* s_failed_file;
static int s_sndfile_error;

int sf_error(SNDFILE* file)
{
    REAL(L_SNDFILE, sf_error);
    if (file && file == __atomic_load_n(&s_failed_file, __ATOMIC_RELAXED))
        return s_sndfile_error;
    return real_fn(file);
}

SNDFILE* sf_open(char const* path, int mode, SF_INFO* info)
{
    REAL(L_SNDFILE, sf_open);
    FAULT(sf_open);
    return fault ? NULL : real_fn(path, mode, info);
}

SNDFILE* sf_open_virtual(SF_VIRTUAL_IO* io, int mode, SF_INFO* info, void* user_data)
{
    REAL(L_SNDFILE, sf_open_virtual);
    FAULT(sf_open_virtual);
    return fault ? NULL : real_fn(io, mode, info, user_data);
}

#define SNDFILE_READ(name, sample) \
    sf_count_t name(SNDFILE* file, sample* buffer, sf_count_t frames) \
    { \
        REAL(L_SNDFILE, name); \
        FAULT(name); \
        if (fault) { \
            s_sndfile_error = fault; \
            __atomic_store_n(&s_failed_file, file, __ATOMIC_RELAXED); \
            return 0; \
        } \
        return real_fn(file, buffer, frames); \
    }

SNDFILE_READ(sf_readf_short, short)
SNDFILE_READ(sf_readf_int, int)
SNDFILE_READ(sf_readf_float, float)

int sf_close(SNDFILE* file)
{
    REAL(L_SNDFILE, sf_close);
    SNDFILE* expected = file;
    __atomic_compare_exchange_n(&s_failed_file, &expected, NULL, 0, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    return real_fn(file);
}

/* ---- FFmpeg: AVERROR codes, or NULL ---- */

#define AV_NULL_CALL(library, name, result_type, params, args) \
    result_type name params \
    { \
        REAL(library, name); \
        FAULT(name); \
        return fault ? NULL : real_fn args; \
    }

#define AV_CALL(library, name, params, args) \
    int name params \
    { \
        REAL(library, name); \
        FAULT(name); \
        return fault ? AVERROR(fault) : real_fn args; \
    }

AV_NULL_CALL(L_AVFORMAT, avformat_alloc_context, AVFormatContext*, (void), ())
AV_NULL_CALL(L_AVFORMAT, avio_alloc_context, AVIOContext*,
             (unsigned char* buffer, int size, int write_flag, void* opaque,
              int (*read_packet)(void*, uint8_t*, int), int (*write_packet)(void*, uint8_t*, int),
              int64_t (*seek)(void*, int64_t, int)),
             (buffer, size, write_flag, opaque, read_packet, write_packet, seek))
AV_CALL(L_AVFORMAT, avformat_find_stream_info, (AVFormatContext* context, AVDictionary** options), (context, options))
AV_CALL(L_AVFORMAT, av_read_frame, (AVFormatContext* context, AVPacket* packet), (context, packet))
AV_NULL_CALL(L_AVCODEC, avcodec_find_decoder, AVCodec const*, (enum AVCodecID id), (id))
AV_NULL_CALL(L_AVCODEC, avcodec_alloc_context3, AVCodecContext*, (AVCodec const* codec), (codec))
AV_CALL(L_AVCODEC, avcodec_parameters_to_context, (AVCodecContext* context, AVCodecParameters const* parameters),
        (context, parameters))
AV_CALL(L_AVCODEC, avcodec_open2, (AVCodecContext* context, AVCodec const* codec, AVDictionary** options),
        (context, codec, options))
AV_CALL(L_AVCODEC, avcodec_send_packet, (AVCodecContext* context, AVPacket const* packet), (context, packet))
AV_CALL(L_AVCODEC, avcodec_receive_frame, (AVCodecContext* context, AVFrame* frame), (context, frame))
AV_NULL_CALL(L_AVCODEC, av_packet_alloc, AVPacket*, (void), ())
AV_NULL_CALL(L_AVUTIL, av_frame_alloc, AVFrame*, (void), ())
AV_CALL(L_SWRESAMPLE, swr_alloc_set_opts2,
        (struct SwrContext** context, AVChannelLayout* out_layout, enum AVSampleFormat out_format,
         int out_rate, AVChannelLayout* in_layout, enum AVSampleFormat in_format, int in_rate,
         int log_offset, void* log_context),
        (context, out_layout, out_format, out_rate, in_layout, in_format, in_rate, log_offset, log_context))
AV_CALL(L_SWRESAMPLE, swr_init, (struct SwrContext* context), (context))
AV_CALL(L_SWRESAMPLE, swr_convert,
        (struct SwrContext* context, uint8_t** out, int out_count, uint8_t const** in, int in_count),
        (context, out, out_count, in, in_count))

/* As FFmpeg's own: a failed open frees the context it was given. */
int avformat_open_input(AVFormatContext** context, char const* url, AVInputFormat const* format,
                        AVDictionary** options)
{
    REAL(L_AVFORMAT, avformat_open_input);
    FAULT(avformat_open_input);
    if (fault) {
        if (context && *context) {
            void (*free_context)(AVFormatContext*) =
                (void (*)(AVFormatContext*))real_function(L_AVFORMAT, "avformat_free_context");
            free_context(*context);
            *context = NULL;
        }
        return AVERROR(fault);
    }
    return real_fn(context, url, format, options);
}

/* ---- xcb ----
 * A connection whose call failed is broken from then on, as in xcb, and
 * xcb_connection_has_error says so. */

static xcb_connection_t* s_broken_connection;

int xcb_connection_has_error(xcb_connection_t* connection)
{
    REAL(L_XCB, xcb_connection_has_error);
    if (connection && connection == __atomic_load_n(&s_broken_connection, __ATOMIC_RELAXED))
        return XCB_CONN_ERROR;
    return real_fn(connection);
}

static void break_connection(xcb_connection_t* connection)
{
    __atomic_store_n(&s_broken_connection, connection, __ATOMIC_RELAXED);
}

/* xcb closes the descriptor it was given when the connection fails, and
 * gives an error connection, as it does for any descriptor it cannot use. */
xcb_connection_t* xcb_connect_to_fd(int fd, xcb_auth_info_t* auth)
{
    REAL(L_XCB, xcb_connect_to_fd);
    FAULT(xcb_connect_to_fd);
    if (fault) {
        close(fd);
        return real_fn(-1, auth);
    }
    return real_fn(fd, auth);
}

static xcb_generic_error_t* x_error(int code)
{
    xcb_generic_error_t* error = calloc(1, sizeof *error);
    if (error)
        error->error_code = (uint8_t)code;
    return error;
}

xcb_intern_atom_reply_t* xcb_intern_atom_reply(xcb_connection_t* connection, xcb_intern_atom_cookie_t cookie,
                                               xcb_generic_error_t** error)
{
    REAL(L_XCB, xcb_intern_atom_reply);
    FAULT(xcb_intern_atom_reply);
    xcb_intern_atom_reply_t* reply = real_fn(connection, cookie, error);
    if (!fault)
        return reply;
    free(reply);
    if (error)
        *error = x_error(fault);
    return NULL;
}

xcb_generic_error_t* xcb_request_check(xcb_connection_t* connection, xcb_void_cookie_t cookie)
{
    REAL(L_XCB, xcb_request_check);
    FAULT(xcb_request_check);
    xcb_generic_error_t* error = real_fn(connection, cookie);
    if (!fault || error)
        return error;
    return x_error(fault);
}

xcb_generic_event_t* xcb_poll_for_event(xcb_connection_t* connection)
{
    REAL(L_XCB, xcb_poll_for_event);
    FAULT(xcb_poll_for_event);
    if (fault) {
        break_connection(connection);
        return NULL;
    }
    return real_fn(connection);
}

int xcb_flush(xcb_connection_t* connection)
{
    REAL(L_XCB, xcb_flush);
    FAULT(xcb_flush);
    if (fault) {
        break_connection(connection);
        return 0;
    }
    return real_fn(connection);
}
