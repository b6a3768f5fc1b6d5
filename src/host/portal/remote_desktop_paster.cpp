/*
 * Pastes by sending key events through a remote desktop session of the portal. The session is
 * opened on a background thread, at construction and again when a paste finds none, because the
 * desktop may ask the user first. mutex_ guards the session handle, the flags and the last error,
 * and changed_ wakes a paste that waits for the outcome. A refusal stops further attempts until
 * ask_again, while other failures are tried again at the next paste. The grant's token is kept in
 * a file so a later start can restore it.
 */
#include "host/portal/remote_desktop_paster.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <cerrno>
#include <cstring>

#include <array>
#include <fstream>

#include "common/log.hpp"
#include "host/xtest/primary_selection.hpp"

namespace host::portal {

namespace {

auto log() { return common::logger("host::portal::remote_desktop"); }

constexpr const char* kInterface = "org.freedesktop.portal.RemoteDesktop";
constexpr uint32_t kKeyboard = 1;
constexpr uint32_t kPersistUntilRevoked = 2;
constexpr auto kQuickAnswer = std::chrono::seconds(25);
// Start waits for the user where the desktop asks for consent.
constexpr auto kUserAnswer = std::chrono::minutes(5);

// Keys that would turn Ctrl+V into another shortcut while held. Lock keys are toggles and stay.
constexpr std::array<int32_t, 11> kModifiers = {
    XKB_KEY_Shift_L, XKB_KEY_Shift_R, XKB_KEY_Control_L, XKB_KEY_Control_R, XKB_KEY_Alt_L,           XKB_KEY_Alt_R,
    XKB_KEY_Super_L, XKB_KEY_Super_R, XKB_KEY_Meta_L,    XKB_KEY_Meta_R,    XKB_KEY_ISO_Level3_Shift};

// A missing or empty file gives an empty token, which leads to a start without restoring.
std::string read_token(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string token;
  std::getline(in, token);
  return token;
}

// Replaced whole or not at all, and readable by the user only from the start: the token lets
// the program type into windows without asking again.
void write_token(const std::filesystem::path& file, const std::string& token) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // Written beside the target, so the rename stays within one file system and replaces the old
  // token in one step.
  const std::string partial = file.string() + ".partial";
  const std::string text = token + "\n";
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // A short write counts as a failure, so a cut-off token never replaces a whole one.
  bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                 ::fsync(fd) == 0;
  // close comes first in the condition so that the descriptor is closed even when the write
  // failed.
  if (fd >= 0) written = ::close(fd) == 0 && written;
  if (!written || ::rename(partial.c_str(), file.c_str()) != 0) {
    log()->warn("cannot keep the remote desktop grant in {}: {}", file.string(), std::strerror(errno));
    ::unlink(partial.c_str());
  }
}

constexpr const char* kRefused = "remote interaction was refused on the desktop";

// Code 1 has to give a text that starts with kRefused, since the opener recognises a refusal by
// that prefix: "remote interaction was refused on the desktop (Start)".
std::string response_error(const char* step, uint32_t code) {
  if (code == 1) return std::string(kRefused) + " (" + step + ")";
  return std::string("the desktop ended the remote desktop session (") + step + ")";
}

}  // namespace

RemoteDesktopPaster::RemoteDesktopPaster(std::shared_ptr<PortalBus> bus, Options options)
    : bus_(std::move(bus)), options_(std::move(options)) {
  open_in_background();
}

RemoteDesktopPaster::~RemoteDesktopPaster() {
  {
    // The opener is stopped and joined without mutex_, which it needs to store its result.
    std::lock_guard lock(opener_mutex_);
    if (opener_.joinable()) {
      opener_.request_stop();
      opener_.join();
    }
  }
  // Done before the session is closed, so our own Close does not come back as a lost session.
  // mutex_ must not be held here: the callback takes it on the bus thread, and unsubscribe waits
  // for that thread.
  bus_->unsubscribe(closed_subscription_);
  std::string session;
  {
    std::lock_guard lock(mutex_);
    // The handle is moved out under the lock, so the slow call below runs without it.
    session.swap(session_);
  }
  if (!session.empty()) {
    (void)bus_->call("org.freedesktop.portal.Session", "Close", nullptr, std::chrono::seconds(5), session.c_str());
  }
}

