#include "input/wayland/data_control_clipboard.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace shell::detail {

namespace {

using Clock = std::chrono::steady_clock;
using Contents = std::map<std::string, std::string>;  // MIME type → bytes
// What one selection held: nothing (no selection), or its contents.
using Saved = std::optional<std::shared_ptr<const Contents>>;

// What an application asks for when it pastes text, and the hint that keeps
// KDE's clipboard history from recording a dictation that was only passing.
const char* const kTextTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"};
constexpr const char* kHistoryHint = "x-kde-passwordManagerHint";

constexpr std::chrono::milliseconds kTakeLimit{2000};
constexpr std::chrono::milliseconds kSettle{250};
// What is given back goes out in pieces, so that one reader does not hold
// the loop.
constexpr std::size_t kServePiece = 1u << 20;

struct Offer {
  zwlr_data_control_offer_v1* offer;
  std::vector<std::string> types;
};

class Clipboard;

struct Source {
  Clipboard* owner = nullptr;
  zwlr_data_control_source_v1* source = nullptr;
  std::shared_ptr<const Contents> contents;
  int sends = 0;
  bool cancelled = false;
  // A selection we gave back (of the primary selection or the clipboard):
  // until cancelled, that selection is still the one we saved.
  bool restoration = false;
  bool primary = false;
  // Our text's pipes, written and kept open until read (see paste()).
  std::vector<int> unread;
};

// A reader that has gone away must not end the program: write() to its
// pipe raises SIGPIPE, which is held off on this thread and taken back.
ssize_t write_quietly(int fd, const char* data, std::size_t size) {
  sigset_t pipe_signal, old;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  ssize_t n = write(fd, data, size);
  const int error = errno;
  if (n < 0 && error == EPIPE) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) {
      timespec now{0, 0};
      sigtimedwait(&pipe_signal, nullptr, &now);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  return n;
}

void write_all(int fd, const std::string& bytes) {
  // Blocking, so that a slow reader gets everything.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write_quietly(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "\"" : ", \"") + item + "\"";
  return text;
}

class Clipboard final : public DataControlClipboard {
 public:
  Clipboard(wl_display* display, GMainContext* context) : display_(display), context_(context) {
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistry, this);
    wl_display_roundtrip(display_);
    if (manager_ && seat_) {
      device_ = zwlr_data_control_manager_v1_get_data_device(manager_, seat_);
      zwlr_data_control_device_v1_add_listener(device_, &kDevice, this);
      wl_display_roundtrip(display_);  // the current selections
    }
    // Between pastes the clipboard we gave back is served from the loop.
    watch_ = g_unix_fd_source_new(wl_display_get_fd(display_), G_IO_IN);
    g_source_set_callback(watch_, G_SOURCE_FUNC(+[](int, GIOCondition, gpointer self) -> gboolean {
                            auto* clipboard = static_cast<Clipboard*>(self);
                            if (wl_display_dispatch(clipboard->display_) < 0) return G_SOURCE_REMOVE;
                            clipboard->drop_cancelled();
                            return G_SOURCE_CONTINUE;
                          }),
                          this, nullptr);
    g_source_attach(watch_, context);
  }

  ~Clipboard() override {
    g_source_destroy(watch_);
    g_source_unref(watch_);
    for (GSource* writer : std::set<GSource*>(writers_)) g_source_destroy(writer);
    for (auto& source : sources_) {
      for (int fd : source->unread) close(fd);
      zwlr_data_control_source_v1_destroy(source->source);
    }
    for (auto* offer : {&selection_, &primary_})
      if (*offer) zwlr_data_control_offer_v1_destroy((*offer)->offer);
    for (auto& [proxy, offer] : pending_) zwlr_data_control_offer_v1_destroy(proxy);
    if (device_) zwlr_data_control_device_v1_destroy(device_);
    if (manager_) zwlr_data_control_manager_v1_destroy(manager_);
    if (seat_) wl_seat_destroy(seat_);
    wl_registry_destroy(registry_);
    wl_display_disconnect(display_);
  }

  bool usable() const { return device_ != nullptr; }

