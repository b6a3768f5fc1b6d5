/*
 * Gives each tray a StatusNotifierItem on the session bus or, when that cannot be had, a GTK
 * status icon, and keeps the trays by id. build() checks the icon, connects and tries the
 * notifier; on the fallback it also watches the bus, so the tray can change backend later.
 * Backends report clicks and menu choices through the callbacks from actions(), which lead to the
 * setup's handlers. Setters carry their change into the main context captured at build time. The
 * host's mutex covers the id map and the serial, not the state inside a tray.
 */
#include "host/sni/sni_tray_host.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>

#include <gio/gio.h>

#include "common/log.hpp"
#include "host/sni/sni_item.hpp"
#include "host/sni/status_icon.hpp"
#include "host/sni/tray_formats.hpp"

namespace host::sni {

namespace {

using Outcome = std::expected<void, std::string>;

auto log() { return common::logger("host::sni"); }

// How long a caller on another thread waits for a busy main loop before giving up.
constexpr auto kMainLoopWait = std::chrono::seconds(5);

// Runs `work` in `context` (at once when this thread owns it) and waits for its outcome.
Outcome run_in_context(GMainContext* context, std::function<Outcome()> work) {
  // The owning thread must not wait below: it would block the very loop that has to run the work.
  if (g_main_context_is_owner(context)) return work();
  // Held by both the waiting caller and the queued callback, so work that runs after the caller
  // has timed out still has somewhere valid to store its outcome.
  struct Pending {
    std::function<Outcome()> work;
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Outcome> outcome;
  };
  auto pending = std::make_shared<Pending>();
  pending->work = std::move(work);
  g_main_context_invoke_full(
      context, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto& p = **static_cast<std::shared_ptr<Pending>*>(data);
        // The work runs before the lock is taken; holding the lock here would keep a timed-out
        // caller from returning until the work ended.
        Outcome outcome = p.work();
        std::lock_guard lock(p.mutex);
        p.outcome = std::move(outcome);
        p.done.notify_all();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Pending>(pending), +[](gpointer data) { delete static_cast<std::shared_ptr<Pending>*>(data); });
  std::unique_lock lock(pending->mutex);
  // The predicate covers an outcome stored before the wait begins as well as spurious wake-ups. A
  // timeout does not cancel the work: the change may still be applied after the caller has
  // received the error.
  if (!pending->done.wait_for(lock, kMainLoopWait, [&] { return pending->outcome.has_value(); })) {
    return std::unexpected(std::string("the main loop did not answer within 5 s"));
  }
  return *pending->outcome;
}

// A handler's exception must not unwind through GLib's C frames.
template <class F>
void deliver(const char* what, F&& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    log()->error("the tray's {} handler failed: {}", what, e.what());
  }
}

struct BusDeleter {
  void operator()(GDBusConnection* bus) const { g_object_unref(bus); }
};
using BusPtr = std::unique_ptr<GDBusConnection, BusDeleter>;

// An empty address gives the process's shared session connection; any other opens a new one, where
// the flags ask for client authentication and the message bus handshake. Either way the result
// owns one reference.
std::expected<BusPtr, std::string> connect(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* bus =
      address.empty()
          ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)
          : g_dbus_connection_new_for_address_sync(
                address.c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
  if (!bus) {
    // The message is copied first because g_clear_error frees it.
    std::string text = error ? error->message : "no session bus";
    g_clear_error(&error);
    return std::unexpected("no session bus: " + text);
  }
  return BusPtr(bus);
}

// Blocks for at most 3000 ms. A failed or timed-out call counts as "no owner", which leads build()
// to the status icon.
bool has_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace

// One tray with its current backend. Queued setters hold a shared_from_this() reference, so an
// Item has to be created through make_shared, and it stays alive until they have run.
class SniTrayHost::Item : public Tray, public std::enable_shared_from_this<Item> {
 public:
  // Takes over the caller's reference to the context; the destructor releases it.
  Item(TraySetup setup, GMainContext* context) : setup_(std::move(setup)), context_(context) {
    menu_on_left_click_ = setup_.menu_on_left_click;
  }
  ~Item() override {
    // The watch and the backend both hold callbacks with a plain pointer to this item, so they go
    // first; the backend's callbacks can also reach popup_, which therefore outlives it.
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    backend_.reset();
    popup_.reset();
    g_main_context_unref(context_);
  }

