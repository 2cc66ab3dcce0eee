/* Plug-ins that exercise the host: a gain, a delay that reports its latency, one that fails,
   one that crashes while starting and two that crash only once running, one whose state holds a file path (and plays at the level the
   file names, so a path resolved against the wrong folder is heard), and two whose URIs share
   their first SHA-256 bytes (so they share component codes), a panel whose controls only size
   its interface, and a cutoff whose range is given relative to the sample rate. */

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Prefix of every URI in the descriptor table; the tests name each plug-in by what follows it. */
#define PREFIX "http://quaverloom.test/plugins/"

/* ---- gain (also the two twins): out = in * gain ---- */

typedef struct {
    /* Port 0, read through the pointer for every sample, so a change made between blocks takes
       effect on the next block. */
    const float* gain;
    const float* in;
    float* out;
} Gain;

/* Needs no rate, path or features; calloc leaves every port pointer null until the host connects
   it. */
static LV2_Handle gain_instantiate(const LV2_Descriptor* d, double rate, const char* path,
                                   const LV2_Feature* const* features) {
    (void)d; (void)rate; (void)path; (void)features;
    return calloc(1, sizeof(Gain));
}

/* Ports 0, 1 and 2 are gain, input and output, and any other index is ignored; fail, crash,
   latecrash, controlcrash and the twins share this layout. */
static void gain_connect(LV2_Handle h, uint32_t port, void* data) {
    Gain* self = (Gain*)h;
    if (port == 0) self->gain = (const float*)data;
    else if (port == 1) self->in = (const float*)data;
    else if (port == 2) self->out = (float*)data;
}

/* Each output sample depends only on the input sample at the same index, so input and output may
   be the same buffer. */
static void gain_run(LV2_Handle h, uint32_t frames) {
    Gain* self = (Gain*)h;
    for (uint32_t i = 0; i < frames; ++i) self->out[i] = self->in[i] * *self->gain;
}

/* Every plug-in here allocates only its one calloc block, so free is the whole cleanup for all of
   them. */
static void plain_cleanup(LV2_Handle h) { free(h); }

/* ---- delay: out[n] = in[n - delay], latency = delay ---- */

#define MAX_DELAY 4096

typedef struct {
    const float* delay;
    float* latency;
    const float* in;
    float* out;
    /* Ring buffer, cleared only by calloc and by delay_activate, so old samples leave it only
       through activation or by being overwritten. */
    float line[MAX_DELAY];
    /* Slot the next input sample is written to, always below MAX_DELAY. */
    uint32_t pos;
} Delay;

static LV2_Handle delay_instantiate(const LV2_Descriptor* d, double rate, const char* path,
                                    const LV2_Feature* const* features) {
    (void)d; (void)rate; (void)path; (void)features;
    return calloc(1, sizeof(Delay));
}

/* Ports: 0 delay control, 1 latency output, 2 input, 3 output. */
static void delay_connect(LV2_Handle h, uint32_t port, void* data) {
    Delay* self = (Delay*)h;
    if (port == 0) self->delay = (const float*)data;
    else if (port == 1) self->latency = (float*)data;
    else if (port == 2) self->in = (const float*)data;
    else if (port == 3) self->out = (float*)data;
}

/* Clears the line and starts writing at slot 0, so the output stays silent until new input has
   passed through the delay. */
static void delay_activate(LV2_Handle h) {
    Delay* self = (Delay*)h;
    memset(self->line, 0, sizeof self->line);
    self->pos = 0;
}

static void delay_run(LV2_Handle h, uint32_t frames) {
    Delay* self = (Delay*)h;
    /* The control is read once per block, so a new delay applies from the next run on, and the
       latency port changes only then. */
    float requested = *self->delay;
    /* Clamps to 0 to 4095 and truncates fractions: negative values give 0, 5000 gives 4095 and
       10.7 gives 10. The line stays one slot longer than the largest delay, because the current
       sample is written before the delayed one is read. */
    uint32_t delay = requested < 0 ? 0 : requested > MAX_DELAY - 1 ? MAX_DELAY - 1 : (uint32_t)requested;
    for (uint32_t i = 0; i < frames; ++i) {
        /* The current sample is stored first, so a delay of 0 reads it straight back and the
           output equals the input. */
        self->line[self->pos] = self->in[i];
        /* Reads the slot written delay samples ago, adding MAX_DELAY before the modulo so the
           unsigned index never goes below zero; pos 3 with delay 64 reads (3 + 4096 - 64) % 4096 =
           4035. */
        self->out[i] = self->line[(self->pos + MAX_DELAY - delay) % MAX_DELAY];
        self->pos = (self->pos + 1) % MAX_DELAY;
    }
    /* The latency port is optional; when it is connected it reports the delay after clamping, not
       the value asked for. */
    if (self->latency) *self->latency = (float)delay;
}

