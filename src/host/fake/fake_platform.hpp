/*
 * Declares fakes that tests both script and inspect through public members. A test sets the
 * optional failure and override fields before the code under test runs, then reads the counters
 * and recorded values afterwards. The host fakes create tray and panel fakes and share ownership
 * of them with the caller. Members that are neither atomic nor read under a mutex need the test to
 * keep its access apart from the calls that use them.
 */
#pragma once
// Recording stand-ins for the tray, floating panels, clipboard and paste keys.
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "host/clipboard.hpp"
#include "host/notifier.hpp"
#include "host/panel.hpp"
#include "host/tray.hpp"

namespace host::fake {

class FakeTray : public Tray {
 public:
  // icon_ is copied from setup_, not from the moved-from parameter; this relies on setup_ being
  // declared first. setup() therefore keeps the original icon while icon() follows set_icon.
  explicit FakeTray(TraySetup setup) : setup_(std::move(setup)), icon_(setup_.icon) {}
  const std::string& id() const override { return setup_.id; }
  std::expected<void, std::string> set_icon(const RgbaImage& icon) override;
  std::expected<void, std::string> set_menu_on_left_click(bool enabled) override;
  bool is_shown() const override { return shown; }
  std::atomic<bool> shown{true};  // scripted: whether a desktop tray took the icon

  RgbaImage icon() const;
  const TraySetup& setup() const { return setup_; }
  std::optional<std::string> fail_next_set;  // scripted host refusal

 private:
  TraySetup setup_;
  mutable std::mutex mutex_;
  RgbaImage icon_;
};

class FakeTrayHost : public TrayHost {
 public:
  std::expected<std::shared_ptr<Tray>, std::string> build(TraySetup setup) override;
  std::shared_ptr<Tray> find(const std::string& id) override;
  // Same lookup as find but with the concrete type, so a test can reach shown and fail_next_set
  // without a cast; null for an unknown id.
  std::shared_ptr<FakeTray> tray(const std::string& id);

 private:
  std::mutex mutex_;
  // Shared ownership keeps a tray available to tests even after the code that built it lets go.
  std::map<std::string, std::shared_ptr<FakeTray>> trays_;
};

// Records the last value given to each setter and counts shows and hides. Repeated calls count
// each time, even when the visibility does not change.
class FakePanel : public Panel {
 public:
  explicit FakePanel(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  void show() override { visible_ = true; ++shows; }
  void hide() override { visible_ = false; ++hides; }
  bool is_visible() const override { return visible_; }
  bool can_become_key_window() const override { return false; }
  bool is_floating_panel() const override { return true; }
  std::expected<void, std::string> set_inner_size(double w, double h) override;
  std::expected<void, std::string> set_decorations(bool on) override;
  std::expected<void, std::string> set_resizable(bool on) override;
  std::expected<std::optional<Monitor>, std::string> current_monitor() const override { return monitor; }
  std::expected<void, std::string> set_position(int32_t x, int32_t y) override;

  // Empty means current_monitor succeeds but reports no monitor, which is different from an error.
  std::optional<Monitor> monitor;
  // Stays empty until set_position is called, so a panel never placed differs from one placed at
  // 0, 0.
  std::optional<std::pair<int32_t, int32_t>> position;
  std::pair<double, double> size{0, 0};
  bool decorations = true, resizable = true;
  std::atomic<int> shows{0}, hides{0};

 private:
  std::string label_;
  // Starts visible while shows is still 0: building a panel is not counted as a show.
  std::atomic<bool> visible_{true};
};

class FakePanelHost : public PanelHost {
 public:
  std::expected<std::shared_ptr<Panel>, std::string> build(const std::string& label, const std::string& page,
                                                           const std::string& title,
                                                           const PanelOptions& options) override;
  // The most recent panel built, null before the first successful build. Earlier panels live on
  // only through their callers.
  std::shared_ptr<FakePanel> last;
  std::optional<Monitor> monitor;  // given to the panels it builds
  std::optional<std::string> fail_build;
  PanelOptions last_options;
  std::string last_page, last_title;
};

// Keeps the ordinary and the primary text apart, so writing one never alters the other. Each has
// its own override for reads.
class FakeClipboard : public Clipboard {
 public:
  std::expected<void, std::string> write_text(const std::string& text) override;
  std::expected<std::string, std::string> read_text() override;
  std::expected<void, std::string> write_primary_text(const std::string& text) override;
  std::expected<std::string, std::string> read_primary_text() override;
  std::optional<std::string> read_override;          // what a read returns instead of the stored text
  std::optional<std::string> primary_read_override;  // the same for PRIMARY
  // Returns the text really written, even while primary_read_override is set.
  std::string primary() {
    std::lock_guard lock(mutex_);
    return primary_;
  }

 private:
  std::mutex mutex_;
  std::string text_, primary_;
};

// Counts presses and sends no keys. Each press reports answer unless fail_with is set.
class FakePaster : public Paster {
 public:
  std::expected<PasteSent, std::string> press_paste() override;
  std::atomic<int> presses{0};
  std::optional<std::string> fail_with;
  PasteSent answer;  // what each press reports
};

class FakeNotifier : public Notifier {
 public:
  void notify(const Notice& notice) override {
    std::lock_guard lock(mutex_);
    notices_.push_back(notice);
  }
  // Returns a copy taken under the lock, so a test can walk it while further notices arrive.
  std::vector<Notice> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Notice> notices_;
};

}  // namespace host::fake
