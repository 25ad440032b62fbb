#include "relay/BridgeWindow.h"

#include <atomic>

namespace {
// Read by every relay thread; written once by the program (or a test) at start.
std::atomic<BridgeWindowAccessor> g_Accessor{nullptr};
}  // namespace

void SetBridgeWindowAccessor(BridgeWindowAccessor accessor)
{
    g_Accessor.store(accessor);
}

BridgeWindow GetBridgeWindow()
{
    const BridgeWindowAccessor accessor = g_Accessor.load();
    return accessor ? accessor() : BridgeWindow{};
}
