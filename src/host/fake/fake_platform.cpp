/*
 * Stores what callers set on trays, panels, the clipboard and the paste keys so that tests can
 * read it back, and returns scripted failures or answers where a test has set them. The hosts
 * build the fakes and keep a shared pointer to them, which lets a test inspect the same object the
 * caller received. Tray and clipboard contents are guarded by a mutex; the panel's size, position
 * and options are plain fields.
 */
#include "host/fake/fake_platform.hpp"

namespace host::fake {

std::expected<void, std::string> FakeTray::set_icon(const RgbaImage& icon) {
  std::lock_guard lock(mutex_);
  // Fails one call only: the message is taken and cleared, the old icon stays, and the next call
  // succeeds.
  if (fail_next_set) {
    auto e = *fail_next_set;
    fail_next_set.reset();
    return std::unexpected(e);
  }
  icon_ = icon;
  return {};
}
std::expected<void, std::string> FakeTray::set_menu_on_left_click(bool enabled) {
  std::lock_guard lock(mutex_);
  setup_.menu_on_left_click = enabled;
  return {};
}
RgbaImage FakeTray::icon() const {
  std::lock_guard lock(mutex_);
  return icon_;
}

std::expected<std::shared_ptr<Tray>, std::string> FakeTrayHost::build(TraySetup setup) {
  std::lock_guard lock(mutex_);
  auto tray = std::make_shared<FakeTray>(std::move(setup));
  // Building again with the same id replaces the map's entry; a caller still holding the earlier
  // tray keeps it alive.
  trays_[tray->id()] = tray;
  return tray;
}
std::shared_ptr<Tray> FakeTrayHost::find(const std::string& id) { return tray(id); }
std::shared_ptr<FakeTray> FakeTrayHost::tray(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

std::expected<void, std::string> FakePanel::set_inner_size(double w, double h) {
  size = {w, h};
  return {};
}
std::expected<void, std::string> FakePanel::set_decorations(bool on) {
  decorations = on;
  return {};
}
std::expected<void, std::string> FakePanel::set_resizable(bool on) {
  resizable = on;
  return {};
}
std::expected<void, std::string> FakePanel::set_position(int32_t x, int32_t y) {
  position = {x, y};
  return {};
}

std::expected<std::shared_ptr<Panel>, std::string> FakePanelHost::build(const std::string& label,
                                                                        const std::string& page,
                                                                        const std::string& title,
                                                                        const PanelOptions& options) {
  // A scripted failure stays in force until the test clears it, and leaves last and the recorded
  // options, page and title from the previous build.
  if (fail_build) return std::unexpected(*fail_build);
  last = std::make_shared<FakePanel>(label);
  // Copied at build time, so changing the host's monitor later does not move panels already built.
  last->monitor = monitor;
  last_options = options;
  last_page = page;
  last_title = title;
  return last;
}

std::expected<void, std::string> FakeClipboard::write_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  text_ = text;
  return {};
}
std::expected<std::string, std::string> FakeClipboard::read_text() {
  std::lock_guard lock(mutex_);
  // The override hides the stored text without changing it; writes still land in text_ and show
  // again once the override is cleared.
  if (read_override) return *read_override;
  return text_;
}

std::expected<void, std::string> FakeClipboard::write_primary_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  primary_ = text;
  return {};
}
std::expected<std::string, std::string> FakeClipboard::read_primary_text() {
  std::lock_guard lock(mutex_);
  if (primary_read_override) return *primary_read_override;
  return primary_;
}

std::expected<PasteSent, std::string> FakePaster::press_paste() {
  // A scripted failure is returned before the count, so presses holds successful presses only.
  if (fail_with) return std::unexpected(*fail_with);
  ++presses;
  return answer;
}

}  // namespace host::fake
