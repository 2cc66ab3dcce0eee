/* Minimal X11 interfaces: a child window of the host's parent, filled with one colour, handling
   its own events when idled. The gain's reports its size; the delay's never does and, like
   interfaces that draw for a sample rate, takes the rate from the host's options (its window is
   rate / 100 pixels wide, 441 when the host sends none). The panel's takes its size from its width
   and height ports whenever they change, as an interface zoomed by its user does, and asks the host
   for it unless its announce port is off (then it only resizes its own window). Each records, for
   tests to read from the X server, the port events it gets in its window's QV_PORT_EVENTS property
   ("port=value/count" per port) and the rate and block lengths the host told it in QV_HOST_OPTIONS;
   a click writes its x to port 0, as a knob turned in the interface would. */

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <X11/Xlib.h>

#include <X11/Xatom.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define RECORDED_PORTS 8

typedef struct {
    Display* display;
    Window window;
    const LV2UI_Resize* resize;
    int panel;
    unsigned width, height;
    LV2UI_Write_Function write;
    LV2UI_Controller controller;
    float values[RECORDED_PORTS];
    unsigned counts[RECORDED_PORTS];
} TestUI;

static void publish_port_events(TestUI* self) {
    char text[RECORDED_PORTS * 40] = "";
    size_t used = 0;
    for (int port = 0; port < RECORDED_PORTS; ++port)
        if (self->counts[port])
            used += (size_t)snprintf(text + used, sizeof text - used, "%s%d=%g/%u", used ? " " : "", port,
                                     (double)self->values[port], self->counts[port]);
    XChangeProperty(self->display, self->window, XInternAtom(self->display, "QV_PORT_EVENTS", False), XA_STRING, 8,
                    PropModeReplace, (const unsigned char*)text, (int)used);
    XFlush(self->display);
}

#define DELAY_UI "http://quaverloom.test/plugins/delay#ui"
#define PANEL_UI "http://quaverloom.test/plugins/panel#ui"

typedef struct {
    double rate; /* 44100 when the host sends none */
    int nominal_block, max_block; /* 0 when the host sends none */
} HostOptions;

static HostOptions host_options(const LV2_Feature* const* features) {
    HostOptions found = {44100.0, 0, 0};
    const LV2_Options_Option* options = NULL;
    LV2_URID_Map* map = NULL;
    for (int i = 0; features && features[i]; ++i) {
        if (!strcmp(features[i]->URI, LV2_OPTIONS__options)) options = (const LV2_Options_Option*)features[i]->data;
        else if (!strcmp(features[i]->URI, LV2_URID__map)) map = (LV2_URID_Map*)features[i]->data;
    }
    if (!options || !map) return found;
    const LV2_URID rate = map->map(map->handle, LV2_PARAMETERS__sampleRate);
    const LV2_URID nominal = map->map(map->handle, LV2_BUF_SIZE__nominalBlockLength);
    const LV2_URID max = map->map(map->handle, LV2_BUF_SIZE__maxBlockLength);
    const LV2_URID floatType = map->map(map->handle, LV2_ATOM__Float);
    const LV2_URID intType = map->map(map->handle, LV2_ATOM__Int);
    for (; options->key; ++options) {
        if (options->key == rate && options->type == floatType && options->size == sizeof(float))
            found.rate = *(const float*)options->value;
        else if (options->key == nominal && options->type == intType && options->size == sizeof(int32_t))
            found.nominal_block = *(const int32_t*)options->value;
        else if (options->key == max && options->type == intType && options->size == sizeof(int32_t))
            found.max_block = *(const int32_t*)options->value;
    }
    return found;
}

