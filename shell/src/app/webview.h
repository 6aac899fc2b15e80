#pragma once
#include "app/core.h"

namespace shell::detail {
// Main thread only.
WebKitWebContext* make_web_context(AppCore& core);
WebKitWebView* make_web_view(AppCore& core);
void report_first_frame();
}  // namespace shell::detail
