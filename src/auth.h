#pragma once
// Browser sign-in: the start addresses and the "kalvora" callback.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "result.h"

namespace kalvora {

std::string auth_login_url();
std::string auth_google_login_url();

// A sign-in link is taken only while a sign-in started here is pending: any
// web page can make the browser open a "kalvora" link, but only the user can
// press a sign-in button. Asking for a start address starts one; it stays
// pending for SIGN_IN_LIFETIME_S, also across a restart (the browser may
// start the program through the link), until a link uses it up.
inline constexpr std::int64_t SIGN_IN_LIFETIME_S = 15 * 60;
inline constexpr const char* NO_SIGN_IN = "no sign-in in progress";
inline constexpr const char* ALREADY_SIGNED_IN = "already signed in";

// The file that holds the pending sign-in's start (wall-clock seconds).
std::filesystem::path sign_in_state_path();
Result<void> begin_sign_in();
bool sign_in_pending();

// Checks a callback URL and gives the token it carries (no store access).
Result<std::string> callback_token(std::string_view url);
// Checks the callback URL and, while a sign-in is pending and nobody is signed
// in, stores its token and ends the sign-in. A refusal leaves the token as it
// was; one for being signed in ends the sign-in as well.
Result<void> auth_handle_callback_url(std::string_view url);

}  // namespace kalvora