  const std::string& id() const override { return setup_.id; }

  Outcome set_icon(const RgbaImage& icon) override {
    // Checked on the caller's thread, so a bad icon is refused without waiting for the main loop.
    // The lambda copies the icon because it may run after this call has timed out.
    if (auto checked = check_icon(icon); !checked) return checked;
    return run_in_context(context_, [self = shared_from_this(), icon]() -> Outcome {
      self->backend_->set_icon(icon);
      return {};
    });
  }

  Outcome set_menu_on_left_click(bool enabled) override {
    return run_in_context(context_, [self = shared_from_this(), enabled]() -> Outcome {
      // The flag steers our own activate callback, the next call informs the backend. Both change
      // within one callback on the main loop, so no click is handled between them.
      self->menu_on_left_click_ = enabled;
      self->backend_->set_item_is_menu(enabled);
      return {};
    });
  }

  bool is_shown() const override { return backend_ && backend_->is_shown(); }

  TrayActions actions() {
    // The backend belongs to this item and goes before it, so a plain pointer serves.
    return TrayActions{
        .activate = [this](int x, int y) { menu_on_left_click_ ? show_menu(x, y) : click(MouseButton::left); },
        .secondary_activate = [this] { click(MouseButton::middle); },
        .show_menu = [this](int x, int y) { show_menu(x, y); },
        .menu_chosen = [this](const std::string& id) { choose(id); },
    };
  }

  // A StatusNotifierItem for this tray on `bus`. Error: why there is none.
  std::expected<std::unique_ptr<TrayBackendImpl>, std::string> status_notifier(GDBusConnection* bus,
                                                                                const std::string& bus_name,
                                                                                const SniOptions& options) {
    if (!has_owner(bus, kWatcherName)) return std::unexpected(std::string("no StatusNotifier watcher on the session bus"));
    // The left-click flag is the current one, not the one in setup_, so a change made while the
    // status icon was showing carries over.
    SniItemSetup setup{.bus_name = bus_name,
                       .title = options.title,
                       .app_id = options.app_id,
                       .icon = setup_.icon,
                       .menu = setup_.menu,
                       .item_is_menu = menu_on_left_click_};
    auto sni = make_sni_item(bus, std::move(setup), actions());
    if (!sni) return std::unexpected("the StatusNotifier watcher refused the tray: " + sni.error());
    return sni;
  }

  // A status icon stands in until a StatusNotifier watcher appears (a panel that starts after us,
  // as at a login with autostart); then the tray moves there.
  void watch_for_watcher(BusPtr bus, std::string bus_name, SniOptions options) {
    // Stored before the watch starts, since on_watcher_appeared() needs all three to build the new
    // item.
    bus_ = std::move(bus);
    bus_name_ = std::move(bus_name);
    options_ = std::move(options);
    // GLib also reports a name that is already owned, which covers a watcher that arrived between
    // build()'s check and this call.
    watch_id_ = g_bus_watch_name_on_connection(
        bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer self_ptr) {
          static_cast<Item*>(self_ptr)->on_watcher_appeared();
        },
        nullptr, this, nullptr);
  }


  const TraySetup& setup() const { return setup_; }
  GMainContext* context() const { return context_; }

  // Says which type backend_ holds. build() changes it for the fallback, and on_watcher_appeared()
  // changes it back after the move.
  TrayBackend kind = TrayBackend::status_notifier;
  std::unique_ptr<TrayBackendImpl> backend_;

