#pragma once

#include <functional>

class QObject;

namespace quarnel {

/// Calls handler on the event loop when SIGINT or SIGTERM arrives, instead
/// of dying on the spot: the programs still have something to say to the
/// device or to write out. Once per process.
bool onTermination(QObject *context, std::function<void()> handler);

} // namespace quarnel
