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

  // Main thread only. Shows `text` as a short notification when assistive
  // technology is on (the accessibility bus says so); otherwise does nothing.
  void announce(const std::string& text);

 private:
  void notify(const std::string& text);

  std::string app_name_;
  std::string app_id_;
  bool warned_ = false;  // a failing notification server is logged once
};

}  // namespace shell::detail
