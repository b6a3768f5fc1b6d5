/*
 * Exports a tray icon and its menu as two D-Bus objects and announces them to the StatusNotifier
 * watcher. make_sni_item() builds an SniItem and runs start(), which exports the objects, takes
 * the bus name, registers with the watcher and then follows that watcher's coming and going. After
 * that the item is driven from outside: GLib calls the static callbacks, which recover the object
 * from the user pointer and answer from setup_ or pass clicks on to actions_. The callbacks arrive
 * through the main context that was the thread default when start() ran, and no lock guards the
 * fields they share with the setters.
 */
#include "host/sni/sni_item.hpp"

#include "common/log.hpp"
#include "host/sni/tray_formats.hpp"

namespace host::sni {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Bounds each blocking call. start() makes up to three of them in a row, so it can hold its caller
// for about 9 seconds when nobody answers.
constexpr int kCallTimeoutMs = 3000;

// The order of the two interfaces matters: start() exports interfaces[0] as the item and
// interfaces[1] as the menu. GDBus also checks incoming calls and property reads against this
// text, so the handlers can rely on the argument types declared here, and a new method or property
// must be declared here before it can reach them.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// Gives up one full reference. A freshly built GVariant is floating and must be sunk before a
// VariantPtr holds it; replies from synchronous calls are already full references.
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Takes over the error and frees it. The caller's own pointer is left dangling, so callers return
// at once and do not use it again. A null error gives the general text.
std::string error_text(GError* error) {
  std::string text = error ? error->message : "unknown D-Bus error";
  g_clear_error(&error);
  return text;
}

// GLib holds the raw `this` for both objects and the name watch, so an item must stay at one
// address from start() until its destructor has withdrawn them.
class SniItem : public TrayBackendImpl {
 public:
  // Takes its own reference to the connection, so the caller may drop theirs. Nothing goes over
  // the bus until start().
  SniItem(GDBusConnection* bus, SniItemSetup setup, TrayActions actions)
      : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), setup_(std::move(setup)), actions_(std::move(actions)) {}

  // start() can stop after any step, so each undo is tied to the field that its step set. The
  // watch and the objects go first, which stops GLib from registering further work for an object
  // being torn down.
  ~SniItem() override {
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (item_id_) g_dbus_connection_unregister_object(bus_, item_id_);
    if (menu_id_) g_dbus_connection_unregister_object(bus_, menu_id_);
    if (owns_name_) {
      // Sent without a callback, so destruction does not wait for the bus to answer.
      g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "ReleaseName", g_variant_new("(s)", setup_.bus_name.c_str()), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
    if (node_) g_dbus_node_info_unref(node_);
    g_object_unref(bus_);
  }

  // Runs once per item. On an error it returns with the earlier steps still in place and leaves it
  // to the destructor to undo them. The objects are exported before the name is taken and
  // announced, so a tray host that reads the properties right after registration finds them.
  std::expected<void, std::string> start() {
    GError* error = nullptr;
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!node_) return std::unexpected(error_text(error));

    // One table serves both interfaces; the callbacks tell them apart by the interface name. The
    // setter is null because the XML declares each property read-only.
    static const GDBusInterfaceVTable vtable = {&SniItem::on_method, &SniItem::on_get_property, nullptr, {}};
    item_id_ = g_dbus_connection_register_object(bus_, kItemPath, node_->interfaces[0], &vtable, this, nullptr, &error);
    if (!item_id_) return std::unexpected(error_text(error));
    menu_id_ = g_dbus_connection_register_object(bus_, kMenuPath, node_->interfaces[1], &vtable, this, nullptr, &error);
    if (!menu_id_) return std::unexpected(error_text(error));

    // Owned synchronously so the watcher finds the name when we register it.
    VariantPtr reply(g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", setup_.bus_name.c_str(), 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error));
    if (!reply) return std::unexpected(error_text(error));
    guint32 result = 0;
    g_variant_get(reply.get(), "(u)", &result);
    // Without queueing, a name held by another connection gives 3 here instead of a place in the
    // queue (2). Just 1 means that the name became ours with this call, and owns_name_ is set only
    // then, so the destructor never releases a name it did not get.
    if (result != 1 /* primary owner */) return std::unexpected("the bus name " + setup_.bus_name + " is taken");
    owns_name_ = true;

    // A failure here, such as no watcher on the bus, fails the whole start, so the caller gets an
    // error and no icon that nobody would show.
    VariantPtr registered(g_dbus_connection_call_sync(bus_, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                                                      "RegisterStatusNotifierItem",
                                                      g_variant_new("(s)", setup_.bus_name.c_str()), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error));
    if (!registered) return std::unexpected(error_text(error));
    // Remembered before the watch begins, because the watch first reports the owner that is
    // already there. With the same owner stored, on_watcher_appeared() ignores that report; if
    // this lookup fails, the field stays empty and the report leads to a second registration.
    watcher_owner_ = name_owner(kWatcherName);
    watch_id_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &SniItem::on_watcher_appeared, &SniItem::on_watcher_vanished, this,
                                               nullptr);
    return {};
  }

