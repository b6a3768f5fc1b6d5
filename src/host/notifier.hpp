#pragma once
// Desktop notifications: a short message outside our own windows, for what the user must learn
// while none of them is in view (a dictation that failed, a damaged database kept aside).
#include <string>

namespace host {

struct Notice {
  enum class Urgency { low, normal, critical };
  std::string summary;  // one line
  std::string body;     // plain text
  Urgency urgency = Urgency::normal;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Any thread; returns at once. A desktop without a notification service only gets a log line.
  virtual void notify(const Notice& notice) = 0;
};

}  // namespace host
