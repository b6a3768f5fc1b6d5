#pragma once
// One running copy per desktop session. The first start owns the application's name on the
// session bus; a later start asks that copy to show its window and ends. Without a session bus
// the program runs unchecked.
#include <expected>
#include <functional>
#include <string>

typedef struct _GApplication GApplication;

namespace host::gtk {

class SingleInstance {
 public:
  enum class Role {
    primary,    // this process owns the name; activations arrive through on_activate
    forwarded,  // another copy owns it and was asked to show itself: end now
    unchecked,  // the name could not be claimed (see problem()); runs alongside any other copy
  };

  // `forward`: when another copy owns the name, ask it to show itself (forwarded); otherwise
  // leave it alone and run unchecked. Call on the main thread after gtk_init.
  SingleInstance(const std::string& id, bool forward);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }
  const std::string& problem() const { return problem_; }
  // Called on the main thread each time another start asks this copy to show itself.
  void on_activate(std::function<void()> handler) { activate_ = std::move(handler); }
  // Called on the main thread with the word of each `--dictation WORD` another start sends.
  void on_dictation(std::function<void(const std::string&)> handler) { dictation_ = std::move(handler); }

  // Sends `word` to the running copy's dictation handler and returns without starting a copy:
  // fails when none runs or the session bus cannot be reached.
  static std::expected<void, std::string> send_dictation(const std::string& id, const std::string& word);

 private:
  GApplication* app_ = nullptr;
  Role role_ = Role::unchecked;
  std::string problem_;
  std::function<void()> activate_;
  std::function<void(const std::string&)> dictation_;
};

}  // namespace host::gtk