  Result<void> save() override {
    saved_.reset();
    wl_display_roundtrip(display_);
    drop_cancelled();
    has_primary_ = zwlr_data_control_device_v1_get_version(device_) >= 2;

    // Every type of both selections is asked for at once and read as it
    // comes, so a slow one costs its own time, not the sum of all.
    struct Read {
      bool primary;
      std::string type;
      int fd;
      std::string bytes;
      bool done = false;
    };
    std::vector<Read> reads;
    Saved clipboard, primary;
    bool read_from_offer[2] = {false, false};
    Result<void> result = ok();
    auto ask = [&](const std::optional<Offer>& offer, bool is_primary, Saved& slot) {
      // The selection that we gave back is read from memory: asking
      // ourselves through the compositor would wait on this very thread.
      if (Source* mine = restoration(is_primary)) {
        slot = mine->contents;
        return;
      }
      if (!offer) return;
      read_from_offer[is_primary] = true;
      slot = std::make_shared<const Contents>();
      for (const auto& type : offer->types) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
          result = err(std::string("it cannot be read: ") + std::strerror(errno));
          return;
        }
        // Only our end never blocks: the owner's end is as an owner expects
        // (one that met a full pipe would give up after its first 64 KiB).
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        zwlr_data_control_offer_v1_receive(offer->offer, type.c_str(), fds[1]);
        close(fds[1]);
        reads.push_back({is_primary, type, fds[0], {}});
      }
    };
    ask(selection_, false, clipboard);
    if (has_primary_ && result) ask(primary_, true, primary);
    wl_display_flush(display_);

    const auto deadline = Clock::now() + kSaveLimit;
    std::size_t total = 0;
    while (result) {
      std::vector<pollfd> waiting;
      for (const auto& r : reads)
        if (!r.done) waiting.push_back({r.fd, POLLIN, 0});
      if (waiting.empty()) break;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      const int ready = poll(waiting.data(), waiting.size(), static_cast<int>(left));
      if (ready < 0 && errno != EINTR) {
        result = err(std::string("it cannot be read: ") + std::strerror(errno));
        break;
      }
      for (auto& r : reads) {
        if (r.done) continue;
        for (;;) {
          char buffer[65536];
          ssize_t n = read(r.fd, buffer, sizeof buffer);
          if (n > 0) {
            r.bytes.append(buffer, static_cast<std::size_t>(n));
            total += static_cast<std::size_t>(n);
            if (total > kMaxSaved) {
              result = err("it holds more than " + std::to_string(kMaxSaved >> 20) + " MiB");
              break;
            }
            continue;
          }
          // The owner closing its end ends the type, with what came (nothing
          // where it would not give it).
          if (n == 0) r.done = true;
          if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) r.done = true;
          break;
        }
        if (!result) break;
      }
    }
    std::vector<std::string> late;
    for (const auto& r : reads) {
      close(r.fd);
      if (!r.done) late.push_back(r.type);
    }
    if (result && !late.empty())
      result = err("the application that holds it did not hand over " + quoted_list(late) + " within " +
                   std::to_string(kSaveLimit.count() / 1000) + " s");
    if (!result) return result;

    for (bool is_primary : {false, true}) {
      if (!read_from_offer[is_primary]) continue;
      auto contents = std::make_shared<Contents>();
      for (auto& r : reads)
        if (r.primary == is_primary) (*contents)[r.type] = std::move(r.bytes);
      (is_primary ? primary : clipboard) = std::move(contents);
    }
    saved_ = {std::move(clipboard), std::move(primary)};
    return ok();
  }

  Result<void> paste(const std::string& text, const std::function<Result<void>()>& paste_keys) override {
    if (!saved_) return err("the clipboard was not saved first");
    const auto saved = std::move(*saved_);
    saved_.reset();

    auto ours = std::make_shared<Contents>();
    for (const char* type : kTextTypes) (*ours)[type] = text;
    (*ours)[kHistoryHint] = "secret";
    Source* clipboard = offer(ours);
    zwlr_data_control_device_v1_set_selection(device_, clipboard->source);
    Source* primary = nullptr;
    if (has_primary_) {
      primary = offer(ours);
      zwlr_data_control_device_v1_set_primary_selection(device_, primary->source);
    }
    wl_display_roundtrip(display_);

    auto pasted = paste_keys();
    bool taken = false;
    if (pasted) {
      taken = wait_until([&] { return clipboard->sends > 0 || (primary && primary->sends > 0); }, kTakeLimit);
    }

    // GTK drops a paste whose read has not reached its end when the
    // selection changes (it cancels the read: measured on KWin), so the
    // clipboard is given back only once the application has read our text,
    // has seen its end and has had a moment to take it.
    if (taken) {
      wait_until([&] { return unread(clipboard) + (primary ? unread(primary) : 0) == 0; }, kTakeLimit);
      for (Source* s : {clipboard, primary})
        if (s)
          for (int fd : s->unread) close(fd);
      clipboard->unread.clear();
      if (primary) primary->unread.clear();
      wait_until([] { return false; }, kSettle);
    }
    give_back(saved.first, false);
    if (has_primary_) give_back(saved.second, true);
    wl_display_roundtrip(display_);
    drop_cancelled();

    if (!pasted) return pasted;
    if (!taken) return err("the focused application took no pasted text");
    return ok();
  }

 private:
  // The selection we gave back and still hold, if any.
  Source* restoration(bool primary) {
    for (auto& source : sources_)
      if (!source->cancelled && source->restoration && source->primary == primary) return source.get();
    return nullptr;
  }

  Source* offer(std::shared_ptr<const Contents> contents, bool restoration = false, bool primary = false) {
    auto source = std::make_unique<Source>();
    source->source = zwlr_data_control_manager_v1_create_data_source(manager_);
    source->contents = std::move(contents);
    source->restoration = restoration;
    source->primary = primary;
    source->owner = this;
    zwlr_data_control_source_v1_add_listener(source->source, &kSource, source.get());
    for (const auto& [type, bytes] : *source->contents)
      zwlr_data_control_source_v1_offer(source->source, type.c_str());
    sources_.push_back(std::move(source));
    return sources_.back().get();
  }

  // A selection that offered no type at all is given back as none.
  void give_back(const Saved& saved, bool primary) {
    Source* source = saved && !(*saved)->empty() ? offer(*saved, true, primary) : nullptr;
    auto* handle = source ? source->source : nullptr;
    if (primary) {
      zwlr_data_control_device_v1_set_primary_selection(device_, handle);
    } else {
      zwlr_data_control_device_v1_set_selection(device_, handle);
    }
  }

  void drop_cancelled() {
    for (auto it = sources_.begin(); it != sources_.end();) {
      if ((*it)->cancelled) {
        zwlr_data_control_source_v1_destroy((*it)->source);
        it = sources_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Bytes of our text still in the pipes to the applications.
  static int unread(const Source* source) {
    int total = 0;
    for (int fd : source->unread) {
      int left = 0;
      if (ioctl(fd, FIONREAD, &left) == 0) total += left;
    }
    return total;
  }

  template <class Pred>
  bool wait_until(Pred done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      wl_display_flush(display_);
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{wl_display_get_fd(display_), POLLIN, 0};
      // Woken at least every 10 ms, as some conditions are not on the display.
      if (poll(&p, 1, static_cast<int>(std::min<long>(left, 10))) > 0 && wl_display_dispatch(display_) < 0)
        return false;
    }
    return true;
  }

  // --- listeners
  static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t version) {
    auto* self = static_cast<Clipboard*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->seat_) {
      self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0 && !self->manager_) {
      self->manager_ = static_cast<zwlr_data_control_manager_v1*>(wl_registry_bind(
          registry, name, &zwlr_data_control_manager_v1_interface, std::min<std::uint32_t>(version, 2)));
    }
  }
  static void global_remove(void*, wl_registry*, std::uint32_t) {}
  static constexpr wl_registry_listener kRegistry = {global, global_remove};

  static void offered_type(void* data, zwlr_data_control_offer_v1* proxy, const char* type) {
    auto* self = static_cast<Clipboard*>(data);
    auto found = self->pending_.find(proxy);
    if (found != self->pending_.end()) found->second.types.emplace_back(type);
  }
  static constexpr zwlr_data_control_offer_v1_listener kOffer = {offered_type};

  static void data_offer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* proxy) {
    auto* self = static_cast<Clipboard*>(data);
    self->pending_[proxy] = Offer{proxy, {}};
    zwlr_data_control_offer_v1_add_listener(proxy, &kOffer, self);
  }
  void take(std::optional<Offer>& slot, zwlr_data_control_offer_v1* proxy) {
    if (slot) zwlr_data_control_offer_v1_destroy(slot->offer);
    slot.reset();
    if (!proxy) return;
    auto found = pending_.find(proxy);
    if (found == pending_.end()) return;
    slot = std::move(found->second);
    pending_.erase(found);
  }
  static void selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* proxy) {
    static_cast<Clipboard*>(data)->take(static_cast<Clipboard*>(data)->selection_, proxy);
  }
  static void primary_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* proxy) {
    static_cast<Clipboard*>(data)->take(static_cast<Clipboard*>(data)->primary_, proxy);
  }
  static void finished(void*, zwlr_data_control_device_v1*) {}
  static constexpr zwlr_data_control_device_v1_listener kDevice = {data_offer, selection, finished,
                                                                   primary_selection};

  static void send(void* data, zwlr_data_control_source_v1*, const char* type, int fd) {
    auto* source = static_cast<Source*>(data);
    ++source->sends;
    auto found = source->contents->find(type);
    if (found == source->contents->end()) {
      close(fd);
    } else if (source->restoration) {
      // The user's own clipboard, which may be large and read slowly, goes
      // out from the loop as the reader takes it.
      source->owner->serve(fd, source->contents, &found->second);
    } else {
      write_all(fd, found->second);
      source->unread.push_back(fd);
    }
  }

  struct Writer {
    Clipboard* owner;
    int fd;
    std::shared_ptr<const Contents> contents;  // keeps `bytes` alive
    const std::string* bytes;
    std::size_t done = 0;
    GSource* source = nullptr;
  };

  void serve(int fd, std::shared_ptr<const Contents> contents, const std::string* bytes) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    auto* writer = new Writer{this, fd, std::move(contents), bytes};
    writer->source = g_unix_fd_source_new(fd, G_IO_OUT);
    g_source_set_callback(
        writer->source, G_SOURCE_FUNC(+[](int, GIOCondition, gpointer data) -> gboolean {
          auto* w = static_cast<Writer*>(data);
          const std::size_t piece = std::min(kServePiece, w->bytes->size() - w->done);
          ssize_t n = piece ? write_quietly(w->fd, w->bytes->data() + w->done, piece) : 0;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return G_SOURCE_CONTINUE;
          if (n > 0) w->done += static_cast<std::size_t>(n);
          // Done, or the reader has gone.
          return n > 0 && w->done < w->bytes->size() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        }),
        writer, +[](gpointer data) {
          auto* w = static_cast<Writer*>(data);
          close(w->fd);
          w->owner->writers_.erase(w->source);
          delete w;
        });
    writers_.insert(writer->source);
    g_source_attach(writer->source, context_);
    g_source_unref(writer->source);
  }
  static void cancelled(void* data, zwlr_data_control_source_v1*) {
    static_cast<Source*>(data)->cancelled = true;
  }
  static constexpr zwlr_data_control_source_v1_listener kSource = {send, cancelled};

  wl_display* display_;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwlr_data_control_manager_v1* manager_ = nullptr;
  zwlr_data_control_device_v1* device_ = nullptr;
  GMainContext* context_;
  GSource* watch_ = nullptr;
  // What is being given back to readers, each until it is written out.
  std::set<GSource*> writers_;
  // What save() read, the clipboard's and the primary selection's.
  std::optional<std::pair<Saved, Saved>> saved_;
  bool has_primary_ = false;
  std::map<zwlr_data_control_offer_v1*, Offer> pending_;
  std::optional<Offer> selection_;
  std::optional<Offer> primary_;
  std::vector<std::unique_ptr<Source>> sources_;
};

}  // namespace

Result<std::unique_ptr<DataControlClipboard>> DataControlClipboard::open(void* context) {
  if (!std::getenv("WAYLAND_DISPLAY")) return err("no Wayland display");
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return err("cannot connect to the Wayland display");
  auto clipboard = std::make_unique<Clipboard>(display, static_cast<GMainContext*>(context));
  if (!clipboard->usable()) return err("the compositor offers no wlr data control");
  return std::unique_ptr<DataControlClipboard>(std::move(clipboard));
}

}  // namespace shell::detail
