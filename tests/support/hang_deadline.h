#pragma once
// How long a test waits for what it waits for before it calls the wait a hang: far beyond what any wait
// takes on a loaded 2-core machine under a sanitizer, so that it only ever catches a hang and never
// decides a test. Every wait ends on its event.

#include <chrono>

namespace padloom::test {

inline constexpr std::chrono::minutes kHangDeadline{10};

}  // namespace padloom::test
