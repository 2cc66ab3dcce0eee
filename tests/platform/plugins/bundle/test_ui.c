/* A minimal X11 interface for the test gain: a child window of the host's parent, filled with one
   colour, that reports its size and handles its own events when idled. */

#include <lv2/ui/ui.h>

#include <X11/Xlib.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
    Display* display;
    Window window;
} TestUI;

static LV2UI_Handle ui_instantiate(const LV2UI_Descriptor* d, const char* plugin, const char* path,
                                   LV2UI_Write_Function write, LV2UI_Controller controller,
                                   LV2UI_Widget* widget, const LV2_Feature* const* features) {
    (void)d; (void)plugin; (void)path; (void)write; (void)controller;
    Window parent = 0;
    const LV2UI_Resize* resize = NULL;
    for (int i = 0; features && features[i]; ++i) {
        if (!strcmp(features[i]->URI, LV2_UI__parent)) parent = (Window)(uintptr_t)features[i]->data;
        else if (!strcmp(features[i]->URI, LV2_UI__resize)) resize = (const LV2UI_Resize*)features[i]->data;
    }
    if (!parent) return NULL;
    TestUI* self = (TestUI*)calloc(1, sizeof(TestUI));
    self->display = XOpenDisplay(NULL);
    if (!self->display) {
        free(self);
        return NULL;
    }
    self->window = XCreateSimpleWindow(self->display, parent, 0, 0, 320, 160, 0, 0, 0x2e7d32);
    XSelectInput(self->display, self->window, ExposureMask);
    XMapRaised(self->display, self->window);
    XFlush(self->display);
    if (resize) resize->ui_resize(resize->handle, 320, 160);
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
    (void)h; (void)port; (void)size; (void)format; (void)buffer;
}

static int ui_idle(LV2UI_Handle h) {
    TestUI* self = (TestUI*)h;
    while (XPending(self->display)) {
        XEvent event;
        XNextEvent(self->display, &event);
    }
    return 0;
}

static const void* ui_extension(const char* uri) {
    static const LV2UI_Idle_Interface idle = {ui_idle};
    return strcmp(uri, LV2_UI__idleInterface) ? NULL : &idle;
}

static const LV2UI_Descriptor descriptor = {"http://quaverloom.test/plugins/gain#ui", ui_instantiate, ui_cleanup,
                                            ui_port_event, ui_extension};

LV2_SYMBOL_EXPORT const LV2UI_Descriptor* lv2ui_descriptor(uint32_t index) {
    return index == 0 ? &descriptor : NULL;
}
