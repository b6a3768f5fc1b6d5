#pragma once
// Notices through the desktop's notification service (org.freedesktop.Notifications on the
// session bus), over GDBus. A notice replaces the previous one of the same summary, so repeated
// failures do not pile up on the screen.
#include <mutex>

#include "host/notifier.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace host::gio {

class GioNotifier : public Notifier {
 public:
  static constexpr const char* kAppName = "Scrivlet";
  GioNotifier() = default;
  ~GioNotifier() override;
  GioNotifier(const GioNotifier&) = delete;
  GioNotifier& operator=(const GioNotifier&) = delete;

  // The call is answered on the main loop's thread (the global default context).
  void notify(const Notice& notice) override;

 private:
  GDBusConnection* connection();  // under mutex_; nullptr without a session bus

  std::mutex mutex_;
  GDBusConnection* connection_ = nullptr;
  bool bus_failed_ = false;
};

}  // namespace host::gio
