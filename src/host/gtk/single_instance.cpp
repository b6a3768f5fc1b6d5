#include "host/gtk/single_instance.hpp"

#include <gio/gio.h>

namespace host::gtk {

SingleInstance::SingleInstance(const std::string& id, bool forward) {
  if (!g_application_id_is_valid(id.c_str())) {
    problem_ = "invalid application id " + id;
    return;
  }
  app_ = g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* self = static_cast<SingleInstance*>(data);
                     if (self->activate_) self->activate_();
                   }),
                   this);
  GError* error = nullptr;
  if (!g_application_register(app_, nullptr, &error)) {
    problem_ = error ? error->message : "the session bus refused the name";
    g_clear_error(&error);
  } else if (!g_application_get_is_remote(app_)) {
    role_ = Role::primary;
    // The restart closes the default application's bus connection, so the name is free for the
    // program it starts.
    g_application_set_default(app_);
    return;
  } else if (forward) {
    g_application_activate(app_);
    // The call is only queued: send it before the process ends.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    role_ = Role::forwarded;
    return;
  } else {
    problem_ = "another copy owns " + id;
  }
  g_object_unref(app_);
  app_ = nullptr;
}

SingleInstance::~SingleInstance() {
  if (!app_) return;
  g_signal_handlers_disconnect_by_data(app_, this);
  if (g_application_get_default() == app_) g_application_set_default(nullptr);
  g_object_unref(app_);
}

}  // namespace host::gtk
