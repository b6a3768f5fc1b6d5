#pragma once
// The Wayland clipboard through wlroots' data-control protocol (KDE and wlroots compositors):
// set without having the focus, and read back as any Wayland window would get it. The text is
// served from a thread of its own for as long as it is the clipboard.
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/clipboard.hpp"

struct zwlr_data_control_v1;
struct zwlr_data_control_source_v1;

namespace host::wayland {

class Connection;

class DataControlClipboard : public Clipboard {
 public:
  // Connects and starts serving; fails when the compositor lacks the protocol.
  static std::expected<std::shared_ptr<DataControlClipboard>, std::string> open();
  ~DataControlClipboard() override;

  std::expected<void, std::string> write_text(const std::string& text) override;
  // Reads the clipboard over a connection of its own, as a Wayland window would.
  std::expected<std::string, std::string> read_text() override;
  // The primary selection: from version 2 of the protocol (wlroots 0.12, KWin 5.2x).
  std::expected<void, std::string> write_primary_text(const std::string& text) override;
  std::expected<std::string, std::string> read_primary_text() override;

 private:
  enum Selection { clipboard = 0, primary = 1 };
  DataControlClipboard() = default;
  void serve();
  std::expected<void, std::string> write(Selection selection, const std::string& text);
  std::expected<std::string, std::string> read(Selection selection);

  std::unique_ptr<Connection> connection_;
  zwlr_data_control_v1* device_ = nullptr;
  int wake_[2] = {-1, -1};
  std::thread server_;
  std::mutex mutex_;
  // What we offer in each selection, while we own it.
  struct Offer {
    zwlr_data_control_source_v1* source = nullptr;
    std::shared_ptr<const std::string> text;
  };
  Offer offers_[2];

  friend struct SourceEvents;
};

}  // namespace host::wayland
