#include "host/portal/global_shortcuts_route.hpp"

#include <cstring>

#include "common/debug_quote.hpp"
#include "common/log.hpp"

namespace host::portal {

namespace {

auto log() { return common::logger("host::portal::global_shortcuts"); }

constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
// Desktops file the shortcut under the session token (KDE: with the app id, empty for programs
// outside a sandbox): it must stay the same from one start to the next.
constexpr const char* kSessionToken = "scrivlet_dictation";
constexpr const char* kShortcutId = "dictation";
constexpr const char* kDescription = "Dictate while held";
constexpr auto kQuickAnswer = std::chrono::seconds(25);
constexpr auto kUserAnswer = std::chrono::minutes(5);

// a(sa{sv}) with our one shortcut.
GVariant* shortcut_list(const std::string& preferred_trigger) {
  GVariantBuilder entry;
  g_variant_builder_init(&entry, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&entry, "{sv}", "description", g_variant_new_string(kDescription));
  g_variant_builder_add(&entry, "{sv}", "preferred_trigger", g_variant_new_string(preferred_trigger.c_str()));
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  g_variant_builder_add(&list, "(s@a{sv})", kShortcutId, g_variant_builder_end(&entry));
  return g_variant_builder_end(&list);
}

// The session handle of a CreateSession response: a string in the documented interface, an object
// path in some portal versions.
std::string session_handle_of(GVariant* results) {
  GVariant* value = g_variant_lookup_value(results, "session_handle", nullptr);
  if (!value) return {};
  std::string handle;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    handle = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  return handle;
}

// The trigger the desktop reports for our shortcut in an a(sa{sv}) list; nullopt when the list
// does not have it.
std::optional<std::string> our_trigger(GVariant* shortcuts) {
  std::optional<std::string> trigger;
  GVariantIter iter;
  g_variant_iter_init(&iter, shortcuts);
  const char* id = nullptr;
  GVariant* props = nullptr;
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
    if (std::strcmp(id, kShortcutId) == 0) {
      const char* description = nullptr;
      trigger = g_variant_lookup(props, "trigger_description", "&s", &description) ? description : "";
    }
    g_variant_unref(props);
  }
  return trigger;
}

// The "shortcuts" entry of a response's results.
std::optional<std::string> our_trigger_in_results(GVariant* results) {
  GVariant* shortcuts = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
  if (!shortcuts) return std::nullopt;
  auto trigger = our_trigger(shortcuts);
  g_variant_unref(shortcuts);
  return trigger;
}

std::string response_error(const char* method, uint32_t code) {
  return std::string("the desktop ") + (code == 1 ? "cancelled " : "refused ") + method;
}

}  // namespace

GlobalShortcutsRoute::GlobalShortcutsRoute(std::shared_ptr<PortalBus> bus, std::string desktop)
    : bus_(std::move(bus)), desktop_(std::move(desktop)) {}

GlobalShortcutsRoute::~GlobalShortcutsRoute() { stop(); }