  // The signal carries no image. It tells the host to read IconPixmap again, so the new icon must
  // be stored before the signal goes out.
  void set_icon(const RgbaImage& icon) override {
    setup_.icon = icon;
    emit(kItemPath, kItemInterface, "NewIcon", nullptr);
  }

  // Changes what the next read of ItemIsMenu returns; no signal goes out.
  void set_item_is_menu(bool is_menu) override { setup_.item_is_menu = is_menu; }

  // Registered with a watcher that is still there.
  bool is_shown() const override { return !watcher_owner_.empty(); }

 private:
  // Asks the bus for the unique name, such as ":1.42", behind a well-known one. Blocks for the
  // reply and gives an empty string on any failure, which the callers of watcher_owner_ read as no
  // watcher.
  std::string name_owner(const char* name) {
    VariantPtr reply(g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", name),
                                                 G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                 nullptr, nullptr));
    if (!reply) return {};
    const char* owner = nullptr;
    // `&s` lends a pointer into the reply, which stays valid until the returned string has copied
    // it.
    g_variant_get(reply.get(), "(&s)", &owner);
    return owner;
  }

  // The null destination broadcasts the signal. Floating `args` are taken over by the call, and
  // null stands for a signal without arguments.
  void emit(const char* path, const char* interface, const char* signal, GVariant* args) {
    g_dbus_connection_emit_signal(bus_, nullptr, path, interface, signal, args, nullptr);
  }

  // Registers again when the watcher name has a new owner, since a restarted watcher knows nothing
  // of earlier items. For example, a change from ":1.20" to ":1.57" registers, while a repeated
  // ":1.20" does nothing. The call is asynchronous because this runs in the main loop.
  static void on_watcher_appeared(GDBusConnection* bus, const gchar* name, const gchar* owner, gpointer self_ptr) {
    auto* self = static_cast<SniItem*>(self_ptr);
    if (self->watcher_owner_ == owner) return;
    self->watcher_owner_ = owner;
    common::logger("host::sni")->info("a new StatusNotifier watcher appeared; registering the tray again");
    g_dbus_connection_call(bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->setup_.bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           kCallTimeoutMs, nullptr, nullptr, nullptr);
  }

  // Clearing the owner makes is_shown() false and lets the next appearance pass the comparison
  // above. The objects and the bus name are kept, so a returning watcher needs just a new
  // registration. An owner that is already empty means there is no change to log.
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self_ptr) {
    auto* self = static_cast<SniItem*>(self_ptr);
    if (self->watcher_owner_.empty()) return;
    self->watcher_owner_.clear();
    common::logger("host::sni")->warn("the StatusNotifier watcher went away; the tray icon is not shown until one returns");
  }

  // Offers a single size as a one-entry array. The protocol wants four bytes per pixel, so a 22 by
  // 22 icon carries 1936 bytes. The byte array copies the pixels, so `argb` may go at the end of
  // the method, and `@ay` hands the floating array to the builder.
  GVariant* pixmaps() const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    auto argb = argb32_from_rgba(setup_.icon);
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", int(setup_.icon.width), int(setup_.icon.height), bytes);
    return g_variant_builder_end(&builder);
  }

  // Each value must have exactly the type that the XML gives its property. The last line answers
  // any name not matched above with a string, so a new property of another type needs its own
  // branch.
  GVariant* item_property(const std::string& name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(setup_.app_id.c_str());
    if (name == "Title") return g_variant_new_string(setup_.title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return pixmaps();
    // A null builder for an array format makes an empty array, here meaning no pixmaps.
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return g_variant_new("a(iiay)", nullptr);
    if (name == "ToolTip") {
      // The fields are icon name, icon pixmaps, title and text; just the title is filled.
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new("a(iiay)", nullptr), setup_.title.c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(setup_.item_is_menu);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    return g_variant_new_string("");  // the icon names and the theme path
  }

  // Needs no item state. The final line must stay an array of strings, the declared type of the
  // one property left over.
  static GVariant* menu_property(const std::string& name) {
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    return g_variant_new_strv(nullptr, 0);  // IconThemePath
  }

  // Returns a floating value that GDBus takes over. The error argument is unused because both
  // lookups give a value for any name.
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                                   const gchar* name, GError**, gpointer self_ptr) {
    auto* self = static_cast<SniItem*>(self_ptr);
    if (g_str_equal(interface, kItemInterface)) return self->item_property(name);
    return menu_property(name);
  }

  // --- the menu: id 0 is the root, the items are 1..n in their order ---

  bool known_id(int id) const { return id >= 0 && id <= int(setup_.menu.size()); }

  // Builds the property dictionary of one entry. `id` must have passed known_id(), as it is used
  // as an index without another check. A null or empty `wanted` asks for all the properties;
  // otherwise it filters them by key.
  GVariant* menu_item_properties(int id, GVariant* wanted) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    auto add = [&](const char* key, GVariant* value) {
      bool include = !wanted || g_variant_n_children(wanted) == 0;
      for (gsize i = 0; !include && i < g_variant_n_children(wanted); ++i) {
        const char* w = nullptr;
        g_variant_get_child(wanted, i, "&s", &w);
        include = g_str_equal(w, key);
      }
      if (include) {
        g_variant_builder_add(&props, "{sv}", key, value);
      } else {
        // add() owns the value it is given. One that was filtered out is still floating, so it is
        // sunk and released here or it would leak.
        g_variant_unref(g_variant_ref_sink(value));
      }
    };
    if (id == 0) {
      add("children-display", g_variant_new_string("submenu"));
    } else {
      // Protocol ids start at 1 and the vector at 0, so id 1 is menu[0]. This position is not the
      // same as the item's own `id` field, which menu_event() passes on.
      const TrayMenuItem& item = setup_.menu[id - 1];
      add("label", g_variant_new_string(dbusmenu_label(item.text).c_str()));
      add("enabled", g_variant_new_boolean(item.enabled));
      add("visible", g_variant_new_boolean(true));
    }
    return g_variant_builder_end(&props);
  }

  // Returns a node with its children. Just the root has any, so the recursion ends after one level
  // whatever the depth. Depth 0 gives the node alone; 1 gives the root and its items; the
  // protocol's -1 for unlimited also passes the test, and its children get a harmless -2.
  GVariant* layout(int id, int depth, GVariant* wanted) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0) {
      for (int child = 1; child <= int(setup_.menu.size()); ++child) {
        // Each child is boxed in a variant, because the declared type of the list is `av`.
        g_variant_builder_add(&children, "v", layout(child, depth - 1, wanted));
      }
    }
    return g_variant_new("(i@a{sv}@av)", id, menu_item_properties(id, wanted), g_variant_builder_end(&children));
  }

  // Acts on "clicked" alone; other events such as "hovered" are dropped. The lower bound is 1
  // because known_id() also lets the root through, and a disabled item is refused here even if the
  // host sends a click for it.
  void menu_event(int id, const char* event_id) {
    if (id >= 1 && id <= int(setup_.menu.size()) && g_str_equal(event_id, "clicked") && setup_.menu[id - 1].enabled) {
      actions_.menu_chosen(setup_.menu[id - 1].id);
    }
  }

  // Each branch answers the invocation exactly once, and answering gives it up, so the error paths
  // return at once.
  void menu_method(const std::string& method, GVariant* params, GDBusMethodInvocation* invocation) {
    if (method == "GetLayout") {
      gint32 parent = 0, depth = 0;
      GVariant* wanted = nullptr;
      g_variant_get(params, "(ii@as)", &parent, &depth, &wanted);
      // `@as` hands out a new reference, which this releases on every way out of the branch.
      VariantPtr hold(wanted);
      if (!known_id(parent)) return unknown_id(invocation, parent);
      // The revision stays 1 because the menu is not changed after construction.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", 1u, layout(parent, depth, wanted)));
    } else if (method == "GetGroupProperties") {
      GVariant* ids = nullptr;
      GVariant* wanted = nullptr;
      g_variant_get(params, "(@ai@as)", &ids, &wanted);
      VariantPtr hold_ids(ids), hold_wanted(wanted);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      auto add = [&](int id) { g_variant_builder_add(&out, "(i@a{sv})", id, menu_item_properties(id, wanted)); };
      // An empty id list asks for the whole menu: with two items the answer holds ids 0, 1 and 2.
      if (g_variant_n_children(ids) == 0) {
        for (int id = 0; id <= int(setup_.menu.size()); ++id) add(id);
      }
      for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
        gint32 id = 0;
        g_variant_get_child(ids, i, "i", &id);
        // Unknown ids are left out of the answer, unlike in GetLayout and GetProperty, where one
        // fails the call.
        if (known_id(id)) add(id);
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
    } else if (method == "GetProperty") {
      gint32 id = 0;
      const char* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      if (!known_id(id)) return unknown_id(invocation, id);
      // Built with all properties so that a missing key means that this entry has no such
      // property. The new dictionary is floating, so it is sunk to give the holder a reference to
      // release.
      VariantPtr props(g_variant_ref_sink(menu_item_properties(id, nullptr)));
      GVariant* value = g_variant_lookup_value(props.get(), name, nullptr);
      if (!value) {
        return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                     "menu item %d has no property %s", id, name);
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    } else if (method == "Event") {
      gint32 id = 0;
      const char* event_id = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event_id, nullptr, nullptr);
      if (!known_id(id)) return unknown_id(invocation, id);
      // Copied because `event_id` points into the parameters, which belong to the invocation and
      // may be freed once it is answered.
      std::string event = event_id;
      g_dbus_method_invocation_return_value(invocation, nullptr);  // answer before the handler runs (Quit ends us)
      menu_event(id, event.c_str());
    } else if (method == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      // Collects the events so that handlers run after the answer, as for a single Event. The ids
      // and texts are copied because the iterator's values do not outlive their step. With three
      // items, clicks on 1 and 9 answer with the error list [9], and then item 1 is handled.
      std::vector<std::pair<int, std::string>> chosen;
      gint32 id = 0;
      const char* event_id = nullptr;
      while (g_variant_iter_loop(events, "(i&svu)", &id, &event_id, nullptr, nullptr)) {
        if (known_id(id)) {
          chosen.emplace_back(id, event_id);
        } else {
          g_variant_builder_add(&errors, "i", id);
        }
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
      for (auto& [item, event] : chosen) menu_event(item, event.c_str());
    } else if (method == "AboutToShow") {
      // The layout is fixed, so the host never has to fetch it again before showing it. The group
      // form below says the same with two empty lists.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (method == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", nullptr, nullptr));
    }
  }

  // Answers and gives up the invocation, so callers must return straight after it.
  static void unknown_id(GDBusMethodInvocation* invocation, int id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d", id);
  }

  void item_method(const std::string& method, GVariant* params, GDBusMethodInvocation* invocation) {
    gint32 x = 0, y = 0;
    // Scroll has the signature (is), so the type check keeps its arguments from being read as a
    // position.
    if (g_variant_is_of_type(params, G_VARIANT_TYPE("(ii)"))) g_variant_get(params, "(ii)", &x, &y);
    // Answered first so that the host does not wait while an action runs. Scroll is accepted here
    // and has no action.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (method == "Activate") {
      actions_.activate(x, y);
    } else if (method == "SecondaryActivate") {
      actions_.secondary_activate();
    } else if (method == "ContextMenu") {
      actions_.show_menu(x, y);
    }
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<SniItem*>(self_ptr);
    if (g_str_equal(interface, kItemInterface)) {
      self->item_method(method, params, invocation);
    } else {
      self->menu_method(method, params, invocation);
    }
  }

  // An own reference, released last in the destructor because the steps before it still use the
  // connection.
  GDBusConnection* bus_;
  SniItemSetup setup_;
  TrayActions actions_;
  GDBusNodeInfo* node_ = nullptr;
  // In the three ids, 0 means not registered; GLib does not hand out 0 for a success.
  guint item_id_ = 0;
  guint menu_id_ = 0;
  guint watch_id_ = 0;
  bool owns_name_ = false;
  // Unique bus name of the watcher last seen, empty while there is none. is_shown() and both watch
  // callbacks depend on it.
  std::string watcher_owner_;
};

}  // namespace

// The item is on the heap before start() hands out its address, and moving the unique_ptr later
// does not change that address. If start() fails, the item is destroyed on return, which undoes
// the steps already taken, and the caller gets just the error text.
std::expected<std::unique_ptr<TrayBackendImpl>, std::string> make_sni_item(GDBusConnection* bus, SniItemSetup setup,
                                                                           TrayActions actions) {
  auto item = std::make_unique<SniItem>(bus, std::move(setup), std::move(actions));
  if (auto started = item->start(); !started) return std::unexpected(started.error());
  return item;
}

}  // namespace host::sni
