#pragma once
// What a screen reader should hear from the program while the user works in
// another application: the page's live regions are not spoken then, a
// desktop notification is.
#include <memory>
#include <string>

namespace shell::detail {

class Announcer : public std::enable_shared_from_this<Announcer> {
 public:
  // `app_name` is the notification's sender, `app_id` its desktop entry.
  Announcer(std::string app_name, std::string app_id);

  // Main thread only. Shows `text` as a notification when assistive
  // technology is on (the accessibility bus says so), taking down the one
  // shown before, so that states follow one another at once instead of
  // queuing; otherwise does nothing.
  void announce(const std::string& text);

 private:
  struct Pending;
  void notify(const std::string& text, unsigned serial);
  void close(unsigned id);

  std::string app_name_;
  std::string app_id_;
  unsigned serial_ = 0;  // of the latest announce call
  unsigned shown_ = 0;   // id of the notification on screen, 0 for none
  bool warned_ = false;
};

}  // namespace shell::detail
