#pragma once
// Keys this process sends through XTest itself (the typed text, the
// modifiers let go around it, the hook's own harmless key and Caps Lock put
// back) reach its own key hook like anybody's; were the dictation key among
// them, typing one result would start the next dictation. Every sender notes
// each key event here just before it sends it, and the hook takes the note
// off when the raw event arrives: an XTest event without a note is another
// program's (an on-screen keyboard, a remote-desktop tool) and counts as the
// user's.
#include <chrono>
#include <vector>

namespace shell::detail {

class OwnKeys {
 public:
  // Any thread.
  static void note(unsigned keycode, bool press);
  // Whether a noted event of this key and direction is pending; takes it.
  static bool take(unsigned keycode, bool press);

  // Keycodes the typer must leave alone: the hook's grabbed keys (a key typed
  // on one would go to the hook, not to the window) and its harmless key
  // (which must stay without a symbol). Set by the hook. Any thread.
  static void set_reserved(std::vector<unsigned> codes);
  static std::vector<unsigned> reserved();

  // Keys the typer has lent to characters for the moment: not the user's
  // keys, even when they carry the dictation key's symbol. Any thread.
  static void set_lent(unsigned keycode, bool lent);
  static bool lent(unsigned keycode);

  // A note whose event never arrived (a release the server dropped because
  // the key was not down, a connection lost midway) is forgotten after this,
  // so that it cannot hide a later key of someone else's.
  static constexpr std::chrono::milliseconds expiry{2000};
};

}  // namespace shell::detail
