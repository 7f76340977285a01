#pragma once

#include <functional>

class QObject;

namespace quarnel {

/// Calls handler on context's event loop, with the signal's number, when
/// SIGINT, SIGTERM or SIGHUP arrives, instead of dying on the spot: the
/// programs still have something to say to the device or to write out, and
/// a closed terminal or a dropped ssh session must not cut an update short.
/// A signal that was ignored when this is called (nohup, a background job)
/// stays ignored. SIGPIPE is ignored: a write to a closed pipe or socket then
/// fails with EPIPE, for the caller to handle, instead of killing the process.
///
/// The handler runs once per signal, in order, never inside itself: a signal
/// that comes while it runs (nested event loops included) is handled after
/// it returns. Lasts until context is destroyed, when the signals get back
/// what they had. One context at a time: false if one is set already, or if
/// the system refused.
/// With userSignal, SIGUSR1 reaches the handler too (a station's "clear
/// the faults"), instead of ending the program.
bool onTermination(QObject *context, std::function<void(int signal)> handler, bool userSignal = false);

/// The same, for a handler that does not need to know which signal came.
bool onTermination(QObject *context, std::function<void()> handler);

} // namespace quarnel
