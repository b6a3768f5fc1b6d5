#pragma once
// HTTPS-only GET with libcurl: redirects are followed to HTTPS addresses only, an HTTP error
// status or a body cut short fails the request.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"

namespace updater::http {

struct Options {
  std::string ca_file;           // extra trust (tests); empty: the system's certificate store
  long connect_timeout_s = 30;
  long total_timeout_s = 0;      // 0: no limit on the whole transfer
  long stall_timeout_s = 60;     // fail when under `stall_floor` bytes a second for this long
  long stall_floor = 1;
  std::string accept;            // Accept header; empty: curl's default
};

// Called for each received piece of the body with the total length when the server announced
// it. Returning an error stops the transfer and fails the request with that text.
using OnPiece = std::function<common::Status(std::span<const uint8_t> piece, std::optional<uint64_t> total)>;

common::Status get(const std::string& url, const Options& options, const OnPiece& on_piece);

// The whole body as text, refused beyond `max_bytes`.
common::Result<std::string> get_text(const std::string& url, const Options& options, size_t max_bytes);

}  // namespace updater::http
