#pragma once
// Ctrl+V into the focused window through the X server's XTEST extension. Modifier keys the
// user still holds (the end of a push-to-talk combination) are released first, so the
// application sees a plain Ctrl+V and not, say, Ctrl+Shift+V.
#include <string>

#include "host/clipboard.hpp"

namespace host::xtest {

class XTestPaster : public Paster {
 public:
  // `display_name` empty: $DISPLAY, read at each paste.
  explicit XTestPaster(std::string display_name = {});
  std::expected<void, std::string> press_paste() override;

 private:
  std::string display_name_;
};

}  // namespace host::xtest
