#pragma once

// What the GPU views share: the process-wide GL set-up, programs built once per share group, and
// the drawable-size rule.

#include <QSize>
#include <QSizeF>

#include <string>

class QOpenGLContext;
class QWidget;

namespace qv {

class Logger;

// Call before the application object exists: every GL widget then shares one context group (so
// each program is built once per process) and asks for OpenGL 3.3 core.
void configureOpenGL();

// The program of the named shader pair (sources ":/visual/shaders/<name>.vert" and ".frag"),
// built on first use in the current context's share group and labelled "<vertex>/<fragment>" where
// the driver takes labels. 0 when the context is not OpenGL 3.3 core or the pair does not build;
// each failure is logged once per process at ERROR and never retried.
struct ProgramNames {
    const char* vertex;
    const char* fragment;
    const char* feature; // "waveform" or "spectrum", for the log lines
};
unsigned sharedProgram(QOpenGLContext& context, const ProgramNames& names, const Logger& logger);

// True when the context offers OpenGL 3.3 core; logs "OpenGL device unavailable — <feature>
// rendering disabled" once per feature otherwise.
bool hasOpenGL33(QOpenGLContext& context, const char* feature, const Logger& logger);

// Whether GL widgets with an OpenGL 3.3 core context can be made here, decided once per process
// before any is made: on a platform without OpenGL (the offscreen one among them) making a GL widget
// brings the program down. Logs "OpenGL device unavailable — <feature> rendering disabled" once per
// feature when they cannot. Main thread, with the application object.
bool openGLWidgetsAvailable(const char* feature, const Logger& logger);

// Call on a top-level window before it is first shown that will hold GL widgets, made now or later:
// the first GL widget to join a window already on screen makes Qt replace the window's native window
// (the one the user saw is unmapped, another mapped, and the keyboard focus left on the root window,
// so keys reach nothing). Does nothing where GL widgets cannot be made. Main thread.
void prepareWindowForGLWidgets(QWidget& window);

inline constexpr int maxDrawableSide = 16384;

// The pixel size for `bounds` points at `scale`, each side capped at maxDrawableSide.
QSize targetDrawableSize(QSizeF bounds, double scale);
// The drawable kept: `current` unless it is empty or off the target by more than 100 pixels in
// width or 50 in height. (Qt sizes a widget's framebuffer itself, so the views apply only the cap.)
QSize resolvedDrawableSize(QSize current, QSize target);

} // namespace qv