// Does nothing while a session is open or being opened. opener_mutex_ is taken before mutex_, and
// mutex_ is released before opener_ is replaced, because the running opener takes it.
void RemoteDesktopPaster::open_in_background() {
  std::lock_guard opener_lock(opener_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (opening_ || !session_.empty()) return;
    opening_ = true;
  }
  // The previous opener has finished (opening_ was false): this join returns at once.
  opener_ = std::jthread([this](std::stop_token stop) {
    auto opened = open_session(stop);
    {
      std::lock_guard lock(mutex_);
      // The flag, the session and the error change under one lock, so a waiting paste never sees
      // the opening finished without its result.
      opening_ = false;
      if (opened) {
        session_ = *opened;
        fresh_ = true;
        refused_ = false;
        last_error_.clear();
      } else {
        last_error_ = opened.error();
        // Only a "cancelled by the user" answer counts as a refusal. A timeout or another end
        // leaves this false, so the next paste may try again.
        refused_ = last_error_.starts_with(kRefused);
        log()->warn("no remote desktop session: {}", last_error_);
      }
      changed_.notify_all();
    }
    // Runs on the opener's thread with no lock held. A hook that started another opener from here
    // would make the thread join itself.
    if (options_.on_change && !stop.stop_requested()) options_.on_change();
  });
}

// Goes through CreateSession, SelectDevices and Start in the order the portal requires. Once a
// handle exists, each failing step closes the session before it returns the error.
std::expected<std::string, std::string> RemoteDesktopPaster::open_session(std::stop_token stop) {
  auto created = bus_->request(
      kInterface, "CreateSession",
      [&](GVariantBuilder* options) {
        g_variant_builder_add(options, "{sv}", "session_handle_token", g_variant_new_string(bus_->new_token().c_str()));
        return g_variant_new("(a{sv})", options);
      },
      kQuickAnswer, stop);
  if (!created) return std::unexpected(created.error());
  if (created->code != 0) return std::unexpected(response_error("CreateSession", created->code));
  const char* handle = nullptr;
  // A lookup fails when the type differs, so both a string and an object path are tried.
  if (!g_variant_lookup(created->results.get(), "session_handle", "&s", &handle) &&
      !g_variant_lookup(created->results.get(), "session_handle", "&o", &handle)) {
    return std::unexpected("the desktop's remote desktop session came without a handle");
  }
  // `handle` points into the response, so it is copied for the calls, the callback and the return
  // value.
  const std::string session = handle;
  auto close_on_failure = [&](std::string error) -> std::expected<std::string, std::string> {
    (void)bus_->call("org.freedesktop.portal.Session", "Close", nullptr, std::chrono::seconds(5), session.c_str());
    return std::unexpected(std::move(error));
  };

  // Persistence needs version 2 of the interface and a place to keep the token; otherwise neither
  // persist_mode nor restore_token is sent.
  const bool restorable = options_.version >= 2 && !options_.restore_token_file.empty();
  const std::string restore_token = restorable ? read_token(options_.restore_token_file) : "";
  auto selected = bus_->request(
      kInterface, "SelectDevices",
      [&](GVariantBuilder* options) {
        g_variant_builder_add(options, "{sv}", "types", g_variant_new_uint32(kKeyboard));
        if (restorable) {
          g_variant_builder_add(options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
          // On a first run there is no token yet, and only the wish to persist is sent.
          if (!restore_token.empty()) {
            g_variant_builder_add(options, "{sv}", "restore_token", g_variant_new_string(restore_token.c_str()));
          }
        }
        return g_variant_new("(oa{sv})", session.c_str(), options);
      },
      kQuickAnswer, stop);
  if (!selected) return close_on_failure(selected.error());
  if (selected->code != 0) return close_on_failure(response_error("SelectDevices", selected->code));

  log()->info("starting a remote desktop session{}", options_.desktop == "GNOME" ? " (the desktop asks for consent)" : "");
  auto started = bus_->request(
      kInterface, "Start",
      [&](GVariantBuilder* options) { return g_variant_new("(osa{sv})", session.c_str(), "", options); },
      kUserAnswer, stop);
  if (!started) return close_on_failure(started.error());
  if (started->code != 0) return close_on_failure(response_error("Start", started->code));
  uint32_t devices = 0;
  // When the response has no "devices", this stays 0 and the session is closed as one without a
  // keyboard.
  g_variant_lookup(started->results.get(), "devices", "u", &devices);
  if (!(devices & kKeyboard)) return close_on_failure("the desktop granted no keyboard");
  const char* new_token = nullptr;
  // The new token replaces the one just used; when none comes, the file stays as it is.
  if (restorable && g_variant_lookup(started->results.get(), "restore_token", "&s", &new_token)) {
    write_token(options_.restore_token_file, new_token);
  }

  // Drops the subscription of the session before this one, then listens for the end of the new
  // one. The callback carries its own copy of the handle.
  bus_->unsubscribe(closed_subscription_);
  closed_subscription_ = bus_->subscribe("org.freedesktop.portal.Session", "Closed", session.c_str(), nullptr,
                                         [this, session](GVariant*) { forget_session(session); });
  log()->info("remote desktop session {} started", session);
  return session;
}

void RemoteDesktopPaster::forget_session(const std::string& session) {
  std::lock_guard lock(mutex_);
  // A late notice about an earlier session, or a second one about the same, must not clear the
  // session in use.
  if (session_ != session) return;
  log()->warn("the desktop closed the remote desktop session; the next paste opens another");
  session_.clear();
}

// Sends one press (1) or release (0). The builder is on the stack and is ended by g_variant_new,
// so nothing is left to free.
std::expected<void, std::string> RemoteDesktopPaster::keysym(const std::string& session, int32_t sym, bool pressed) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  auto sent = bus_->call(kInterface, "NotifyKeyboardKeysym",
                         g_variant_new("(oa{sv}iu)", session.c_str(), &options, sym, pressed ? 1u : 0u),
                         std::chrono::seconds(5));
  if (!sent) return std::unexpected(sent.error());
  return {};
}