/* ---- panel: out = in, and the rate it was made for; its interface alone reads its controls ---- */

typedef struct {
    const float* in;
    float* out;
    /* Output port 5, set on each run to the rate given at instantiation, so a test can see which
       rate the instance was made for. */
    float* rate_out;
    double rate;
} Panel;

static LV2_Handle panel_instantiate(const LV2_Descriptor* d, double rate, const char* path,
                                    const LV2_Feature* const* features) {
    (void)d; (void)path; (void)features;
    Panel* self = (Panel*)calloc(1, sizeof(Panel));
    /* Kept for panel_run, which reports it. */
    self->rate = rate;
    return self;
}

/* Only ports 3 to 5 are stored; ports 0 to 2 are ignored here. */
static void panel_connect(LV2_Handle h, uint32_t port, void* data) {
    Panel* self = (Panel*)h;
    if (port == 3) self->in = (const float*)data;
    else if (port == 4) self->out = (float*)data;
    else if (port == 5) self->rate_out = (float*)data;
}

static void panel_run(LV2_Handle h, uint32_t frames) {
    Panel* self = (Panel*)h;
    /* memmove allows input and output to be the same or overlapping buffers. */
    memmove(self->out, self->in, frames * sizeof(float));
    if (self->rate_out) *self->rate_out = (float)self->rate;
}

/* ---- cutoff: its one control is in Hz with bounds relative to the rate; it reports what it
   received and plays at the cutoff's share of the rate, so a cutoff passed as a bare multiple of
   the rate comes out all but silent, as it would from a low-pass filter ---- */

typedef struct {
    const float* cutoff;
    float* received;
    const float* in;
    float* out;
    /* Rate given at instantiation; run divides the cutoff by it. */
    double rate;
} Cutoff;

static LV2_Handle cutoff_instantiate(const LV2_Descriptor* d, double rate, const char* path,
                                     const LV2_Feature* const* features) {
    (void)d; (void)path; (void)features;
    Cutoff* self = (Cutoff*)calloc(1, sizeof(Cutoff));
    self->rate = rate;
    return self;
}

/* Ports: 0 cutoff in Hz, 1 the value received, 2 input, 3 output; the lowpass entry runs this same
   code. */
static void cutoff_connect(LV2_Handle h, uint32_t port, void* data) {
    Cutoff* self = (Cutoff*)h;
    if (port == 0) self->cutoff = (const float*)data;
    else if (port == 1) self->received = (float*)data;
    else if (port == 2) self->in = (const float*)data;
    else if (port == 3) self->out = (float*)data;
}

static void cutoff_run(LV2_Handle h, uint32_t frames) {
    Cutoff* self = (Cutoff*)h;
    /* The level is the cutoff as a share of the rate: the default of 0.25 * rate gives 0.25, while
       0.25 passed as Hz at 44100 gives about 0.0000057, close to silence. */
    const float level = (float)(*self->cutoff / self->rate);
    for (uint32_t i = 0; i < frames; ++i) self->out[i] = self->in[i] * level;
    /* Echoes the cutoff as received, so the host can tell whether it passed Hz or a bare multiple
       of the rate. */
    if (self->received) *self->received = *self->cutoff;
}

/* ---- worker: the gain it applies arrives through the worker, so the output shows the round trip ---- */

typedef struct {
    const float* gain;
    const float* in;
    float* out;
    /* The host's schedule feature; instantiation fails without it, so run calls it without a
       check. */
    LV2_Worker_Schedule* schedule;
    /* Last gain sent to the worker; it starts at -1, so the first run schedules work unless the
       gain port also holds -1. */
    float requested;
    /* Gain that came back from the worker; calloc makes it 0, so the output is silent until the
       first response arrives. */
    float applied;
} WorkerGain;

