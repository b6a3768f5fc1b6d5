#pragma once
// A connection of our own to the session bus for talking to the desktop portal: property reads,
// plain calls, the portal's request/response pattern, and signal subscriptions delivered on a
// thread of the connection's own (so no signal waits for the GTK main loop).
#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

namespace host::portal {

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// What a portal request answered: 0 success, 1 cancelled by the user, 2 ended otherwise.
struct PortalResponse {
  uint32_t code = 2;
  Variant results;  // a{sv}
};

class PortalBus {
 public:
  static std::expected<std::shared_ptr<PortalBus>, std::string> connect();
  ~PortalBus();
  PortalBus(const PortalBus&) = delete;
  PortalBus& operator=(const PortalBus&) = delete;

  // The `version` property of a portal interface; an error when the portal lacks it.
  std::expected<uint32_t, std::string> interface_version(const char* interface, std::chrono::milliseconds timeout);
  std::expected<Variant, std::string> property(const char* interface, const char* name,
                                               std::chrono::milliseconds timeout);

  // A method that replies at once (the reply's tuple), on the portal's main object or on one of
  // its sessions or requests. Takes ownership of a floating `params`.
  std::expected<Variant, std::string> call(const char* interface, const char* method, GVariant* params,
                                           std::chrono::milliseconds timeout, const char* path = kPortalPath);

  // A method that answers later through a Request object's Response signal. `params` gets the
  // method's options with the handle token already in, adds its own and returns the parameters
  // (g_variant_new(..., options) ends the builder). Waits until the response, the timeout or a
  // stop request (then the request is closed so the desktop drops any dialog it shows).
  std::expected<PortalResponse, std::string> request(const char* interface, const char* method,
                                                     const std::function<GVariant*(GVariantBuilder* options)>& params,
                                                     std::chrono::milliseconds timeout, std::stop_token stop = {});

  // Delivers the signal's parameters on the connection's thread until unsubscribe().
  // `path` and `arg0` may be null (any).
  unsigned subscribe(const char* interface, const char* member, const char* path, const char* arg0,
                     std::function<void(GVariant* params)> on_signal);
  void unsubscribe(unsigned id);

  // A token unique within this connection, for handle_token and session_handle_token.
  std::string new_token();
  // The object path the portal gives a session or request created with `token`.
  std::string object_path(const char* kind, const std::string& token) const;

 private:
  explicit PortalBus(GDBusConnection* connection);
  void run_on_thread(const std::function<void()>& work);

  GDBusConnection* connection_;
  std::string sender_part_;  // the unique name as it appears in portal object paths
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace host::portal