// Returns the handle and whether this is the first paste in that session. A refusal fails at once,
// without waiting or asking the user again.
std::expected<std::pair<std::string, bool>, std::string> RemoteDesktopPaster::wait_for_session() {
  {
    std::lock_guard lock(mutex_);
    if (refused_) return std::unexpected(last_error_);
  }
  open_in_background();
  std::unique_lock lock(mutex_);
  // Ends when the opener reports success or failure, or after paste_wait; with a session already
  // open it returns immediately.
  changed_.wait_for(lock, options_.paste_wait, [&] { return !opening_; });
  if (session_.empty()) {
    // The opener goes on after this error, so a later paste can use the session once the user has
    // agreed.
    if (opening_) return std::unexpected("waiting for the desktop to allow remote interaction");
    return std::unexpected(last_error_.empty() ? "no remote desktop session" : last_error_);
  }
  // The exchange hands out `fresh_` once per session, so only its first paste spends the extra
  // key.
  return std::pair{session_, std::exchange(fresh_, false)};
}

std::expected<void, std::string> RemoteDesktopPaster::send_paste_keys(const std::string& session, bool fresh,
                                                                      bool shift_insert) {
  // The order is the point: the throwaway key, the releases, then the chord. A first paste sends 2
  // + 11 + 4 = 17 events, a later one 15.
  std::vector<std::pair<int32_t, bool>> keys;
  // GNOME drops the first key of a new session: spend it on a key no application uses.
  if (fresh) keys.insert(keys.end(), {{XKB_KEY_F24, true}, {XKB_KEY_F24, false}});
  // KWin keeps one keyboard state for all devices, so releasing the hotkey's modifiers here
  // stops them from joining Ctrl+V even while the user still holds them. (mutter counts keys
  // per device and ignores these releases: there the dictation's own duration has to do.)
  for (int32_t m : kModifiers) keys.emplace_back(m, false);
  const int32_t modifier = shift_insert ? XKB_KEY_Shift_L : XKB_KEY_Control_L;
  const int32_t key = shift_insert ? XKB_KEY_Insert : XKB_KEY_v;
  // The key goes down and up inside the modifier, so the application sees one complete shortcut
  // and nothing stays held.
  keys.insert(keys.end(), {{modifier, true}, {key, true}, {key, false}, {modifier, false}});
  for (auto [sym, pressed] : keys) {
    // The first failure ends the sequence and is returned, so press_paste can turn to a new
    // session.
    if (auto sent = keysym(session, sym, pressed); !sent) return sent;
  }
  return {};
}

