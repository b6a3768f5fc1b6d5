/*
 * Turns a path into a file URI and launches the default application for it, returning GLib's
 * message when either step fails.
 */
#include "host/gio/gio_opener.hpp"

#include <gio/gio.h>

#include <memory>

#include "host/gio/launch_env.hpp"

namespace host::gio {

namespace {
// Lets unique_ptr release GLib's string with g_free on every return.
struct GFreeDeleter {
  void operator()(gchar* text) const { g_free(text); }
};
}  // namespace

std::expected<void, std::string> GioOpener::open_path(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // c_str() ends at the first NUL, so without this check "/a\0b" would open "/a".
  if (native.find('\0') != std::string::npos) return std::unexpected(std::string("path contains a NUL character"));
  GError* error = nullptr;
  std::unique_ptr<gchar, GFreeDeleter> uri(g_filename_to_uri(native.c_str(), nullptr, &error));
  if (!uri) {
    std::string message = error ? error->message : "cannot build a file URI";
    g_clear_error(&error);
    return std::unexpected(message);
  }
  // This context leaves out the variables set for this program's own web views, so the opened
  // application sees the user's values. It is released before the result is checked, which covers
  // both outcomes.
  GAppLaunchContext* context = new_user_launch_context();
  bool launched = g_app_info_launch_default_for_uri(uri.get(), context, &error);
  g_object_unref(context);
  if (!launched) {
    std::string message = error ? error->message : "no application to open it";
    g_clear_error(&error);
    return std::unexpected(message);
  }
  return {};
}

}  // namespace host::gio
