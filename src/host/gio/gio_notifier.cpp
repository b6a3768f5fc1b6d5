/*
 * Sends each notice as an asynchronous D-Bus call and learns from the reply which id the server
 * gave it. That id is stored under the summary and passed along with the next notice of the same
 * summary, which makes the server replace the old one. The id table is shared by every notifier in
 * the process and by replies still under way. When the bus or the service is missing, the notice's
 * text goes to the log.
 */
#include "host/gio/gio_notifier.hpp"

#include <gio/gio.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/log.hpp"

namespace host::gio {
namespace {

constexpr const char* kTarget = "app_lib::host::notifier";

// The server's id of the last notice of each summary: a repeated failure replaces its earlier
// notice, and leaves a different one (a database kept aside) standing. Shared with the replies,
// which may arrive after the notifier is gone.
struct ShownIds {
  std::mutex mutex;
  std::map<std::string, uint32_t> by_summary;

  uint32_t get(const std::string& summary) {
    std::lock_guard lock(mutex);
    auto it = by_summary.find(summary);
    // 0 tells the server to show a new notice. If the first "Disk full" is answered with 17, the
    // next one sends 17 and takes its place.
    return it == by_summary.end() ? 0 : it->second;
  }
  void set(const std::string& summary, uint32_t id) {
    std::lock_guard lock(mutex);
    by_summary[summary] = id;
  }
};
using Ids = std::shared_ptr<ShownIds>;
Ids shown_ids() {
  static Ids ids = std::make_shared<ShownIds>();
  return ids;
}

// The notification specification fixes these numbers, so they are spelled out and do not depend on
// the enum's order.
guchar urgency_byte(Notice::Urgency urgency) {
  switch (urgency) {
    case Notice::Urgency::low: return 0;
    case Notice::Urgency::normal: return 1;
    case Notice::Urgency::critical: return 2;
  }
  return 1;
}

// Everything the reply needs, owned by the call itself: on_reply touches no member of the
// notifier, which may be destroyed by then.
struct Pending {
  Ids ids;
  std::string summary;
  std::string body;
};

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back ownership of the Pending allocated in notify, so it is freed on the failure path
  // too.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    // No notification service (a bare window manager): the log keeps what the user missed.
    common::logger(kTarget)->warn("🔔 Desktop notification not shown ({}): {}: {}", error ? error->message : "no reply",
                                  pending->summary, pending->body);
    g_clear_error(&error);
    return;
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  pending->ids->set(pending->summary, id);
}

// GVariant strings must be valid UTF-8: an invalid sequence (a path's bytes) is replaced.
std::string valid_utf8(const std::string& text) {
  gchar* fixed = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

}  // namespace

GioNotifier::~GioNotifier() {
  if (connection_) g_object_unref(connection_);
}

GDBusConnection* GioNotifier::connection() {
  // A failed connection is remembered and not tried again, so later notices go straight to the log
  // without blocking on the bus.
  if (connection_ || bus_failed_) return connection_;
  GError* error = nullptr;
  connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!connection_) {
    bus_failed_ = true;
    common::logger(kTarget)->warn("🔔 No session bus for desktop notifications: {}", error ? error->message : "unknown");
    g_clear_error(&error);
  }
  return connection_;
}

void GioNotifier::notify(const Notice& notice) {
  std::string summary = valid_utf8(notice.summary);
  std::string body = valid_utf8(notice.body);
  common::logger(kTarget)->info("🔔 Notifying: {}", summary);
  GDBusConnection* bus = nullptr;
  {
    std::lock_guard lock(mutex_);
    bus = connection();
    // The extra reference keeps the connection alive once the lock is released; the call below
    // takes its own, so this one is dropped right after.
    if (bus) g_object_ref(bus);
  }
  if (!bus) {
    common::logger(kTarget)->warn("🔔 Desktop notification not shown: {}: {}", summary, body);
    return;
  }
  auto ids = shown_ids();
  GVariantBuilder hints;
  // The urgency must be a byte variant, as the specification gives that hint this type.
  // g_variant_new consumes the builder, so it needs no clearing.
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(urgency_byte(notice.urgency)));
  // In order: application name, id to replace, no icon, summary, body, no actions, the hints, and
  // -1 to let the server choose how long to show it. The strings are copied into args, so moving
  // them into Pending below is fine, and the call consumes the floating args.
  GVariant* args = g_variant_new("(susss@asa{sv}i)", kAppName, ids->get(summary), "", summary.c_str(), body.c_str(),
                                 g_variant_new_strv(nullptr, 0), &hints, -1);
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_reply,
                         new Pending{ids, std::move(summary), std::move(body)});
  g_object_unref(bus);
}

}  // namespace host::gio
