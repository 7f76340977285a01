#pragma once

#include "cli/options.h"
#include "records/record.h"
#include "records/reportwriter.h"
#include "records/result.h"
#include "station/firmwaregate.h"

#include <QList>

#include <memory>

namespace quarnel {

class Console;
class EventStream;
class InstanceLock;
class MqttPublisher;
class PcapTrace;
class RecordPipeline;
class ResultHook;
class Station;
class UdpTransport;

/// quarnel-flash's work once its command line is read: load and check the
/// file, read the secrets, take the lock, bind the port, open the outputs, run the station
/// over the targets, summarise. Each step is its own; a one-shot run and a
/// station start them the same way.
class FlashJob {
public:
    FlashJob(const FlashOptions &options, Console &console);
    ~FlashJob();

    /// Every step in turn; returns the exit status.
    int exec();
    /// --check: what the file holds and whether it would be flashed; no
    /// network traffic. Returns the exit status.
    int check();

    /// Reads and loads the file, and asks the gate. False with the exit
    /// status set when it would not be flashed.
    bool loadFirmware();
    /// Reads the page's token and the broker's credentials: a file that
    /// will not do refuses the run before it holds the lock or a port.
    bool readSecrets();
    /// The window and this program bind the same port: one at a time.
    bool takeLock();
    /// Binds the local port; refused (and recorded) when it cannot be had.
    bool bindPort();
    /// Only now, once the run will go ahead, are outputs opened.
    bool openOutputs();
    /// Looks for every target and updates each; the results.
    QList<DeviceResult> runTargets();
    /// The closing words and the exit status from the results.
    int summarise(const QList<DeviceResult> &results);

    /// The exit status so far (set by a step that failed).
    int status() const { return m_status; }

private:
    class TraceTap;

    int fail(const QString &message, int status);
    /// What every record of this run shares, the firmware's hash aside.
    void setUpContext();
    /// What the gate asks of the file: the trusted keys read, the pins.
    /// False with error when a key cannot be had.
    bool gatePolicy(GatePolicy &policy, QString &error) const;
    /// "signed by key K, trusted comment: C" for a signed file; empty otherwise.
    static QString signedText(const GateVerdict &verdict);
    /// A refusal before any run: said, and recorded for every target when
    /// a report is asked for, so that the report holds every invocation.
    int refuse(const QString &message, int status);
    void recordRefusals(const QString &why, int status = ExitUsage);
    /// A target's record of a run refused before anything was sent.
    DeviceResult refusedResult(const DeviceTarget &target, const QString &why, int status) const;
    void sayStationSummary(const Station &station);
    /// A station's outputs rotated: opened again at their paths.
    void reopenOutputs();
    /// The records a one-shot run leaves unacknowledged at its end, said.
    void sayUndelivered();
    /// A record that could not be written is said at once, and the run
    /// then cannot end in success.
    void noteOutputFailure(const QString &what, const QString &reason);

    FlashOptions m_options;
    Console &m_console;
    Firmware m_firmware;
    ReportContext m_context;
    std::unique_ptr<InstanceLock> m_lock;
    std::unique_ptr<PcapTrace> m_trace;
    std::unique_ptr<UdpTransport> m_transport;
    ReportWriter m_report;
    std::unique_ptr<EventStream> m_events;
    std::unique_ptr<ResultHook> m_hook;
    std::unique_ptr<ResultHook> m_gateHook; ///< --before-write
    std::unique_ptr<MqttPublisher> m_mqtt;
    QByteArray m_pageToken; ///< empty: the page takes no action
    std::optional<MqttCredentials> m_mqttCredentials;
    bool m_interrupted = false;
    bool m_cutShort = false;
    bool m_outputFailed = false;
    int m_status = ExitVerified;
};

} // namespace quarnel
