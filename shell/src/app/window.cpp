// Window handles: found by label, used on the main thread.
#include <gtk/gtk.h>

#include "app/core.h"
#include "app/pixbuf.h"

namespace shell {

namespace {
// Gives null both for an unknown label and for an entry whose GTK window is unset, so callers need
// one test. The pointer leads into the core's own table: use it at once and look it up again on
// the next call instead of storing it.
detail::WindowRecord* record(const std::shared_ptr<detail::AppCore>& core, const std::string& label) {
  auto it = core->windows.find(label);
  return it == core->windows.end() || !it->second.window ? nullptr : &it->second;
}
}  // namespace

// The handle carries the core and the label, not the record, so it may outlive its window; its
// methods then find no record.
std::optional<Window> AppHandle::get_window(const std::string& label) const {
  if (!record(core_, label)) return std::nullopt;
  return Window(core_, label);
}

Result<void> Window::show() const {
  auto* w = record(core_, label_);
  if (!w) return err("window not found");
  gtk_widget_show(w->window);
  return ok();
}

Result<void> Window::hide() const {
  auto* w = record(core_, label_);
  if (!w) return err("window not found");
  gtk_widget_hide(w->window);
  return ok();
}

Result<void> Window::set_focus() const {
  auto* w = record(core_, label_);
  if (!w) return err("window not found");
  gtk_window_present(GTK_WINDOW(w->window));
  return ok();
}

// The image is checked before any pixbuf is made from it. GTK takes its own reference to the icon,
// so the local one may go on return.
Result<void> Window::set_icon(const Image& icon) const {
  auto* w = record(core_, label_);
  if (!w) return err("window not found");
  if (auto valid = detail::check_image(icon); !valid) return valid;
  auto pixbuf = detail::make_pixbuf(icon);
  if (!pixbuf) return err("cannot make an image of the icon");
  gtk_window_set_icon(GTK_WINDOW(w->window), pixbuf.get());
  return ok();
}

bool Window::is_visible() const {
  auto* w = record(core_, label_);
  return w && gtk_widget_get_visible(w->window);
}

// Handlers add up; none replaces an earlier one. With no such window the handler is dropped.
void Window::on_window_event(std::function<void(const Window&, WindowEvent&)> handler) const {
  auto* w = record(core_, label_);
  if (w) w->handlers.push_back(std::move(handler));
}

Result<void> Window::emit(const std::string& event, const Json& payload) const {
  AppHandle(core_).emit(event, payload);
  return ok();
}

}  // namespace shell
