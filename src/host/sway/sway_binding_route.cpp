/*
 * Binds a key combination in sway over its IPC socket and turns the resulting binding events into
 * press and release signals. start() opens one connection for commands and one for events, which a
 * reader thread blocks on; rebind() swaps the combination, and stop() removes it and joins the
 * reader. A helper shell started with each binding removes it if this process dies. These calls
 * and info() share one mutex, which the reader does not take.
 */
#include "host/sway/sway_binding_route.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "common/log.hpp"

extern char** environ;

namespace host::sway {

namespace {

// sway's nop does nothing, so these strings act as labels: read_events() compares an event's
// command with them to recognise our bindings and tell press from release.
constexpr const char* kPressCommand = "nop scrivlet-dictation press";
constexpr const char* kReleaseCommand = "nop scrivlet-dictation release";

// Left and right keys share one name, as sway's modifiers have no side. Null means "not a
// modifier", and sway_combination() then treats the key as a normal one.
const char* sway_name(KeyCode key) {
  using N = KeyCode::Name;
  switch (key.name) {
    case N::LeftCommand:
    case N::RightCommand: return "Mod4";
    case N::Option:
    case N::RightOption: return "Mod1";
    case N::LeftControl:
    case N::RightControl: return "Ctrl";
    case N::LeftShift:
    case N::RightShift: return "Shift";
    default: return nullptr;
  }
}

// The watchdog: a shell that waits on a socket only we hold the other end of. When we end
// without a word (a crash, a kill), the socket closes and it removes the bindings through
// swaymsg; told "keep" (we removed them or bound others ourselves), it leaves them be.
// $0: the commands; $1: sway's socket, empty for $SWAYSOCK.
constexpr const char* kWatchdogScript =
    "read -r word; [ \"$word\" = keep ] || exec swaymsg ${1:+-s \"$1\"} -- \"$0\"";

// Returns our end of the socket and the shell's pid; unbind() later closes the one and reaps the
// other.
std::expected<std::pair<int, pid_t>, std::string> start_watchdog(const std::string& socket_path,
                                                                 const std::string& unbind_commands) {
  int ends[2];
  // Close-on-exec matters for our end: a copy inherited by some other child would keep the socket
  // open after a crash, and the shell would never see it close.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return std::unexpected(std::string("socketpair: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on descriptor 0 does not inherit close-on-exec, so the shell can read from it.
  posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Has to follow the duplications above, since it closes the original of ends[1] in the child
  // along with everything else from 3 up.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A session of its own: whatever ends our process group leaves it running.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::string script = kWatchdogScript;
  const char* argv[] = {"sh", "-c", script.c_str(), unbind_commands.c_str(), socket_path.c_str(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(ends[1]);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (spawned != 0) {
    ::close(ends[0]);
    return std::unexpected(std::string("cannot start the binding watchdog: ") + std::strerror(spawned));
  }
  return std::pair{ends[0], pid};
}

std::string unbind_commands(const std::string& combination) {
  return "unbindsym --no-repeat " + combination + "; unbindsym --release " + combination;
}

}  // namespace

// Modifiers keep the order given and repeats collapse: LeftCommand, RightCommand, Option, Space
// gives "Mod4+Mod1+space".
std::expected<std::string, std::string> sway_combination(const std::vector<KeyCode>& keys) {
  using N = KeyCode::Name;
  std::vector<std::string> modifiers;
  std::string key;
  for (KeyCode k : keys) {
    if (const char* modifier = sway_name(k)) {
      if (std::find(modifiers.begin(), modifiers.end(), modifier) == modifiers.end()) modifiers.push_back(modifier);
      continue;
    }
    // The letter case relies on A to Z being consecutive enumerators: C lies two past A and
    // becomes "c".
    std::string name;
    if (k.name == N::Space) name = "space";
    else if (k.name >= N::A && k.name <= N::Z) name = std::string(1, static_cast<char>('a' + (static_cast<int>(k.name) - static_cast<int>(N::A))));
    else return std::unexpected("sway cannot bind the key " + to_debug_string(k));
    if (!key.empty()) return std::unexpected(std::string("sway binds one normal key with its modifiers, not two"));
    key = name;
  }
  if (key.empty())
    return std::unexpected(std::string("sway cannot bind modifiers alone: add a normal key (such as Super + Alt + Space)"));
  std::string combination;
  for (const auto& m : modifiers) combination += m + "+";
  return combination + key;
}

SwayBindingRoute::~SwayBindingRoute() { stop(); }

// Expects commands_ to be open and mutex_ to be held by the caller.
std::expected<void, std::string> SwayBindingRoute::bind(const std::string& combination) {
  // Flags match those of the unbind below: sway removes a binding only with the flags it was made with.
  auto bound = run_commands(*commands_, "bindsym --no-repeat " + combination + " " + kPressCommand + "; bindsym --release " +
                                            combination + " " + kReleaseCommand);
  if (!bound) {
    unbind();
    return bound;
  }
  // Set only once sway has accepted both bindings; unbind() takes a non-empty value to mean there
  // is something to remove.
  combination_ = combination;
  // The binding works without a watchdog, so a failed start is logged and bind() still succeeds.
  if (auto watchdog = start_watchdog(socket_path_, unbind_commands(combination)); watchdog) {
    std::tie(watchdog_, watchdog_pid_) = *watchdog;
  } else {
    common::logger("host::sway")->warn("⚠️ {}: a crash would leave the bindings in sway", watchdog.error());
  }
  return {};
}

void SwayBindingRoute::unbind() {
  // "keep" has to arrive before the close, or the shell would run its own unbind and could remove
  // a newer binding of the same keys. MSG_NOSIGNAL avoids a SIGPIPE if the shell is already gone,
  // and waitpid leaves no zombie.
  if (watchdog_ >= 0) {
    (void)::send(watchdog_, "keep\n", 5, MSG_NOSIGNAL);
    ::close(watchdog_);
    ::waitpid(watchdog_pid_, nullptr, 0);
    watchdog_ = -1;
    watchdog_pid_ = 0;
  }
  if (combination_.empty() || !commands_) return;
  (void)run_commands(*commands_, unbind_commands(combination_));
  combination_.clear();
}

std::expected<void, std::string> SwayBindingRoute::start(const std::vector<KeyCode>& keys,
                                                         std::function<void(HotkeySignal)> on_signal) {
  std::lock_guard lock(mutex_);
  if (commands_) return std::unexpected(std::string("already started"));
  auto combination = sway_combination(keys);
  if (!combination) return std::unexpected(combination.error());
  auto commands = IpcConnection::open(socket_path_);
  if (!commands) return std::unexpected(commands.error());
  // A separate connection keeps events from mixing with the replies to commands.
  auto events = IpcConnection::open(socket_path_);
  if (!events) return std::unexpected(events.error());
  // Subscribing before binding means a press right after the bind is not lost: it waits in the
  // socket until the reader starts.
  auto subscribed = events->request(IpcType::subscribe, R"(["binding"])");
  if (!subscribed) return std::unexpected(subscribed.error());
  if (!nlohmann::json::parse(*subscribed, nullptr, false).value("success", false))
    return std::unexpected("sway refused the binding events: " + *subscribed);
  // A non-null commands_ also marks the route as started, so a failed bind has to reset it to
  // allow another start().
  commands_ = std::make_unique<IpcConnection>(std::move(*commands));
  if (auto bound = bind(*combination); !bound) {
    commands_.reset();
    return bound;
  }
  events_ = std::make_unique<IpcConnection>(std::move(*events));
  reader_ = std::thread([this, on_signal = std::move(on_signal)] { read_events(on_signal); });
  return {};
}

// Runs on the reader thread, and so does on_signal. The loop ends when a read fails, which stop()
// brings about by shutting the connection down.
void SwayBindingRoute::read_events(std::function<void(HotkeySignal)> on_signal) {
  for (;;) {
    auto message = events_->read();
    if (!message) return;
    if (message->type != static_cast<uint32_t>(IpcType::binding_event)) continue;
    auto event = nlohmann::json::parse(message->payload, nullptr, false);
    if (event.is_discarded() || !event.contains("binding")) continue;
    // Bindings of the user's own arrive here too; their commands match neither label and are
    // ignored.
    const std::string command = event["binding"].value("command", std::string());
    if (command == kPressCommand) on_signal(HotkeySignal::press);
    else if (command == kReleaseCommand) on_signal(HotkeySignal::release);
  }
}

std::expected<void, std::string> SwayBindingRoute::rebind(const std::vector<KeyCode>& keys) {
  std::lock_guard lock(mutex_);
  if (!commands_) return std::unexpected(std::string("not started"));
  auto combination = sway_combination(keys);
  // The old binding stays when the new combination cannot be bound.
  if (!combination) return std::unexpected(combination.error());
  // The event connection and the reader carry on unchanged, because the labels are the same for
  // every combination.
  unbind();
  return bind(*combination);
}

void SwayBindingRoute::stop() {
  std::unique_lock lock(mutex_);
  unbind();
  commands_.reset();
  if (events_) events_->shutdown();
  // Moved out under the lock, so a second stop() finds no thread to join.
  std::thread reader = std::move(reader_);
  // Released during the join: a handler still running on the reader thread may call info(), which
  // needs this mutex.
  lock.unlock();
  if (reader.joinable()) reader.join();
  lock.lock();
  // Freed only after the join, since the reader uses it until its loop ends.
  events_.reset();
}

RouteInfo SwayBindingRoute::info() const {
  std::lock_guard lock(mutex_);
  return RouteInfo{.name = "sway binding",
                   .trigger = combination_,
                   .advice = "Scrivlet adds this binding to sway while it runs and removes it when it quits, or "
                             "after a crash."};
}

}  // namespace host::sway