static LV2_Handle worker_instantiate(const LV2_Descriptor* d, double rate, const char* path,
                                     const LV2_Feature* const* features) {
    (void)d; (void)rate; (void)path;
    WorkerGain* self = (WorkerGain*)calloc(1, sizeof(WorkerGain));
    /* Scans the null-terminated feature list for the worker schedule, treating a null list as
       empty. */
    for (int i = 0; features && features[i]; ++i)
        if (!strcmp(features[i]->URI, LV2_WORKER__schedule)) self->schedule = (LV2_Worker_Schedule*)features[i]->data;
    if (!self->schedule) {
        free(self);
        return NULL;
    }
    self->requested = -1.0f;
    return self;
}

static void worker_connect(LV2_Handle h, uint32_t port, void* data) {
    WorkerGain* self = (WorkerGain*)h;
    if (port == 0) self->gain = (const float*)data;
    else if (port == 1) self->in = (const float*)data;
    else if (port == 2) self->out = (float*)data;
}

static void worker_run(LV2_Handle h, uint32_t frames) {
    WorkerGain* self = (WorkerGain*)h;
    /* Schedules work only when the gain port changes, so a steady control costs one request, not
       one per block. */
    if (*self->gain != self->requested) {
        self->requested = *self->gain;
        self->schedule->schedule_work(self->schedule->handle, sizeof(float), &self->requested);
    }
    /* Applies the gain that came back, not the port value, so the output changes only after the
       response; with gain 3 and input 0.5 the test waits for 1.5. */
    for (uint32_t i = 0; i < frames; ++i) self->out[i] = self->in[i] * self->applied;
}

static LV2_Worker_Status worker_work(LV2_Handle h, LV2_Worker_Respond_Function respond,
                                     LV2_Worker_Respond_Handle handle, uint32_t size, const void* data) {
    (void)h;
    /* Sends the same bytes straight back as its response, so the gain makes the whole trip through
       the worker unchanged. */
    return respond(handle, size, data);
}

static LV2_Worker_Status worker_response(LV2_Handle h, uint32_t size, const void* data) {
    WorkerGain* self = (WorkerGain*)h;
    /* Takes only a response of float size and ignores any other. */
    if (size == sizeof(float)) memcpy(&self->applied, data, sizeof(float));
    return LV2_WORKER_SUCCESS;
}

static const void* worker_extension(const char* uri) {
    static const LV2_Worker_Interface worker = {worker_work, worker_response, NULL};
    /* Offers only the worker interface, which has no end-of-run function; any other URI gets null. */
    return strcmp(uri, LV2_WORKER__interface) ? NULL : &worker;
}

/* ---- fail and crash at instantiation ---- */

static LV2_Handle fail_instantiate(const LV2_Descriptor* d, double rate, const char* path,
                                   const LV2_Feature* const* features) {
    (void)d; (void)rate; (void)path; (void)features;
    /* Returns null so that the host sees instantiation fail. */
    return NULL;
}

static LV2_Handle crash_instantiate(const LV2_Descriptor* d, double rate, const char* path,
                                    const LV2_Feature* const* features) {
    (void)d; (void)rate; (void)path; (void)features;
    /* Raises SIGSEGV during instantiation; the return is reached only if a handler for the signal
       returns. */
    raise(SIGSEGV);
    return NULL;
}

/* ---- crash only once running: after the first block, or once the gain leaves 1 ---- */

typedef struct {
    /* First member, so the handle can be passed to gain_connect and gain_run as a Gain. */
    Gain gain;
    /* Number of runs so far, zero from calloc. */
    unsigned runs;
} LateCrash;

static LV2_Handle latecrash_instantiate(const LV2_Descriptor* d, double rate, const char* path,
                                        const LV2_Feature* const* features) {
    (void)d; (void)rate; (void)path; (void)features;
    return calloc(1, sizeof(LateCrash));
}

static void latecrash_run(LV2_Handle h, uint32_t frames) {
    LateCrash* self = (LateCrash*)h;
    /* The first run passes audio like gain; the second and every later run raises SIGSEGV first. */
    if (++self->runs > 1) raise(SIGSEGV);
    gain_run(h, frames);
}

static void controlcrash_run(LV2_Handle h, uint32_t frames) {
    Gain* self = (Gain*)h;
    /* Any run with a gain other than exactly 1.0 raises SIGSEGV before processing. */
    if (*self->gain != 1.0f) raise(SIGSEGV);
    gain_run(h, frames);
}

