/*
 * Sets the process-wide GL defaults, decides once whether GL widgets can be made, and builds
 * shader programs that are shared per context share group. Programs live in one process-wide map
 * keyed by share group and "vertex/fragment" name; entries with a null group record pairs that
 * failed to build (value 0) and groups already watched for destruction (value 1). When a share
 * group is destroyed its programs and its marker are erased, while failures stay for the whole
 * process. The drawable-size helpers convert points to capped pixel sizes and keep the current
 * size through small changes.
 */
#include "visual/GlSupport.h"

#include "log/Logger.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLWidget>
#include <QSurfaceFormat>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace qv {

void configureOpenGL() {
    // Contexts of every GL widget share objects with the global share context, so they all fall in
    // one share group.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    QSurfaceFormat::setDefaultFormat(format);
}

namespace {

// GL state of the process: main thread only, like every GL widget.
std::map<std::pair<const void*, std::string>, unsigned>& programs() {
    // Keys with a null group are bookkeeping: failed names with value 0 and "group:<address>"
    // markers with value 1.
    static std::map<std::pair<const void*, std::string>, unsigned> built;
    return built;
}
std::set<std::string>& reported() {
    static std::set<std::string> lines;
    return lines;
}
void reportOnce(const Logger& logger, const std::string& line) {
    // The set key includes the logger's category, so the same line is logged once per category
    // rather than once overall.
    if (reported().insert(logger.category() + line).second) logger.error(line);
}

QByteArray source(const char* name, const char* extension) {
    QFile file(QStringLiteral(":/visual/shaders/%1.%2").arg(QLatin1String(name), QLatin1String(extension)));
    // A missing resource yields an empty array, which the caller treats like an empty file.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

unsigned compile(QOpenGLExtraFunctions& gl, GLenum kind, const QByteArray& text, std::string& log) {
    const unsigned shader = gl.glCreateShader(kind);
    const char* data = text.constData();
    const GLint length = static_cast<GLint>(text.size());
    gl.glShaderSource(shader, 1, &data, &length);
    gl.glCompileShader(shader);
    GLint ok = 0;
    gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    // On failure the log holds at most 2047 characters of the driver's message and the shader is
    // deleted, so the caller only needs to free what compiled.
    if (!ok) {
        char buffer[2048] = {};
        gl.glGetShaderInfoLog(shader, sizeof buffer, nullptr, buffer);
        log = buffer;
        gl.glDeleteShader(shader);
        return 0;
    }
    return shader;
}

} // namespace

bool hasOpenGL33(QOpenGLContext& context, const char* feature, const Logger& logger) {
    const QSurfaceFormat f = context.format();
    // std::pair compares lexicographically: 4.1 passes, 3.2 fails; OpenGL ES fails at any version.
    if (!context.isOpenGLES() && f.version() >= std::pair(3, 3) && f.profile() == QSurfaceFormat::CoreProfile)
        return true;
    reportOnce(logger, std::string("OpenGL device unavailable — ") + feature + " rendering disabled");
    return false;
}

namespace {

bool glWidgetsCanBeMade() {
    static const bool available = [] {
        // A plain QCoreApplication has no GUI platform, so no GL widget can be made.
        if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
        // Platforms that draw without OpenGL: a context may even be made there, a GL widget not.
        static const QStringList withoutGL{"offscreen", "minimal", "linuxfb", "vnc"};
        if (withoutGL.contains(QGuiApplication::platformName())) return false;
        QSurfaceFormat format = QSurfaceFormat::defaultFormat();
        format.setRenderableType(QSurfaceFormat::OpenGL);
        format.setVersion(3, 3);
        format.setProfile(QSurfaceFormat::CoreProfile);
        // A throwaway context, sharing with the global one as widget contexts would, tests what
        // the driver really grants.
        QOpenGLContext probe;
        probe.setFormat(format);
        probe.setShareContext(QOpenGLContext::globalShareContext());
        if (!probe.create()) return false;
        QOffscreenSurface surface;
        surface.setFormat(probe.format());
        surface.create();
        if (!surface.isValid() || !probe.makeCurrent(&surface)) return false;
        // The format is read after makeCurrent because the driver may grant a different version or
        // profile than asked.
        const QSurfaceFormat made = probe.format();
        const bool core = !probe.isOpenGLES() && made.version() >= std::pair(3, 3) &&
                          made.profile() == QSurfaceFormat::CoreProfile;
        probe.doneCurrent();
        return core;
    }();
    return available;
}

} // namespace

bool openGLWidgetsAvailable(const char* feature, const Logger& logger) {
    const bool available = glWidgetsCanBeMade();
    if (!available) reportOnce(logger, std::string("OpenGL device unavailable — ") + feature + " rendering disabled");
    return available;
}

void prepareWindowForGLWidgets(QWidget& window) {
    if (!glWidgetsCanBeMade()) return;
    // Never shown, so it never makes a context: its presence alone has Qt create the window with a
    // GL surface and compose it through GL from the first frame.
    auto* marker = new QOpenGLWidget(&window);
    // The object name lets the hidden marker be told apart from real GL widgets among the window's
    // children.
    marker->setObjectName(QStringLiteral("glSurfaceMarker"));
    marker->hide();
}

unsigned sharedProgram(QOpenGLContext& context, const ProgramNames& names, const Logger& logger) {
    const std::string name = std::string(names.vertex) + "/" + names.fragment;
    // One key for every context that shares objects; a failed pair is remembered process-wide.
    const std::pair<const void*, std::string> key{context.shareGroup(), name};
    // A built program for this group is found first; failing that, a recorded failure for the name
    // stops any rebuild in every group.
    if (const auto it = programs().find(key); it != programs().end()) return it->second;
    if (const auto failed = programs().find({nullptr, name}); failed != programs().end()) return 0;
    // Logs once and records the name as failed, so no later call in any group tries again.
    auto fail = [&](const std::string& line) {
        reportOnce(logger, line);
        programs()[{nullptr, name}] = 0;
        return 0u;
    };
    // A context without 3.3 core returns 0 without recording the name, so another context may
    // still build it.
    if (!hasOpenGL33(context, names.feature, logger)) return 0;
    if (!QFile::exists(QStringLiteral(":/visual/shaders"))) return fail("OpenGL default library not found");
    const QByteArray vertexText = source(names.vertex, "vert"), fragmentText = source(names.fragment, "frag");
    if (vertexText.isEmpty() || fragmentText.isEmpty()) return fail("OpenGL shader functions not found: " + name);

    QOpenGLExtraFunctions& gl = *context.extraFunctions();
    std::string log;
    const unsigned vs = compile(gl, GL_VERTEX_SHADER, vertexText, log);
    const unsigned fs = vs ? compile(gl, GL_FRAGMENT_SHADER, fragmentText, log) : 0;
    if (!vs || !fs) {
        if (vs) gl.glDeleteShader(vs);
        return fail("OpenGL pipeline build failed for " + std::string(names.vertex) + ": " + log);
    }
    const unsigned program = gl.glCreateProgram();
    gl.glAttachShader(program, vs);
    gl.glAttachShader(program, fs);
    gl.glLinkProgram(program);
    // Shaders are deleted after linking; GL keeps them while attached and frees them with the
    // program.
    gl.glDeleteShader(vs);
    gl.glDeleteShader(fs);
    GLint ok = 0;
    gl.glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (!ok) {
        char buffer[2048] = {};
        gl.glGetProgramInfoLog(program, sizeof buffer, nullptr, buffer);
        gl.glDeleteProgram(program);
        return fail("OpenGL pipeline build failed for " + std::string(names.vertex) + ": " + buffer);
    }
    if (context.hasExtension("GL_KHR_debug")) {
        using Label = void (*)(GLenum, GLuint, GLsizei, const char*);
        // A length of −1 tells GL the label is null-terminated.
        if (auto label = reinterpret_cast<Label>(context.getProcAddress("glObjectLabel")))
            label(0x82E2 /* GL_PROGRAM */, program, -1, name.c_str());
    }
    // One destroyed connection per share group: the marker keeps later builds in the same group
    // from connecting again.
    if (!programs().contains({nullptr, "group:" + std::to_string(reinterpret_cast<std::uintptr_t>(key.first))})) {
        // A group that goes takes its programs along; a later one at the same address builds anew.
        programs()[{nullptr, "group:" + std::to_string(reinterpret_cast<std::uintptr_t>(key.first))}] = 1;
        const void* group = key.first;
        QObject::connect(context.shareGroup(), &QObject::destroyed, [group] {
            std::erase_if(programs(), [group](const auto& entry) {
                return entry.first.first == group ||
                       entry.first.second == "group:" + std::to_string(reinterpret_cast<std::uintptr_t>(group));
            });
        });
    }
    programs()[key] = program;
    return program;
}

QSize targetDrawableSize(QSizeF bounds, double scale) {
    auto side = [scale](double points) {
        const double pixels = points * scale;
        // For 800 × 600 points at scale 2 the result is 1600 × 1200; 10000 points at scale 2 cap
        // at 16384; negative, zero or NaN sizes give 0.
        if (!(pixels > 0)) return 0; // also NaN
        return static_cast<int>(std::min(pixels, static_cast<double>(maxDrawableSide)));
    };
    return {side(bounds.width()), side(bounds.height())};
}

QSize resolvedDrawableSize(QSize current, QSize target) {
    // Current 1600 × 1200 against target 1650 × 1230 is kept (off by 50 and 30); against 1750 wide
    // it is replaced (off by 150).
    if (current.width() == 0 || current.height() == 0 || std::abs(current.width() - target.width()) > 100 ||
        std::abs(current.height() - target.height()) > 50)
        return target;
    return current;
}

} // namespace qv
