#pragma once

// Every default of the link, the device control and the station's policy
// (and the command line's wait for the broker), once: those values, the
// command-line updater's options, their help texts and the simulated
// device read them from here. A value of another library
// holds its own defaults (a hook's time limit, the broker's port, the
// page's address), and the options read them from that value.

namespace quarnel::defaults {

/// The device's UDP port, and the port the programs listen on.
inline constexpr int DevicePort = 3000;
inline constexpr int LocalPort = 3000;
/// From one discovery probe's send to the next.
inline constexpr int SearchIntervalMs = 300;
/// How long a page waits for its answer: the window's fixed wait, and the
/// command line's ceiling.
inline constexpr int ReplyTimeoutMs = 1000;
/// Times the command line sends a page again when its answer is missing.
inline constexpr int Retries = 3;
/// Seconds the command line looks for each device.
inline constexpr int WaitSeconds = 10;
/// Seconds without an answer after which a station takes a device as gone.
inline constexpr int GoneAfterSeconds = 2;
/// Seconds a one-shot run waits at its end for the broker's acknowledgements.
inline constexpr int MqttWaitSeconds = 5;
/// The loader version byte the simulated device answers with (2.01).
inline constexpr int LoaderVersion = 0x21;

} // namespace quarnel::defaults