/* ---- filestate: a pass-through whose state is one file path; a file holding a number sets the level ---- */

typedef struct {
    const float* in;
    float* out;
    /* Output port 2: 1 while a path is held, 0 otherwise. */
    float* holdsPath;
    LV2_URID_Map* map;
    /* Absolute path from the last restore, empty when there is none; calloc makes it empty at the
       start. */
    char path[4096];
    /* Multiplier for the audio; a restored file that begins with a number sets it, so a path
       resolved to the wrong file is heard as a wrong level. */
    float level;
} FileState;

static LV2_Handle filestate_instantiate(const LV2_Descriptor* d, double rate, const char* path,
                                        const LV2_Feature* const* features) {
    (void)d; (void)rate; (void)path;
    FileState* self = (FileState*)calloc(1, sizeof(FileState));
    self->level = 1.0f;
    for (int i = 0; features && features[i]; ++i)
        if (!strcmp(features[i]->URI, LV2_URID__map)) self->map = (LV2_URID_Map*)features[i]->data;
    if (!self->map) {
        free(self);
        return NULL;
    }
    return self;
}

/* Ports: 0 input, 1 output, 2 path flag. */
static void filestate_connect(LV2_Handle h, uint32_t port, void* data) {
    FileState* self = (FileState*)h;
    if (port == 0) self->in = (const float*)data;
    else if (port == 1) self->out = (float*)data;
    else if (port == 2) self->holdsPath = (float*)data;
}

static void filestate_run(LV2_Handle h, uint32_t frames) {
    FileState* self = (FileState*)h;
    for (uint32_t i = 0; i < frames; ++i) self->out[i] = self->in[i] * self->level;
    if (self->holdsPath) *self->holdsPath = self->path[0] ? 1.0f : 0.0f;
}

/* Both finders take a null-terminated feature list, treat a null list as empty, and return null
   when the feature is absent. */
static const LV2_State_Map_Path* find_map_path(const LV2_Feature* const* features) {
    for (int i = 0; features && features[i]; ++i)
        if (!strcmp(features[i]->URI, LV2_STATE__mapPath)) return (const LV2_State_Map_Path*)features[i]->data;
    return NULL;
}

static const LV2_State_Free_Path* find_free_path(const LV2_Feature* const* features) {
    for (int i = 0; features && features[i]; ++i)
        if (!strcmp(features[i]->URI, LV2_STATE__freePath)) return (const LV2_State_Free_Path*)features[i]->data;
    return NULL;
}

/* Frees a path returned by the host's map-path functions, through the free-path feature when the
   host offers one, and with free otherwise. */
static void release_path(const LV2_Feature* const* features, char* path) {
    const LV2_State_Free_Path* freePath = find_free_path(features);
    if (freePath) freePath->free_path(freePath->handle, path);
    else free(path);
}