static LV2UI_Handle ui_instantiate(const LV2UI_Descriptor* d, const char* plugin, const char* path,
                                   LV2UI_Write_Function write, LV2UI_Controller controller,
                                   LV2UI_Widget* widget, const LV2_Feature* const* features) {
    (void)plugin; (void)path;
    Window parent = 0;
    const LV2UI_Resize* resize = NULL;
    for (int i = 0; features && features[i]; ++i) {
        if (!strcmp(features[i]->URI, LV2_UI__parent)) parent = (Window)(uintptr_t)features[i]->data;
        else if (!strcmp(features[i]->URI, LV2_UI__resize)) resize = (const LV2UI_Resize*)features[i]->data;
    }
    if (!parent) return NULL;
    const int quiet = !strcmp(d->URI, DELAY_UI);
    const HostOptions options = host_options(features);
    const unsigned width = quiet ? (unsigned)(options.rate / 100.0) : 320;
    const unsigned height = quiet ? 200 : 160;
    TestUI* self = (TestUI*)calloc(1, sizeof(TestUI));
    self->display = XOpenDisplay(NULL);
    if (!self->display) {
        free(self);
        return NULL;
    }
    self->write = write;
    self->controller = controller;
    self->resize = resize;
    self->panel = !strcmp(d->URI, PANEL_UI);
    self->width = width;
    self->height = height;
    if (self->panel) self->values[0] = 1; /* it announces until told otherwise */
    self->window = XCreateSimpleWindow(self->display, parent, 0, 0, width, height, 0, 0, 0x2e7d32);
    XSelectInput(self->display, self->window, ExposureMask | ButtonPressMask);
    char told[96];
    const int length = snprintf(told, sizeof told, "rate=%g nominal=%d max=%d", options.rate, options.nominal_block,
                                options.max_block);
    XChangeProperty(self->display, self->window, XInternAtom(self->display, "QV_HOST_OPTIONS", False), XA_STRING, 8,
                    PropModeReplace, (const unsigned char*)told, length);
    XMapRaised(self->display, self->window);
    XFlush(self->display);
    if (resize && !quiet) resize->ui_resize(resize->handle, (int)width, (int)height);
    *widget = (LV2UI_Widget)(uintptr_t)self->window;
    return self;
}

static void ui_cleanup(LV2UI_Handle h) {
    TestUI* self = (TestUI*)h;
    XDestroyWindow(self->display, self->window);
    XCloseDisplay(self->display);
    free(self);
}

static void ui_port_event(LV2UI_Handle h, uint32_t port, uint32_t size, uint32_t format, const void* buffer) {
    TestUI* self = (TestUI*)h;
    if (format != 0 || size != sizeof(float) || port >= RECORDED_PORTS) return;
    memcpy(&self->values[port], buffer, sizeof(float));
    ++self->counts[port];
    publish_port_events(self);
    if (!self->panel || (port != 1 && port != 2) || self->values[port] < 1) return;
    const unsigned width = port == 1 ? (unsigned)self->values[1] : self->width;
    const unsigned height = port == 2 ? (unsigned)self->values[2] : self->height;
    if (width == self->width && height == self->height) return;
    self->width = width;
    self->height = height;
    XResizeWindow(self->display, self->window, width, height);
    XFlush(self->display);
    if (self->resize && self->values[0] > 0.5f) self->resize->ui_resize(self->resize->handle, (int)width, (int)height);
}

static int ui_idle(LV2UI_Handle h) {
    TestUI* self = (TestUI*)h;
    while (XPending(self->display)) {
        XEvent event;
        XNextEvent(self->display, &event);
        if (event.type == ButtonPress) {
            const float value = (float)event.xbutton.x;
            self->write(self->controller, 0, sizeof value, 0, &value);
        }
    }
    return 0;
}

static const void* ui_extension(const char* uri) {
    static const LV2UI_Idle_Interface idle = {ui_idle};
    return strcmp(uri, LV2_UI__idleInterface) ? NULL : &idle;
}

static const LV2UI_Descriptor descriptors[] = {
    {"http://quaverloom.test/plugins/gain#ui", ui_instantiate, ui_cleanup, ui_port_event, ui_extension},
    {DELAY_UI, ui_instantiate, ui_cleanup, ui_port_event, ui_extension},
    {PANEL_UI, ui_instantiate, ui_cleanup, ui_port_event, ui_extension},
};

LV2_SYMBOL_EXPORT const LV2UI_Descriptor* lv2ui_descriptor(uint32_t index) {
    return index < sizeof descriptors / sizeof descriptors[0] ? &descriptors[index] : NULL;
}