std::expected<void, std::string> GlobalShortcutsRoute::start(const std::vector<KeyCode>& keys,
                                                             std::function<void(HotkeySignal)> on_signal) {
  std::lock_guard start_lock(start_mutex_);
  if (!subscriptions_.empty()) return std::unexpected("the desktop shortcut route is already running");
  const Trigger trigger = trigger_for(keys);
  if (trigger.proposed) {
    log()->info("the hotkey has no key a desktop shortcut can use; proposing {}", trigger.display);
  }

  // Plasma 5.27 registers shortcuts only from this non-standard option and ignores
  // BindShortcuts' list; other desktops ignore the option.
  auto created = bus_->request(
      kInterface, "CreateSession",
      [&](GVariantBuilder* options) {
        g_variant_builder_add(options, "{sv}", "session_handle_token", g_variant_new_string(kSessionToken));
        g_variant_builder_add(options, "{sv}", "shortcuts", shortcut_list(trigger.xdg));
        return g_variant_new("(a{sv})", options);
      },
      kQuickAnswer);
  if (!created) return std::unexpected("cannot open a desktop shortcut session: " + created.error());
  if (created->code != 0) return std::unexpected(response_error("the shortcut session", created->code));
  const std::string session = session_handle_of(created->results.get());
  if (session.empty()) return std::unexpected("the desktop's shortcut session came without a handle");

  {
    std::lock_guard lock(mutex_);
    session_ = session;
    on_signal_ = std::move(on_signal);
    filter_ = {};
    wanted_ = trigger;
    trigger_description_.clear();
    binding_ = closed_by_desktop_ = false;
  }
  for (const char* member : {"Activated", "Deactivated", "ShortcutsChanged"}) {
    subscriptions_.push_back(bus_->subscribe(kInterface, member, kPortalPath, nullptr,
                                             [this, member](GVariant* p) { on_portal_signal(member, p); }));
  }
  subscriptions_.push_back(bus_->subscribe("org.freedesktop.portal.Session", "Closed", session.c_str(), nullptr,
                                           [this](GVariant*) { on_portal_signal("Closed", nullptr); }));

  auto listed = bus_->request(
      kInterface, "ListShortcuts",
      [&](GVariantBuilder* options) { return g_variant_new("(oa{sv})", session.c_str(), options); },
      kQuickAnswer);
  std::optional<std::string> known;
  if (listed && listed->code == 0) {
    known = our_trigger_in_results(listed->results.get());
    std::lock_guard lock(mutex_);
    trigger_description_ = known.value_or("");
  } else {
    log()->warn("listing the desktop's shortcuts failed: {}", listed ? response_error("ListShortcuts", listed->code)
                                                                      : listed.error());
  }
  // A shortcut the desktop already knows (registered from the option on Plasma 5.27, kept from
  // an earlier start on Plasma 6) fires without binding. Binding it again would open System
  // Settings on Plasma 5.27, so only an unknown shortcut is bound; that may ask the user.
  if (!known) bind_in_background(trigger);
  const RouteInfo now = info();
  log()->info("desktop shortcut session {} open; trigger {}", session, common::debug_quote(now.trigger));
  return {};
}

void GlobalShortcutsRoute::bind_in_background(const Trigger& trigger) {
  std::string session;
  {
    std::lock_guard lock(mutex_);
    binding_ = true;
    session = session_;
  }
  binder_ = std::jthread([this, session, xdg = trigger.xdg](std::stop_token stop) {
    auto bound = bus_->request(
        kInterface, "BindShortcuts",
        [&](GVariantBuilder* options) {
          return g_variant_new("(o@a(sa{sv})sa{sv})", session.c_str(), shortcut_list(xdg), "", options);
        },
        kUserAnswer, stop);
    std::lock_guard lock(mutex_);
    binding_ = false;
    if (!bound || bound->code != 0) {
      log()->warn("binding the desktop shortcut failed: {}",
                  bound ? response_error("BindShortcuts", bound->code) : bound.error());
      return;
    }
    if (auto trigger = our_trigger_in_results(bound->results.get())) trigger_description_ = *trigger;
    log()->info("desktop shortcut bound; trigger {}", common::debug_quote(trigger_description_));
  });
}

