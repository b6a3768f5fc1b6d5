#pragma once
#include "common/result.hpp"
#include "host/app.hpp"

namespace host::gtk {
// Adds the log file (scrivlet.log in the application's log folder) to the standard output sink.
// The error is the host's own text, which the setup step passes on unchanged.
common::Status init_log_sink(const host::App& app);
}  // namespace host::gtk
