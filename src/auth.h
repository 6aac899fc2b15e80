#pragma once
// Browser sign-in: the start addresses and the "kalvora" callback.
#include <string>
#include <string_view>

#include "result.h"

namespace kalvora {

std::string auth_login_url();
std::string auth_google_login_url();

// Checks a callback URL and gives the token it carries (no store access).
Result<std::string> callback_token(std::string_view url);
// Checks the callback URL and stores its token.
Result<void> auth_handle_callback_url(std::string_view url);

}  // namespace kalvora