static LV2_State_Status filestate_save(LV2_Handle h, LV2_State_Store_Function store, LV2_State_Handle handle,
                                       uint32_t flags, const LV2_Feature* const* features) {
    (void)flags;
    FileState* self = (FileState*)h;
    /* With no path there is nothing to store, and the save succeeds without any property. */
    if (!self->path[0]) return LV2_STATE_SUCCESS;
    const LV2_State_Map_Path* mapPath = find_map_path(features);
    /* A path can only be stored in the form the host makes of it, so the save fails without the
       map-path feature. */
    if (!mapPath) return LV2_STATE_ERR_NO_FEATURE;
    /* The host turns the absolute path into its stored form; the song-folder tests expect that
       form to be relative to the song folder. */
    char* abstract = mapPath->abstract_path(mapPath->handle, self->path);
    /* Stores the string with its terminating null, typed as an atom Path and flagged as plain data
       that is portable between machines. */
    LV2_State_Status status = store(handle, self->map->map(self->map->handle, PREFIX "filestate#sample"), abstract,
                                    strlen(abstract) + 1, self->map->map(self->map->handle, LV2_ATOM__Path),
                                    LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
    /* The stored form is released once store has returned, whatever its status. */
    release_path(features, abstract);
    return status;
}

static LV2_State_Status filestate_restore(LV2_Handle h, LV2_State_Retrieve_Function retrieve,
                                          LV2_State_Handle handle, uint32_t flags,
                                          const LV2_Feature* const* features) {
    (void)flags;
    FileState* self = (FileState*)h;
    size_t size = 0;
    uint32_t type = 0, valueFlags = 0;
    const void* value =
        retrieve(handle, self->map->map(self->map->handle, PREFIX "filestate#sample"), &size, &type, &valueFlags);
    /* Clears the path and level before reading, so a restore that fails or holds no path leaves no
       path and level 1, not the old ones. */
    self->path[0] = '\0';
    self->level = 1.0f;
    /* Having no stored path is a valid state: success with nothing held. */
    if (!value) return LV2_STATE_SUCCESS;
    /* Only an atom Path is accepted; any other type is refused, with the path already cleared. */
    if (type != self->map->map(self->map->handle, LV2_ATOM__Path)) return LV2_STATE_ERR_BAD_TYPE;
    const LV2_State_Map_Path* mapPath = find_map_path(features);
    if (!mapPath) return LV2_STATE_ERR_NO_FEATURE;
    /* The host turns the stored form back into an absolute path, which may lie in a different song
       folder from the one it was saved in. */
    char* absolute = mapPath->absolute_path(mapPath->handle, (const char*)value);
    /* Copies at most 4095 bytes; the last byte is never written after calloc zeroed it, so the
       string always ends inside the buffer. */
    strncpy(self->path, absolute, sizeof self->path - 1);
    release_path(features, absolute);
    /* When the file is missing or does not begin with a number, the level stays 1. */
    FILE* file = fopen(self->path, "r");
    if (file) {
        float level = 1.0f;
        if (fscanf(file, "%f", &level) == 1) self->level = level;
        fclose(file);
    }
    return LV2_STATE_SUCCESS;
}

static const void* filestate_extension(const char* uri) {
    static const LV2_State_Interface state = {filestate_save, filestate_restore};
    /* Offers only the state interface, with save and restore; any other URI gets null. */
    return strcmp(uri, LV2_STATE__interface) ? NULL : &state;
}

/* Extension data for the plug-ins that offer none. */
static const void* no_extension(const char* uri) {
    (void)uri;
    return NULL;
}

/* One descriptor per plug-in, giving URI, instantiate, connect, activate, run, deactivate, cleanup
   and extension data in that order, with null for stages that are not needed; lowpass reuses the
   cutoff code and the twins reuse gain under other URIs. */
static const LV2_Descriptor descriptors[] = {
    {PREFIX "gain", gain_instantiate, gain_connect, NULL, gain_run, NULL, plain_cleanup, no_extension},
    {PREFIX "delay", delay_instantiate, delay_connect, delay_activate, delay_run, NULL, plain_cleanup, no_extension},
    {PREFIX "fail", fail_instantiate, gain_connect, NULL, gain_run, NULL, plain_cleanup, no_extension},
    {PREFIX "crash", crash_instantiate, gain_connect, NULL, gain_run, NULL, plain_cleanup, no_extension},
    {PREFIX "latecrash", latecrash_instantiate, gain_connect, NULL, latecrash_run, NULL, plain_cleanup, no_extension},
    {PREFIX "controlcrash", gain_instantiate, gain_connect, NULL, controlcrash_run, NULL, plain_cleanup, no_extension},
    {PREFIX "filestate", filestate_instantiate, filestate_connect, NULL, filestate_run, NULL, plain_cleanup,
     filestate_extension},
    {PREFIX "worker", worker_instantiate, worker_connect, NULL, worker_run, NULL, plain_cleanup, worker_extension},
    {PREFIX "twin-81999", gain_instantiate, gain_connect, NULL, gain_run, NULL, plain_cleanup, no_extension},
    {PREFIX "panel", panel_instantiate, panel_connect, NULL, panel_run, NULL, plain_cleanup, no_extension},
    {PREFIX "cutoff", cutoff_instantiate, cutoff_connect, NULL, cutoff_run, NULL, plain_cleanup, no_extension},
    {PREFIX "twin-93882", gain_instantiate, gain_connect, NULL, gain_run, NULL, plain_cleanup, no_extension},
    {PREFIX "lowpass", cutoff_instantiate, cutoff_connect, NULL, cutoff_run, NULL, plain_cleanup, no_extension},
};

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    /* Gives the descriptor at index, and null past the end of the table, which ends the host's
       enumeration. */
    return index < sizeof descriptors / sizeof descriptors[0] ? &descriptors[index] : NULL;
}
