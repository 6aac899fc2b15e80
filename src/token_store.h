#pragma once
// The sign-in token in the desktop's secret store (service = application id,
// account "default"). Every call opens the entry anew; nothing is cached.
// Callable from any thread; each call blocks until the store answers.
#include <optional>
#include <string>

#include "result.h"

namespace kalvora {

Result<std::optional<std::string>> load_token();
Result<void> save_token(const std::string& token);
Result<void> clear_token();

// The page's two questions.
Result<bool> auth_status();
Result<void> auth_sign_out();

}  // namespace kalvora