std::expected<PasteSent, std::string> RemoteDesktopPaster::press_paste() {
  std::string error;
  // A session the desktop ended without our noticing yet fails at the first key: the paste is
  // tried once more in a new session.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Without a session there is no second attempt; the retry is for keys that were not taken.
    auto session = wait_for_session();
    if (!session) return std::unexpected(session.error());
    // After the session: PRIMARY is set as late as possible, and not at all when no key can go.
    PasteSent keys{.keys = "Shift+Insert", .hint = {}};
    // An unset hook and a null clipboard are treated alike: both end in Ctrl+V.
    auto board = options_.clipboard ? options_.clipboard() : nullptr;
    auto primary = board ? host::xtest::mirror_clipboard_to_primary(*board)
                         : std::unexpected(std::string("no clipboard to copy into the PRIMARY selection"));
    // Shift+Insert may read PRIMARY, so it is used only when the text has been put there. Ctrl+V
    // reads the clipboard itself.
    if (!primary) {
      log()->warn("pasting with Ctrl+V: {}", primary.error());
      keys = PasteSent{.keys = "Ctrl+V", .hint = kTerminalPasteHint};
    }
    auto sent = send_paste_keys(session->first, session->second, primary.has_value());
    if (sent) {
      log()->info("paste keys sent through the remote desktop portal ({})", keys.keys);
      return keys;
    }
    error = sent.error();
    log()->warn("the remote desktop portal did not take the keys: {}", error);
    // Clears the handle so the next round opens a new session, unless another has already taken
    // its place.
    forget_session(session->first);
  }
  return std::unexpected("the remote desktop portal did not take the keys: " + error);
}

// Stays true while no session is open, since the next paste may open one; only a refusal rules the
// keys out.
bool RemoteDesktopPaster::presses_keys() const {
  std::lock_guard lock(mutex_);
  return !refused_;
}

bool RemoteDesktopPaster::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

// Acts only after a refusal, so a repeated call does nothing. The refusal is cleared before the
// opener starts, because a waiting paste checks it first.
void RemoteDesktopPaster::ask_again() {
  {
    std::lock_guard lock(mutex_);
    if (!refused_) return;
    refused_ = false;
    last_error_.clear();
  }
  log()->info("asking the desktop again to allow remote interaction");
  open_in_background();
  // Tells at once that the refusal is gone; the opener calls the hook again when it has the
  // outcome.
  if (options_.on_change) options_.on_change();
}

RouteInfo RemoteDesktopPaster::route_info() const {
  std::string advice;
  if (options_.desktop == "GNOME") {
    advice = options_.version >= 2
                 ? "The desktop asks once to allow remote interaction: switch on \"Allow remote interaction\" and "
                   "press Share."
                 : "The desktop asks at every start to allow remote interaction: switch on \"Allow remote "
                   "interaction\" and press Share.";
  } else if (options_.desktop == "KDE") {
    advice = "The desktop shows a notification while Scrivlet may type into windows.";
  } else {
    advice = "The desktop may ask to allow remote control of the keyboard.";
  }
  // The state is read under the lock so that the flags and the error text belong together.
  std::lock_guard lock(mutex_);
  // A refusal replaces the desktop's advice, since the user has to act first. Another failure is
  // put in front of it: "Not available: the desktop granted no keyboard. The desktop may ask ...".
  // While a session is being opened, no earlier error is shown.
  if (refused_) {
    advice = "Remote interaction was refused: dictations stay on the clipboard, press Ctrl+V to paste them. Ask "
             "again to let Scrivlet paste.";
  } else if (session_.empty() && !opening_ && !last_error_.empty()) {
    advice = "Not available: " + last_error_ + ". " + advice;
  }
  return RouteInfo{.name = "remote-desktop portal", .trigger = "", .advice = advice};
}

}  // namespace host::portal
