/*
 * Uses a GApplication's unique name on the session bus to decide which process is the running
 * copy. The one that gets the name becomes primary and receives activations and dictation words
 * through its callbacks; a later one either forwards its activation or records a problem.
 * send_dictation() registers under the same id just long enough to pass one word to the primary.
 */
#include "host/gtk/single_instance.hpp"

#include <gio/gio.h>

namespace host::gtk {

namespace {
constexpr const char* kDictationAction = "dictation";

// Queued calls leave only when flushed: send them before the process ends.
void flush_session_bus() {
  // GLib shares one session connection per process, so this is the connection the GApplication
  // queued its calls on.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
}
}  // namespace

std::expected<void, std::string> SingleInstance::send_dictation(const std::string& id, const std::string& word) {
  if (!g_application_id_is_valid(id.c_str())) return std::unexpected("invalid application id " + id);
  GApplication* app = g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  std::expected<void, std::string> result;
  if (!g_application_register(app, nullptr, &error)) {
    result = std::unexpected(std::string("cannot reach the session bus: ") + (error ? error->message : "refused"));
    g_clear_error(&error);
  } else if (!g_application_get_is_remote(app)) {
    // Not being remote means no other copy held the id; the unref below gives up this short-lived
    // registration.
    result = std::unexpected(std::string("not running"));
  } else {
    g_action_group_activate_action(G_ACTION_GROUP(app), kDictationAction, g_variant_new_string(word.c_str()));
    flush_session_bus();
  }
  g_object_unref(app);
  return result;
}

SingleInstance::SingleInstance(const std::string& id, bool forward) {
  // Checked first because g_application_new() accepts only a valid id; one without a dot, such as
  // "scrivlet", stops here.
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
  // The action and both handlers are in place before registration makes them reachable from other
  // processes. The callbacks hold `this`, so the object must stay at its address.
  GSimpleAction* dictation = g_simple_action_new(kDictationAction, G_VARIANT_TYPE_STRING);
  g_signal_connect(dictation, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* word, gpointer data) {
                     auto* self = static_cast<SingleInstance*>(data);
                     if (self->dictation_ && word) self->dictation_(g_variant_get_string(word, nullptr));
                   }),
                   this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(dictation));
  g_object_unref(dictation);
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
    flush_session_bus();
    role_ = Role::forwarded;
    return;
  } else {
    problem_ = "another copy owns " + id;
  }
  // Reached only when registration failed or another copy owns the id; the null app_ tells the
  // destructor there is nothing to undo.
  g_object_unref(app_);
  app_ = nullptr;
}

SingleInstance::~SingleInstance() {
  if (!app_) return;
  // Disconnecting comes before the unref, so a GApplication still referenced elsewhere cannot send
  // its activate signal to a destroyed object.
  g_signal_handlers_disconnect_by_data(app_, this);
  if (g_application_get_default() == app_) g_application_set_default(nullptr);
  g_object_unref(app_);
}

}  // namespace host::gtk
