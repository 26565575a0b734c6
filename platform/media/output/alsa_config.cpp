// The checks of the user's ALSA configuration that alsa-lib does not make
// itself, and the plug layer defined over a PCM.
#include "alsa_config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

// The global configuration, counted, while it is read.
struct ConfigUnref {
    void operator()(snd_config_t* top) const { snd_config_unref(top); }
};
using ConfigRef = std::unique_ptr<snd_config_t, ConfigUnref>;

// The string at `key` under `node`, or null.
char const* config_string(snd_config_t* node, char const* key)
{
    snd_config_t* child = nullptr;
    char const* text = nullptr;
    if (snd_config_search(node, key, &child) < 0 || snd_config_get_string(child, &text) < 0)
        return nullptr;
    return text;
}

// Whether a `type file` PCM can create its file. The plugin opens the file
// only when the stream is set up, and then ignores a failure and drops every
// frame, so the check is made here, from the PCM's definition.
Status check_capture_file(char const* file)
{
    // A name with a pattern in its directory is only known once a stream
    // is set up; the plugin judges it then.
    std::string path(file);
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (dir.find('%') != std::string::npos)
        return STATUS_OK;
    if (access(dir.c_str(), W_OK | X_OK) < 0)
        return -errno;
    if (path.find('%') == std::string::npos && access(path.c_str(), F_OK) == 0 && access(path.c_str(), W_OK) < 0)
        return -errno;
    return STATUS_OK;
}

// Follows the definition `pcm` (a PCM name, or a definition of its own) down
// through the slaves it plays to, and checks every capture file on the way.
Status check_pcm_definition(snd_config_t* top, snd_config_t* pcm, int depth)
{
    if (depth > 8)
        return STATUS_OK; // deeper chains are the plugins' own business
    AlsaConfigTree owned;
    if (snd_config_get_type(pcm) == SND_CONFIG_TYPE_STRING) {
        char const* name = nullptr;
        snd_config_t* found = nullptr;
        if (snd_config_get_string(pcm, &name) < 0 || snd_config_search_definition(top, "pcm", name, &found) < 0)
            return STATUS_OK; // the open already said whether the name exists
        owned.reset(found);
        pcm = found;
    }
    char const* type = config_string(pcm, "type");
    if (type && strcmp(type, "file") == 0) {
        if (char const* file = config_string(pcm, "file")) {
            Status status = check_capture_file(file);
            if (status != STATUS_OK)
                return status;
        }
    }
    for (char const* key : { "slave.pcm", "playback.pcm" }) {
        snd_config_t* slave = nullptr;
        if (snd_config_search(pcm, key, &slave) >= 0) {
            Status status = check_pcm_definition(top, slave, depth + 1);
            if (status != STATUS_OK)
                return status;
        }
    }
    return STATUS_OK;
}

} // namespace

// Main thread.
Status check_alsa_pcm(char const* name)
{
    snd_config_t* raw_top = nullptr;
    if (snd_config_update_ref(&raw_top) < 0)
        return STATUS_OK;
    ConfigRef top(raw_top);
    snd_config_t* found = nullptr;
    if (snd_config_search_definition(top.get(), "pcm", name, &found) < 0)
        return STATUS_OK;
    AlsaConfigTree definition(found);
    return check_pcm_definition(top.get(), definition.get(), 0);
}

// Main thread. Each name is expanded as alsa-lib expands it (`~/` is the
// user's home).
Status check_alsa_config_path()
{
    char const* list = getenv("ALSA_CONFIG_PATH");
    if (!list || !*list)
        return STATUS_OK;
    std::string paths(list);
    size_t start = 0;
    while (start <= paths.size()) {
        size_t end = paths.find(':', start);
        if (end == std::string::npos)
            end = paths.size();
        std::string const name = paths.substr(start, end - start);
        start = end + 1;
        if (name.empty())
            continue;
        char* path = nullptr;
        int err = snd_user_file(name.c_str(), &path);
        if (err < 0)
            return status_from_errno(err);
        err = access(path, R_OK) < 0 ? -errno : 0;
        free(path);
        if (err < 0)
            return err;
    }
    return STATUS_OK;
}

// The thread that opens a stream.
Status make_plug_layer_config(char const* name, char const* slave, AlsaConfigTree& config)
{
    snd_config_t* raw_top = nullptr;
    int err = snd_config_update_ref(&raw_top);
    if (err < 0)
        return status_from_errno(err);
    ConfigRef top(raw_top);
    snd_config_t* raw_copy = nullptr;
    err = snd_config_copy(&raw_copy, top.get());
    if (err < 0)
        return status_from_errno(err);
    AlsaConfigTree local(raw_copy);
    snd_config_t* pcms = nullptr;
    if (snd_config_search(local.get(), "pcm", &pcms) < 0) {
        err = snd_config_make_compound(&pcms, "pcm", 0);
        if (err >= 0 && (err = snd_config_add(local.get(), pcms)) < 0)
            snd_config_delete(pcms);
        if (err < 0)
            return status_from_errno(err);
    }
    snd_config_t* old = nullptr;
    if (snd_config_search(pcms, name, &old) >= 0)
        snd_config_delete(old);
    snd_config_t* definition = nullptr;
    err = snd_config_make_compound(&definition, name, 0);
    if (err < 0)
        return status_from_errno(err);
    AlsaConfigTree owned(definition);
    snd_config_t* type = nullptr;
    snd_config_t* slave_node = nullptr;
    snd_config_t* slave_pcm = nullptr;
    if ((err = snd_config_imake_string(&type, "type", "plug")) < 0 || (err = snd_config_add(definition, type)) < 0 ||
        (err = snd_config_make_compound(&slave_node, "slave", 0)) < 0 || (err = snd_config_add(definition, slave_node)) < 0 ||
        (err = snd_config_imake_string(&slave_pcm, "pcm", slave)) < 0 ||
        (err = snd_config_add(slave_node, slave_pcm)) < 0 || (err = snd_config_add(pcms, definition)) < 0)
        return status_from_errno(err);
    owned.release(); // the tree holds it now
    config = std::move(local);
    return STATUS_OK;
}
