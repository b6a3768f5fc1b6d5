#pragma once
// The paste keys through the RemoteDesktop portal: a keyboard-only session held for the program's
// life. The portal cannot tell which window has the focus, so the dictation is put in PRIMARY as
// well and Shift+Insert pressed: GUI fields paste the clipboard with it, terminals PRIMARY. Where
// PRIMARY cannot be set, Ctrl+V, and the panel tells terminal users their key.
// The session is opened as soon as the paster exists, so the desktop's consent dialog (GNOME
// asks at every session) comes when the user starts the program, not over the window they are
// dictating into, and the first paste does not wait the ~2 s a new session takes.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/clipboard.hpp"
#include "host/portal/portal_bus.hpp"

namespace host::portal {

class RemoteDesktopPaster : public Paster {
 public:
  struct Options {
    uint32_t version = 1;                   // the portal interface's; 2 brings restore tokens
    std::filesystem::path restore_token_file;  // where a version 2 grant is kept between starts
    std::string desktop;                    // "GNOME", "KDE", …: shapes the advice
    std::chrono::milliseconds paste_wait{15000};  // how long a paste waits for the session
    // Holds the dictation when a paste is asked for; none: Ctrl+V.
    std::function<std::shared_ptr<Clipboard>()> clipboard;
    // Called (from any thread) when a session opened, failed or was refused: what route_info()
    // says has changed.
    std::function<void()> on_change;
  };
  RemoteDesktopPaster(std::shared_ptr<PortalBus> bus, Options options);
  ~RemoteDesktopPaster() override;

  std::expected<PasteSent, std::string> press_paste() override;
  RouteInfo route_info() const override;
  // After the user refused remote interaction no paste asks again (the dialog would open over the
  // window they dictate into): the text waits on the clipboard until they ask from the settings.
  bool presses_keys() const override;
  bool refused() const override;
  void ask_again() override;

 private:
  void open_in_background();
  std::expected<std::string, std::string> open_session(std::stop_token stop);
  // The open session (opened now if needed) and whether no key was sent in it yet.
  std::expected<std::pair<std::string, bool>, std::string> wait_for_session();
  std::expected<void, std::string> send_paste_keys(const std::string& session, bool fresh, bool shift_insert);
  std::expected<void, std::string> keysym(const std::string& session, int32_t sym, bool pressed);
  void forget_session(const std::string& session);

  std::shared_ptr<PortalBus> bus_;
  const Options options_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string session_;
  bool opening_ = false;
  bool fresh_ = false;  // no key sent in this session yet
  std::string last_error_;
  bool refused_ = false;
  unsigned closed_subscription_ = 0;

  std::mutex opener_mutex_;
  std::jthread opener_;
};

}  // namespace host::portal
