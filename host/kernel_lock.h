// The one lock type of the kernel; every section it guards is short.
#pragma once

#include <mutex>

namespace vornkrn {

using KernelMutex = std::mutex;
using LockGuard = std::lock_guard<std::mutex>;

}  // namespace vornkrn