void GlobalShortcutsRoute::on_portal_signal(const char* member, GVariant* params) {
  if (std::strcmp(member, "Closed") == 0) {
    std::lock_guard lock(mutex_);
    closed_by_desktop_ = true;
    log()->warn("the desktop closed the shortcut session");
    return;
  }
  const char* session = nullptr;
  if (std::strcmp(member, "ShortcutsChanged") == 0) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(oa(sa{sv}))"))) return;
    GVariant* shortcuts = nullptr;
    g_variant_get(params, "(&o@a(sa{sv}))", &session, &shortcuts);
    auto trigger = our_trigger(shortcuts);
    g_variant_unref(shortcuts);
    std::lock_guard lock(mutex_);
    if (session_ == session && trigger) trigger_description_ = *trigger;
    return;
  }
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) {
    log()->warn("ignoring a {} signal of type {}", member, g_variant_get_type_string(params));
    return;
  }
  const char* id = nullptr;
  guint64 timestamp = 0;
  GVariant* options = nullptr;
  g_variant_get(params, "(&o&st@a{sv})", &session, &id, &timestamp, &options);
  g_variant_unref(options);
  std::optional<HotkeySignal> edge;
  std::function<void(HotkeySignal)> deliver;
  {
    std::lock_guard lock(mutex_);
    if (session_ != session || std::strcmp(id, kShortcutId) != 0) return;
    edge = std::strcmp(member, "Activated") == 0 ? filter_.activated() : filter_.deactivated();
    deliver = on_signal_;
    if (edge == HotkeySignal::release) {
      log()->info("desktop shortcut released ({} repeated activations ignored)", filter_.repeats());
    }
  }
  // Called on the bus thread, one signal after another, so edges arrive in order.
  if (edge && deliver) deliver(*edge);
}

std::expected<void, std::string> GlobalShortcutsRoute::rebind(const std::vector<KeyCode>& keys) {
  std::function<void(HotkeySignal)> on_signal;
  {
    std::lock_guard lock(mutex_);
    if (session_.empty()) return std::unexpected("the desktop shortcut route is not running");
    if (trigger_for(keys).xdg == wanted_.xdg) return {};
    on_signal = on_signal_;
  }
  // A new session asks for the new keys; where the user has assigned keys on the desktop, the
  // desktop keeps them and info() says where to change them.
  stop();
  return start(keys, std::move(on_signal));
}

void GlobalShortcutsRoute::stop() {
  std::lock_guard start_lock(start_mutex_);
  if (binder_.joinable()) {
    binder_.request_stop();
    binder_.join();
  }
  for (unsigned id : subscriptions_) bus_->unsubscribe(id);
  subscriptions_.clear();
  std::string session;
  {
    std::lock_guard lock(mutex_);
    session.swap(session_);
    on_signal_ = nullptr;
  }
  if (!session.empty()) {
    auto closed = bus_->call("org.freedesktop.portal.Session", "Close", nullptr, std::chrono::seconds(5),
                             session.c_str());
    if (!closed) log()->warn("closing the desktop shortcut session failed: {}", closed.error());
  }
}

// The desktop files the shortcut under the session token; KDE lists it by that name.
std::string GlobalShortcutsRoute::changed_in() const {
  if (desktop_ == "KDE") return std::string("System Settings → Shortcuts → ") + kSessionToken;
  return "the desktop's keyboard shortcut settings";
}

std::string GlobalShortcutsRoute::advice_locked() const {
  if (closed_by_desktop_) return "The desktop ended the shortcut session: restart Scrivlet to use the hotkey again.";
  std::string advice;
  if (wanted_.proposed) {
    advice = "Desktop shortcuts need a key besides modifiers, so " + wanted_.display +
             " was proposed instead of your hotkey. ";
  }
  if (binding_) return advice + "Confirm the shortcut in the dialog the desktop shows.";
  if (trigger_description_.empty()) {
    return advice + "No keys are assigned to \"" + kDescription + "\" yet: assign them in " + changed_in() + ".";
  }
  // Desktops keep the keys a user chose over the ones a program asks for: a new hotkey on the
  // settings page does not reach them.
  return advice + "The desktop keeps this shortcut: change it in " + changed_in() + ".";
}

RouteInfo GlobalShortcutsRoute::info() const {
  std::lock_guard lock(mutex_);
  return RouteInfo{
      .name = desktop_.empty() ? "desktop shortcut" : "desktop shortcut (" + desktop_ + ")",
      .trigger = trigger_description_,
      .advice = advice_locked(),
      .changed_in = changed_in(),
  };
}

}  // namespace host::portal
