// The client's clock: the steady clock, or a test's.
#pragma once

#include <chrono>
#include <functional>

using TClock = std::function<std::chrono::steady_clock::time_point()>;
