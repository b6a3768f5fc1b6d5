/*
 * Starts file logging only once the log folder lookup has succeeded, returning either step's
 * failure.
 */
#include "host/gtk/log_sink.hpp"

#include "common/log.hpp"

namespace host::gtk {

common::Status init_log_sink(const host::App& app) {
  SCRIV_TRY(auto dir, app.paths().app_log_dir());
  return common::init_file_logging(dir, "scrivlet.log");
}

}  // namespace host::gtk