 private:
  // The desktop reports one activation per click, not a press and a release.
  void click(MouseButton button) {
    if (!setup_.on_event) return;
    deliver("click", [&] { setup_.on_event(TrayEvent{TrayEventKind::click, button, ButtonState::up}); });
  }

  void choose(const std::string& id) {
    if (setup_.on_menu) deliver("menu", [&] { setup_.on_menu(id); });
  }

  void show_menu(int x, int y) {
    if (!gtk_ready()) return;  // no display: the exported menu is the only one
    // Created on first use and then reused. Choices go through choose(), the same path as those
    // from the exported menu.
    if (!popup_) popup_ = std::make_unique<PopupMenu>(setup_.menu, [this](const std::string& id) { choose(id); });
    popup_->show_at(x, y);
  }

  void on_watcher_appeared() {
    if (kind == TrayBackend::status_notifier) return;
    auto sni = status_notifier(bus_.get(), bus_name_, options_);
    // The watch stays active here, so the next watcher to appear gets another attempt.
    if (!sni) {
      log()->warn("a StatusNotifier watcher appeared but the tray stays a status icon: {}", sni.error());
      return;
    }
    log()->info("a StatusNotifier watcher appeared; the tray icon moves there");
    // No further move is needed. Zeroing the id keeps the destructor from unwatching twice, and
    // assigning backend_ destroys the status icon only after its replacement exists.
    g_bus_unwatch_name(watch_id_);
    watch_id_ = 0;
    backend_ = std::move(*sni);
    kind = TrayBackend::status_notifier;
  }

  TraySetup setup_;
  GMainContext* context_;
  bool menu_on_left_click_ = false;
  std::unique_ptr<PopupMenu> popup_;
  BusPtr bus_;
  std::string bus_name_;
  SniOptions options_;
  guint watch_id_ = 0;
};

SniTrayHost::SniTrayHost(SniOptions options) : options_(std::move(options)) {}
SniTrayHost::~SniTrayHost() = default;

std::expected<std::shared_ptr<Tray>, std::string> SniTrayHost::build(TraySetup setup) {
  if (auto checked = check_icon(setup.icon); !checked) return std::unexpected(checked.error());
  unsigned serial;
  {
    std::lock_guard lock(mutex_);
    if (trays_.contains(setup.id)) return std::unexpected("a tray with the id \"" + setup.id + "\" exists already");
    // Taken under the lock so that bus names differ between trays: with pid 4120 the second build
    // gets org.kde.StatusNotifierItem-4120-2. The lock is then dropped, so the blocking D-Bus
    // calls below do not hold up find().
    serial = ++serial_;
  }
  auto item = std::make_shared<Item>(std::move(setup), g_main_context_ref_thread_default());

  const std::string bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(serial);
  std::string why_not_sni;
  auto bus = connect(options_.bus_address);
  if (!bus) {
    why_not_sni = bus.error();
  } else if (auto sni = item->status_notifier(bus->get(), bus_name, options_); sni) {
    item->backend_ = std::move(*sni);
  } else {
    why_not_sni = sni.error();
  }
  if (!item->backend_) {
    // Without a display neither form of tray is possible, so the notifier's reason is passed on in
    // the error.
    if (!gtk_ready()) return std::unexpected(why_not_sni + "; and no display for a status icon");
    log()->info("{}; showing a GtkStatusIcon instead", why_not_sni);
    item->backend_ = make_status_icon(options_.title, item->setup().icon, item->actions());
    item->kind = TrayBackend::status_icon;
    // Without a connection there is nothing to watch, and the tray remains a status icon.
    if (bus) item->watch_for_watcher(std::move(*bus), bus_name, options_);
  }

  std::lock_guard lock(mutex_);
  trays_[item->id()] = item;
  return item;
}

std::shared_ptr<Tray> SniTrayHost::find(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

// Empty for an unknown id. The answer can change from status_icon to status_notifier during a
// tray's life.
std::optional<TrayBackend> SniTrayHost::backend(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second->kind;
}

}  // namespace host::sni
