/*
 * Serves text as the Wayland clipboard and primary selection, and reads either one back. Writing
 * creates a source, records it with its text in the slot for that selection and hands it to the
 * compositor; a thread then runs the event loop and answers paste requests from that slot until
 * the source is cancelled. The slots are shared between writers and this thread under the mutex.
 * Reading uses a separate connection with its own device and listeners, so it also works on text
 * this same object is serving, since the serving thread stays free to answer.
 */
#include "host/wayland/data_control_clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "host/wayland/wayland_connection.hpp"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace host::wayland {

namespace {

// What text is offered as; readers pick the first they know.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"};
// For the whole transfer, not for each chunk.
constexpr int kReadTimeoutMs = 500;

// Takes over `fd` and closes it when done. The captured shared pointer keeps the text alive even
// if the clipboard is replaced or destroyed while the detached thread is still writing.
void write_all_and_close(int fd, std::shared_ptr<const std::string> text) {
  // Its own thread: a reader that stalls must not stall the clipboard.
  std::thread([fd, text] {
    size_t done = 0;
    while (done < text->size()) {
      ssize_t n = ::write(fd, text->data() + done, text->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }).detach();
}

// The events of the device we serve from: offers from others are dropped at once.
void device_data_offer(void*, zwlr_data_control_v1*, zwlr_data_control_offer_v1* offer) {
  zwlr_data_control_offer_v1_destroy(offer);
}
// libwayland calls the listener's slot for an event that arrives, so events of no interest still
// need a function. This one fills both the selection and the primary selection slot.
void device_selection(void*, zwlr_data_control_v1*, zwlr_data_control_offer_v1*) {}
void device_finished(void*, zwlr_data_control_v1*) {}
const zwlr_data_control_v1_listener kServingDevice = {device_data_offer, device_selection, device_finished,
                                                      device_selection};

}  // namespace

// Kept out of the unnamed namespace because the class names it as a friend; it needs the private
// mutex and offers.
struct SourceEvents {
  static void send(void* data, zwlr_data_control_source_v1* source, const char*, int32_t fd) {
    auto* self = static_cast<DataControlClipboard*>(data);
    std::shared_ptr<const std::string> text;
    {
      // Only the pointer is copied under the lock. A write_text() that follows swaps the slot's
      // pointer and leaves this text as it was.
      std::lock_guard lock(self->mutex_);
      for (auto& offer : self->offers_)
        if (source == offer.source) text = offer.text;
    }
    // The source was replaced in the meantime; closing the pipe gives the reader an empty result
    // instead of a wait.
    if (!text) {
      ::close(fd);
      return;
    }
    write_all_and_close(fd, std::move(text));
  }
  static void cancelled(void* data, zwlr_data_control_source_v1* source) {
    auto* self = static_cast<DataControlClipboard*>(data);
    {
      std::lock_guard lock(self->mutex_);
      for (auto& offer : self->offers_) {
        // Cleared only if the slot still holds this source. When a second write replaces the
        // first, the slot already holds the new source by the time the old one is cancelled, and
        // must keep it.
        if (source == offer.source) offer = {};
      }
    }
    zwlr_data_control_source_v1_destroy(source);
  }
};

namespace {
const zwlr_data_control_source_v1_listener kSourceEvents = {SourceEvents::send, SourceEvents::cancelled};
}

// The steps have an order: the listener and the wake pipe must exist before the thread starts, and
// the roundtrip dispatches events on this thread, which is done before serve() takes over
// dispatching.
std::expected<std::shared_ptr<DataControlClipboard>, std::string> DataControlClipboard::open() {
  auto connection = Connection::open();
  if (!connection) return std::unexpected(connection.error());
  if (!(*connection)->data_control || !(*connection)->seat)
    return std::unexpected(std::string("the compositor offers no zwlr_data_control_manager_v1"));
  std::shared_ptr<DataControlClipboard> self(new DataControlClipboard);
  self->connection_ = std::move(*connection);
  self->device_ = zwlr_data_control_manager_v1_get_data_control(self->connection_->data_control, self->connection_->seat);
  zwlr_data_control_v1_add_listener(self->device_, &kServingDevice, self.get());
  if (::pipe2(self->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  wl_display_roundtrip(self->connection_->display);
  self->server_ = std::thread([raw = self.get()] { raw->serve(); });
  return self;
}

DataControlClipboard::~DataControlClipboard() {
  // The byte makes serve() leave its poll, which otherwise has no time limit. The pipe is closed
  // only after the join, since the thread polls it until then.
  if (server_.joinable()) {
    (void)!::write(wake_[1], "x", 1);
    server_.join();
  }
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

// Follows libwayland's protocol for reading beside other threads: a successful prepare_read must
// be matched by either read_events or cancel_read, or other readers would block. Events already
// queued are dispatched first, because poll() would not report them.
void DataControlClipboard::serve() {
  wl_display* display = connection_->display;
  for (;;) {
    while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
    // Requests still buffered must go out before sleeping, or the compositor might never send the
    // answer waited for.
    wl_display_flush(display);
    pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) {
      wl_display_cancel_read(display);
      continue;
    }
    if (ready < 0 || (fds[1].revents & POLLIN)) {
      wl_display_cancel_read(display);
      return;
    }
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      // read_events only queues; the handlers run in the dispatch below, on this thread.
      if (wl_display_read_events(display) < 0) return;  // the compositor went away
    } else {
      wl_display_cancel_read(display);
    }
    if (wl_display_dispatch_pending(display) < 0) return;
  }
}

std::expected<void, std::string> DataControlClipboard::write_text(const std::string& text) {
  return write(clipboard, text);
}

std::expected<void, std::string> DataControlClipboard::write_primary_text(const std::string& text) {
  return write(primary, text);
}

std::expected<void, std::string> DataControlClipboard::write(Selection selection, const std::string& text) {
  wl_display* display = connection_->display;
  // The request for the primary selection exists from version 2; sending it to an older object is
  // a protocol error, which ends the whole connection.
  if (selection == primary && connection_->data_control_version < 2)
    return std::unexpected(std::string("the compositor's data control has no primary selection"));
  // Such an error is permanent and also ends serve(), so nobody would be left to answer a paste.
  if (wl_display_get_error(display) != 0) return std::unexpected(std::string("the Wayland connection was lost"));
  auto* source = zwlr_data_control_manager_v1_create_data_source(connection_->data_control);
  {
    std::lock_guard lock(mutex_);
    // Stored before the source becomes a selection, as a paste request may reach the serving
    // thread as soon as it does.
    offers_[selection] = {source, std::make_shared<const std::string>(text)};
  }
  zwlr_data_control_source_v1_add_listener(source, &kSourceEvents, this);
  for (const char* type : kTextTypes) zwlr_data_control_source_v1_offer(source, type);
  if (selection == primary) zwlr_data_control_v1_set_primary_selection(device_, source);
  else zwlr_data_control_v1_set_selection(device_, source);
  // Sends the requests now; the serving thread may be asleep in poll() and would not flush them.
  if (wl_display_flush(display) < 0) return std::unexpected(std::string("cannot reach the Wayland compositor"));
  return {};
}

namespace {

// What one read() learns from the compositor: the offers announced, each with its types, and which
// of them is which selection. A null selection means it is empty.
struct ReadBack {
  zwlr_data_control_offer_v1* selection = nullptr;
  zwlr_data_control_offer_v1* primary = nullptr;
  std::vector<std::pair<zwlr_data_control_offer_v1*, std::vector<std::string>>> offers;
};

void offer_type(void* data, zwlr_data_control_offer_v1* offer, const char* type) {
  auto* read = static_cast<ReadBack*>(data);
  for (auto& [o, types] : read->offers)
    if (o == offer) types.emplace_back(type);
}
const zwlr_data_control_offer_v1_listener kOfferEvents = {offer_type};

void read_data_offer(void* data, zwlr_data_control_v1*, zwlr_data_control_offer_v1* offer) {
  auto* read = static_cast<ReadBack*>(data);
  read->offers.push_back({offer, {}});
  // The listener gets the whole record and finds its offer by pointer, because an address inside
  // the vector would dangle when it grows.
  zwlr_data_control_offer_v1_add_listener(offer, &kOfferEvents, read);
}
void read_selection(void* data, zwlr_data_control_v1*, zwlr_data_control_offer_v1* offer) {
  static_cast<ReadBack*>(data)->selection = offer;
}
void read_primary_selection(void* data, zwlr_data_control_v1*, zwlr_data_control_offer_v1* offer) {
  static_cast<ReadBack*>(data)->primary = offer;
}
const zwlr_data_control_v1_listener kReadingDevice = {read_data_offer, read_selection, device_finished,
                                                      read_primary_selection};

std::expected<std::string, std::string> read_pipe(int fd) {
  std::string out;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
  for (;;) {
    // Recomputed on each turn, so an owner that trickles bytes cannot stretch the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(std::string("the clipboard's owner did not answer in time"));
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout comes back to the check above, which reports it.
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::unexpected(std::string("reading the clipboard: ") + std::strerror(errno));
    // End of file, when the write ends are closed, marks the complete text; an empty text is a
    // valid result.
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

std::expected<std::string, std::string> DataControlClipboard::read_text() { return read(clipboard); }

std::expected<std::string, std::string> DataControlClipboard::read_primary_text() { return read(primary); }

std::expected<std::string, std::string> DataControlClipboard::read(Selection selection) {
  auto opened = Connection::open();
  if (!opened) return std::unexpected(opened.error());
  auto& c = **opened;
  if (!c.data_control || !c.seat) return std::unexpected(std::string("the compositor offers no zwlr_data_control_manager_v1"));
  if (selection == primary && c.data_control_version < 2)
    return std::unexpected(std::string("the compositor's data control has no primary selection"));
  ReadBack read;
  auto* device = zwlr_data_control_manager_v1_get_data_control(c.data_control, c.seat);
  zwlr_data_control_v1_add_listener(device, &kReadingDevice, &read);
  // A new device is told the current selections: an offer, its types, then the selection naming
  // it. The roundtrip returns once these have been handled.
  wl_display_roundtrip(c.display);
  auto cleanup = [&] {
    for (auto& [offer, types] : read.offers) zwlr_data_control_offer_v1_destroy(offer);
    zwlr_data_control_v1_destroy(device);
    wl_display_flush(c.display);
  };
  zwlr_data_control_offer_v1* const chosen_offer = selection == primary ? read.primary : read.selection;
  // Points into read.offers, which stays unchanged from here on because no more events are
  // dispatched. An empty selection matches no offer and leaves this null.
  const std::vector<std::string>* types = nullptr;
  for (auto& [offer, offered] : read.offers)
    if (offer == chosen_offer) types = &offered;
  std::string chosen;
  if (types) {
    // Our order decides, not the owner's: with "STRING" and "UTF8_STRING" offered, "UTF8_STRING"
    // is chosen.
    for (const char* wanted : kTextTypes)
      if (chosen.empty() && std::find(types->begin(), types->end(), wanted) != types->end()) chosen = wanted;
  }
  if (chosen.empty()) {
    cleanup();
    return std::unexpected(std::string(selection == primary ? "the primary selection holds no text"
                                                            : "the clipboard holds no text"));
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    cleanup();
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  }
  zwlr_data_control_offer_v1_receive(chosen_offer, chosen.c_str(), fds[1]);
  // The request must be out before waiting for data. Our copy of the write end is closed next, or
  // read_pipe() would never see the end of file.
  wl_display_flush(c.display);
  ::close(fds[1]);
  auto text = read_pipe(fds[0]);
  ::close(fds[0]);
  cleanup();
  return text;
}

}  // namespace host::wayland
