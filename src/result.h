#pragma once
#include "shell/result.h"

namespace kalvora {
using shell::err;
using shell::ok;
using shell::Result;
}  // namespace kalvora
