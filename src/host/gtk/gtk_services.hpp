#pragma once
// The platform services that live on GTK itself: floating panels (windows of our own pages that
// float above everything and never take the focus) and the clipboard's text.
#include <chrono>
#include <memory>
#include <string>

#include "host/clipboard.hpp"
#include "host/panel.hpp"

namespace host::gtk {

class GtkApp;

class PanelWindowHost final : public host::PanelHost {
 public:
  explicit PanelWindowHost(GtkApp& app) : app_(app) {}
  // Main thread only.
  std::expected<std::shared_ptr<host::Panel>, std::string> build(const std::string& label, const std::string& page,
                                                                 const std::string& title,
                                                                 const host::PanelOptions& options) override;

 private:
  GtkApp& app_;
};

class TextClipboard final : public host::Clipboard {
 public:
  // `wait`: how long a call from another thread waits for the main thread before failing.
  explicit TextClipboard(GtkApp& app, std::chrono::milliseconds wait = std::chrono::seconds(2))
      : app_(app), wait_(wait) {}
  std::expected<void, std::string> write_text(const std::string& text) override;
  std::expected<std::string, std::string> read_text() override;
  std::expected<void, std::string> write_primary_text(const std::string& text) override;
  std::expected<std::string, std::string> read_primary_text() override;

 private:
  GtkApp& app_;
  std::chrono::milliseconds wait_;
};

// Registers both with the app's services (before the setup step, which builds the panel).
void register_gtk_services(GtkApp& app);

}  // namespace host::gtk
