/* A desktop panel's StatusNotifier watcher, as far as a tray item sees it: owns
 * org.kde.StatusNotifierWatcher on the session bus, says a host is registered, and prints
 * "ready" once it owns the name and "registered NAME" for each item that registers.
 * Runs until killed.
 */
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>

static const char* kXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "</interface></node>";

static GPtrArray* items;

static void on_method(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* interface,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  (void)bus, (void)path, (void)interface, (void)data;
  const gchar* service = NULL;
  g_variant_get(params, "(&s)", &service);
  if (g_str_equal(method, "RegisterStatusNotifierItem")) {
    /* An item may give its object path instead of a bus name: then it is the sender's. */
    const gchar* name = service[0] == '/' ? sender : service;
    g_ptr_array_add(items, g_strdup(name));
    printf("registered %s\n", name);
    fflush(stdout);
  }
  g_dbus_method_invocation_return_value(invocation, NULL);
}

static GVariant* on_property(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* interface,
                             const gchar* name, GError** error, gpointer data) {
  (void)bus, (void)sender, (void)path, (void)interface, (void)error, (void)data;
  if (g_str_equal(name, "IsStatusNotifierHostRegistered")) return g_variant_new_boolean(TRUE);
  if (g_str_equal(name, "ProtocolVersion")) return g_variant_new_int32(0);
  return g_variant_new_strv((const gchar* const*)items->pdata, items->len);
}

static void on_acquired(GDBusConnection* bus, const gchar* name, gpointer data) {
  (void)bus, (void)name, (void)data;
  printf("ready\n");
  fflush(stdout);
}

static void on_lost(GDBusConnection* bus, const gchar* name, gpointer data) {
  (void)bus, (void)data;
  fprintf(stderr, "sni_watcher: cannot own %s\n", name);
  exit(1);
}

static void on_bus(GDBusConnection* bus, const gchar* name, gpointer node) {
  (void)name;
  static const GDBusInterfaceVTable vtable = {on_method, on_property, NULL, {0}};
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", ((GDBusNodeInfo*)node)->interfaces[0], &vtable,
                                    NULL, NULL, NULL);
}

int main(void) {
  items = g_ptr_array_new_with_free_func(g_free);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, NULL);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_bus,
                 on_acquired, on_lost, node, NULL);
  g_main_loop_run(g_main_loop_new(NULL, FALSE));
  return 0;
}
