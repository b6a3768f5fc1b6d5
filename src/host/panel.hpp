#pragma once
// A floating panel: an undecorated, keep-above window that never takes the keyboard focus,
// showing one of our pages. Main thread only.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "host/app.hpp"

namespace host {

struct Monitor {
  int32_t x = 0, y = 0;            // physical pixels
  uint32_t width = 0, height = 0;  // physical pixels
  double scale_factor = 1.0;
};

class Panel {
 public:
  virtual ~Panel() = default;
  virtual const std::string& label() const = 0;
  virtual void show() = 0;  // to the front without activating the program or taking focus
  virtual void hide() = 0;
  virtual bool is_visible() const = 0;
  virtual bool can_become_key_window() const = 0;  // always false
  virtual bool is_floating_panel() const = 0;      // always true

  virtual std::expected<void, std::string> set_inner_size(double width, double height) = 0;  // logical
  virtual std::expected<void, std::string> set_decorations(bool on) = 0;
  virtual std::expected<void, std::string> set_resizable(bool on) = 0;
  // The monitor the panel is on; nullopt when the host cannot tell.
  virtual std::expected<std::optional<Monitor>, std::string> current_monitor() const = 0;
  virtual std::expected<void, std::string> set_position(int32_t x, int32_t y) = 0;  // physical
};

struct PanelOptions {
  std::optional<int64_t> level;
  std::optional<bool> has_shadow;
  std::optional<double> corner_radius;
  std::optional<bool> transparent;
};

// Builds panels; registered in the service registry.
class PanelHost {
 public:
  virtual ~PanelHost() = default;
  virtual std::expected<std::shared_ptr<Panel>, std::string> build(const std::string& label, const std::string& page,
                                                                   const std::string& title,
                                                                   const PanelOptions& options) = 0;
};

}  // namespace host
