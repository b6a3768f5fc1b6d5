// The StatusNotifierItem tray on a private session bus, with a fake watcher standing in for
// the desktop's panel and a client calling the item as a panel would.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "host/sni/sni_tray_host.hpp"
#include "tests/support/glib_test_support.hpp"

namespace {

using host::sni::SniTrayHost;
using host::sni::TrayBackend;
using sni_test::eventually;
using sni_test::LoopThread;

constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface>
</node>)xml";

// Opens a separate connection for each caller instead of GLib's shared one, so closing the
// watcher's leaves the client's alone. The caller owns the result, which is null when connecting
// fails.
GDBusConnection* connect_to(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// Owns org.kde.StatusNotifierWatcher on its own connection and records every registration.
class FakeWatcher {
 public:
  FakeWatcher(LoopThread& loop, const std::string& address) : loop_(loop) {
    // GDBus delivers method calls to the main context of the thread that registered the object, so
    // the setup has to run on the loop's thread.
    loop_.run([&] {
      bus_ = connect_to(address);
      node_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&FakeWatcher::on_method, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      // The name is requested only after the object is exported. An item that reacts to the name
      // appearing can then call RegisterStatusNotifierItem at once.
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
          nullptr);
      if (reply) g_variant_unref(reply);
    });
  }
  ~FakeWatcher() {
    loop_.run([&] {
      // Closing makes the bus release the name at once, even if something else still holds a
      // reference to the connection. A later FakeWatcher depends on that to take the name.
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
      g_dbus_node_info_unref(node_);
    });
  }

  std::vector<std::string> registered() {
    // on_method appends on the loop's thread while a test polls from its own, so the list is
    // copied under the lock.
    std::lock_guard lock(mutex_);
    return registered_;
  }

 private:
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeWatcher*>(self_ptr);
    const char* service = nullptr;
    // "&s" borrows the string from params, so it must be copied into registered_ before this
    // handler returns.
    g_variant_get(params, "(&s)", &service);
    {
      std::lock_guard lock(self->mutex_);
      self->registered_.push_back(service);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  LoopThread& loop_;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> registered_;
};

// Fills the picture with bytes that count up from seed and wrap at 256, so a swapped channel
// shows. image(2, 1, 10) holds 10 to 17, and image(1, 1, 200) holds 200 to 203.
host::RgbaImage image(uint32_t w, uint32_t h, uint8_t seed) {
  host::RgbaImage icon{w, h, {}};
  for (uint32_t i = 0; i < w * h * 4; ++i) icon.pixels.push_back(uint8_t(seed + i));
  return icon;
}

// Each test gets its own bus daemon, a client connection that plays the panel, and a host that has
// no tray yet. The watcher is left out, so a test can decide whether one exists before it builds.
class SniTray : public ::testing::Test {
 protected:
  void SetUp() override {
    g_autofree gchar* daemon = g_find_program_in_path("dbus-daemon");
    if (!daemon) GTEST_SKIP() << "no dbus-daemon";
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    address_ = g_test_dbus_get_bus_address(bus_);
    client_ = connect_to(address_);
    ASSERT_NE(client_, nullptr);
    host_ = std::make_unique<SniTrayHost>(host::sni::SniOptions{.bus_address = address_});
  }
  void TearDown() override {
    // TearDown runs after a skipped SetUp too, and then there is no bus to take down.
    if (!bus_) return;
    // The host is destroyed on the loop where its trays were built. It and the watcher go before
    // the bus, while their connections still have a daemon to talk to.
    main_.run([&] { host_.reset(); });
    watcher_.reset();
    g_object_unref(client_);
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  host::TraySetup setup() {
    host::TraySetup setup;
    setup.id = "main";
    setup.icon = image(2, 1, 10);
    setup.menu = {{"quit", "Quit", true}};
    // Both callbacks capture the fixture, so the host must not outlive it; TearDown resets host_
    // first.
    setup.on_menu = [this](const std::string& id) {
      std::lock_guard lock(mutex_);
      chosen_.push_back(id);
    };
    setup.on_event = [this](const host::TrayEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      // Pushed under the same lock as the event, so event_threads_[i] is the thread that delivered
      // events_[i].
      event_threads_.push_back(std::this_thread::get_id());
    };
    return setup;
  }

  std::shared_ptr<host::Tray> build_with_watcher() {
    // The watcher must be there before build(), which fails when it finds neither a watcher nor a
    // display.
    watcher_ = std::make_unique<FakeWatcher>(watcher_loop_, address_);
    auto tray = main_.run([&] { return host_->build(setup()); });
    EXPECT_TRUE(tray.has_value()) << tray.error();
    EXPECT_TRUE(eventually([&] { return !watcher_->registered().empty(); }));
    // The name the item registered under is the destination for every later call().
    item_name_ = watcher_->registered().at(0);
    return tray.value_or(nullptr);
  }

  // Calls the item (or its menu) as a panel would. Null on a D-Bus error, kept in `error_`.
  GVariant* call(const char* path, const char* interface, const char* method, GVariant* args) {
    // A floating args is consumed by the call, and the caller must unref the reply. error_ is
    // overwritten each time, so it is empty after a success.
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(client_, item_name_.c_str(), path, interface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    error_ = error ? error->message : "";
    g_clear_error(&error);
    return reply;
  }
  GVariant* item_property(const char* name) {
    GVariant* reply = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    // Get wraps its answer in a variant. Unpacking "v" gives a new reference, so value stays valid
    // after reply is released, and the caller must unref it.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }
  std::string pixmap_text() {
    GVariant* value = item_property("IconPixmap");
    // The failure comes back as text, so the comparison in the test prints the D-Bus reason.
    if (!value) return "error: " + error_;
    gchar* text = g_variant_print(value, FALSE);
    std::string out = text;
    g_free(text);
    g_variant_unref(value);
    return out;
  }
  void call_item(const char* method) {
    GVariant* reply = call("/StatusNotifierItem", "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", 5, 6));
    // ASSERT leaves only this helper, not the test that called it.
    ASSERT_NE(reply, nullptr) << error_;
    g_variant_unref(reply);
  }
  std::vector<host::TrayEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> chosen() {
    std::lock_guard lock(mutex_);
    return chosen_;
  }

  GTestDBus* bus_ = nullptr;
  std::string address_;
  GDBusConnection* client_ = nullptr;
  LoopThread main_;
  // A second loop lets the watcher answer while main_ is busy in build(). Both loops are declared
  // before watcher_ and host_, so they are destroyed after them.
  LoopThread watcher_loop_;
  std::unique_ptr<FakeWatcher> watcher_;
  std::unique_ptr<SniTrayHost> host_;
  std::string item_name_;
  std::string error_;
  // Guards events_, event_threads_ and chosen_, which the callbacks fill while the test thread
  // reads.
  std::mutex mutex_;
  std::vector<host::TrayEvent> events_;
  std::vector<std::thread::id> event_threads_;
  std::vector<std::string> chosen_;
};

TEST_F(SniTray, RegistersWithTheWatcherAndExportsItsIcon) {
  auto tray = build_with_watcher();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id(), "main");
  EXPECT_EQ(host_->find("main"), tray);
  EXPECT_EQ(host_->find("other"), nullptr);
  EXPECT_EQ(host_->backend("main"), TrayBackend::status_notifier);
  EXPECT_TRUE(item_name_.starts_with("org.kde.StatusNotifierItem-")) << item_name_;

  // RGBA 10,11,12,13 | 14,15,16,17 goes out as ARGB.
  EXPECT_EQ(pixmap_text(), "[(2, 1, [0x0d, 0x0a, 0x0b, 0x0c, 0x11, 0x0e, 0x0f, 0x10])]");
  struct Expected {
    const char* property;
    const char* text;
  };
  for (auto [property, text] : {Expected{"Category", "'ApplicationStatus'"}, Expected{"Status", "'Active'"},
                                Expected{"Title", "'Scrivlet'"}, Expected{"ItemIsMenu", "false"},
                                Expected{"Menu", "objectpath '/MenuBar'"}}) {
    GVariant* value = item_property(property);
    ASSERT_NE(value, nullptr) << property << ": " << error_;
    // TRUE adds type annotations where the text alone is ambiguous, so Menu must be an object path
    // and not just a string that looks like one.
    gchar* printed = g_variant_print(value, TRUE);
    EXPECT_STREQ(printed, text) << property;
    g_free(printed);
    g_variant_unref(value);
  }

  // The first tray is still held here, so its id is taken and the second build is refused instead
  // of replacing it.
  auto again = main_.run([&] { return host_->build(setup()); });
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "a tray with the id \"main\" exists already");
}

TEST_F(SniTray, SetIconFromAnotherThreadSwapsThePixmapAndSignalsNewIcon) {
  auto tray = build_with_watcher();
  ASSERT_TRUE(tray);
  // Atomic because the signal handler counts on the watcher loop's thread while the test thread
  // reads.
  std::atomic<int> new_icons{0};
  // Signals arrive on the main context of the subscribing thread. The test thread runs no loop, so
  // the subscription is made on one that does.
  guint subscription = watcher_loop_.run([&] {
    return g_dbus_connection_signal_subscribe(
        client_, nullptr, "org.kde.StatusNotifierItem", "NewIcon", "/StatusNotifierItem", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer count) {
          ++*static_cast<std::atomic<int>*>(count);
        },
        &new_icons, nullptr);
  });
  // A round trip on the client's connection: its match rule is in place at the bus afterwards.
  GVariant* id = g_dbus_connection_call_sync(client_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                             G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(id, nullptr);
  g_variant_unref(id);

  ASSERT_TRUE(tray->set_icon(image(1, 1, 200)).has_value());  // from the test thread, not the main loop's
  // Seed 200 gives the RGBA bytes c8 c9 ca cb, and moving alpha to the front gives cb c8 c9 ca.
  EXPECT_EQ(pixmap_text(), "[(1, 1, [0xcb, 0xc8, 0xc9, 0xca])]");
  EXPECT_TRUE(eventually([&] { return new_icons == 1; }));

  // A malformed picture is refused and leaves the icon as it was.
  auto refused = tray->set_icon(host::RgbaImage{2, 2, std::vector<uint8_t>(3)});
  ASSERT_FALSE(refused.has_value());
  // Four bytes for each of the 2 * 2 pixels make 16.
  EXPECT_EQ(refused.error(), "icon of 2x2 pixels needs 16 RGBA bytes, got 3");
  EXPECT_EQ(pixmap_text(), "[(1, 1, [0xcb, 0xc8, 0xc9, 0xca])]");

  // The handler points at new_icons on this stack frame, so it has to be gone before the test
  // returns.
  watcher_loop_.run([&] { g_dbus_connection_signal_unsubscribe(client_, subscription); });
  EXPECT_EQ(new_icons, 1);
}

TEST_F(SniTray, ActivateIsOneLeftClickOnTheMainLoop) {
  auto tray = build_with_watcher();
  ASSERT_TRUE(tray);
  call_item("Activate");
  // The event is delivered through the main loop, so it may come after the reply to Activate;
  // hence the wait.
  ASSERT_TRUE(eventually([&] { return events().size() == 1; }));
  auto click = events()[0];
  EXPECT_EQ(click.kind, host::TrayEventKind::click);
  EXPECT_EQ(click.button, host::MouseButton::left);
  EXPECT_EQ(event_threads_[0], main_.id());

  call_item("SecondaryActivate");
  ASSERT_TRUE(eventually([&] { return events().size() == 2; }));
  EXPECT_EQ(events()[1].button, host::MouseButton::middle);

  // With the menu on a left click the item says so and Activate is no click.
  ASSERT_TRUE(tray->set_menu_on_left_click(true).has_value());
  GVariant* is_menu = item_property("ItemIsMenu");
  ASSERT_NE(is_menu, nullptr);
  EXPECT_TRUE(g_variant_get_boolean(is_menu));
  g_variant_unref(is_menu);
  call_item("Activate");
  call_item("ContextMenu");
  // Still the two clicks from before. Opening the menu chooses nothing either, so chosen_ stays
  // empty.
  EXPECT_EQ(events().size(), 2u);
  EXPECT_TRUE(chosen().empty());
}

TEST_F(SniTray, MenuOffersQuitAndReportsItsClick) {
  auto tray = build_with_watcher();
  ASSERT_TRUE(tray);
  // Asks for everything below the root, id 0: depth -1 sets no limit, and the null builder makes
  // an empty list of property names. In the reply, Quit has id 1, the id used for the events
  // below.
  GVariant* layout = call("/MenuBar", "com.canonical.dbusmenu", "GetLayout", g_variant_new("(iias)", 0, -1, nullptr));
  ASSERT_NE(layout, nullptr) << error_;
  gchar* printed = g_variant_print(layout, FALSE);
  EXPECT_STREQ(printed,
               "(1, (0, {'children-display': <'submenu'>}, [<(1, {'label': <'Quit'>, 'enabled': <true>, "
               "'visible': <true>}, @av [])>]))");
  g_free(printed);
  g_variant_unref(layout);

  struct Event {
    int id;
    const char* event;
    bool accepted;
  };
  // Hovering and a click on the root are accepted but choose nothing, and the unknown id 7 gets a
  // D-Bus error. The one real click comes last, so a wrong choice from an earlier row would stand
  // before it in chosen_.
  for (auto [id, event, accepted] : {Event{1, "hovered", true}, Event{0, "clicked", true}, Event{7, "clicked", false},
                                     Event{1, "clicked", true}}) {
    GVariant* reply = call("/MenuBar", "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, event, g_variant_new_int32(0), 0u));
    EXPECT_EQ(reply != nullptr, accepted) << id << " " << event << " " << error_;
    if (reply) g_variant_unref(reply);
  }
  ASSERT_TRUE(eventually([&] { return !chosen().empty(); }));
  EXPECT_EQ(chosen(), std::vector<std::string>{"quit"});
  // A menu choice goes to on_menu alone and is not reported as a tray event as well.
  EXPECT_TRUE(events().empty());
}

TEST_F(SniTray, RegistersAgainWithAWatcherThatReplacesTheFirst) {
  auto tray = build_with_watcher();
  ASSERT_TRUE(tray);
  std::string first = item_name_;
  // The reset must be a step of its own. Plain assignment would construct the new watcher before
  // destroying the old one, and it would ask for a name that is still owned.
  watcher_.reset();  // the panel goes away ...
  watcher_ = std::make_unique<FakeWatcher>(watcher_loop_, address_);  // ... and comes back
  ASSERT_TRUE(eventually([&] { return !watcher_->registered().empty(); }));
  // The new watcher started with an empty list, so this entry is a fresh registration, made once
  // and under the unchanged item name.
  EXPECT_EQ(watcher_->registered(), std::vector<std::string>{first});
}

TEST_F(SniTray, WithoutWatcherOrDisplayBuildFailsWithTheReason) {
  // No FakeWatcher was created, so the message has to give both reasons: no watcher, and no
  // display for the other kind of icon.
  auto tray = main_.run([&] { return host_->build(setup()); });
  ASSERT_FALSE(tray.has_value());
  EXPECT_EQ(tray.error(), "no StatusNotifier watcher on the session bus; and no display for a status icon");
  // A failed build leaves nothing behind under the id.
  EXPECT_EQ(host_->find("main"), nullptr);
}

}  // namespace
