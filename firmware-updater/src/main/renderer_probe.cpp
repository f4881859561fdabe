// Asking OpenGL for its renderer's name loads the whole OpenGL stack, which the software
// backend then never uses. An X server that offers no direct rendering (neither DRI3 nor
// DRI2: Xvfb, VNC servers, a forwarded display) leaves Mesa's GLX nothing but its software
// rasteriser, so there the name is not asked: it could only be one.
#include "renderer_probe.hpp"

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtGlobal>

#include <cstring>
#include <memory>
#include <string>

#if QT_CONFIG(xcb)
#include <xcb/xcb.h>
#endif

#include "renderer_choice.hpp"

namespace firmware_updater {
namespace {

// GL_RENDERER of a context on a small offscreen surface; empty when there is no OpenGL.
std::string opengl_renderer() {
  QOpenGLContext context;
  if (!context.create()) return {};
  QOffscreenSurface surface;
  surface.setFormat(context.format());
  surface.create();
  if (!surface.isValid() || !context.makeCurrent(&surface)) return {};
  const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  std::string renderer = name != nullptr ? name : "";
  context.doneCurrent();
  return renderer;
}

#if QT_CONFIG(xcb)
bool has_extension(xcb_connection_t* connection, const char* name) {
  const xcb_query_extension_cookie_t cookie =
      xcb_query_extension(connection, static_cast<std::uint16_t>(std::strlen(name)), name);
  const std::unique_ptr<xcb_query_extension_reply_t, decltype(&std::free)> reply(
      xcb_query_extension_reply(connection, cookie, nullptr), &std::free);
  return reply != nullptr && reply->present != 0;
}
#endif

// Whether the display is an X server without direct rendering.
bool x_server_without_direct_rendering() {
#if QT_CONFIG(xcb)
  const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr) return false;
  return !has_extension(x11->connection(), "DRI3") && !has_extension(x11->connection(), "DRI2");
#else
  return false;
#endif
}

}  // namespace

void pace_frames_to_the_display() {
  if (!qEnvironmentVariableIsSet("QT_QPA_UPDATE_IDLE_TIME")) qputenv("QT_QPA_UPDATE_IDLE_TIME", "17");
}

void apply_renderer_choice() {
  if (!qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") || !qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND")) return;
  if (QQuickWindow::graphicsApi() != QSGRendererInterface::OpenGL) return;
  const bool software = x_server_without_direct_rendering() ||
                        choose_quick_backend(opengl_renderer()) == QuickBackend::software;
  if (software) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

}  // namespace firmware_updater
