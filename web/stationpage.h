#pragma once

// The station's own page: every slot at a glance, live, in a browser. It
// observes the station (it never holds a slot), serves the page, its API
// and a WebSocket of changes from Qt's HTTP server, and takes an
// operator's pause, resume and clearing of a fault when they carry the
// token.

#include "web/pagesettings.h"
#include "web/reportlines.h"
#include "web/slotboard.h"

#include <QHttpServer>
#include <QObject>
#include <QTimer>

#include <memory>
#include <optional>
#include <vector>

class QWebSocket;

namespace quarnel {

class ConnectionGuard;
class Station;

/// An operator's action as asked of the page, taken or refused.
struct PageAction {
    enum class Kind {
        Pause, ///< the slot sends nothing (after its board's verdict)
        Resume,
        ClearFault, ///< a slot at fault takes boards again
    };
    enum class Refusal {
        None, ///< taken
        NoTokenSet, ///< the station has no token: the page takes no action
        ForeignOrigin, ///< from another site than the page's own
        BadToken, ///< no token, or not the station's
        NoSuchSlot,
        NotNow, ///< the station could not (it has stopped)
    };
    Kind kind = Kind::Pause;
    QString slot; ///< as asked
    QHostAddress from;
    Refusal refusal = Refusal::None;

    bool taken() const { return refusal == Refusal::None; }
};

/// "slot 192.168.1.200%qnl0 paused from 10.0.0.5", "resume of slot X from
/// 10.0.0.5 refused: wrong or missing token", "slot X's fault cleared from
/// 10.0.0.5".
QString describeAction(const PageAction &action);

class StationPage : public QObject, public SlotBoard {
    Q_OBJECT

public:
    /// The path of the live WebSocket.
    static constexpr char LivePath[] = "/api/live";

    /// station must outlive the page; add the page as its observer before
    /// it starts.
    StationPage(Station &station, PageSettings settings, QObject *parent = nullptr);
    ~StationPage() override;

    /// Listens on the settings' address and port. False with error (the
    /// address and the system's reason) when they cannot be had.
    bool listen(QString &error);
    quint16 port() const;
    /// "http://127.0.0.1:8080/"
    QString url() const;
    int watcherCount() const { return int(m_watchers.size()); }

    /// A broker is given: the page shows it.
    void setBroker(const QString &url);
    /// The broker's connection, and the report offset up to which it has
    /// acknowledged the records: what follows is its backlog.
    void brokerChanged(bool connected, qint64 deliveredOffset);

signals:
    /// An operator's action, taken or refused: for the program's log.
    void actionAsked(const PageAction &action);
    /// A connection or a watcher the page closed, and why.
    void clientRefused(const QHostAddress &peer, const QString &why);

private:
    struct Watcher;
    using Response = QHttpServerResponse;

    void addRoutes();
    Response action(const QString &slot, const QString &verb, const QHttpServerRequest &request);
    Response records(const QHttpServerRequest &request);
    Response slotsResponse() const;
    Response asset(const QString &resource, const QByteArray &type) const;
    Response chartJs();
    QJsonObject summaryJson() const;
    /// The station's lot and its size, and the last one that ended; null
    /// without lots.
    QJsonValue lotJson() const;
    /// The request comes from a page of this station: its Origin (when it
    /// has one) is http:// and its Host, and its Host names this station.
    bool ownOrigin(const QHttpServerRequest &request) const;
    bool namesThisStation(const QString &host, int port) const;

    void acceptWatchers();
    void slotChanged(int slot);
    void flush();
    void send(Watcher &watcher, const QByteArray &message);
    void housekeeping();
    QByteArray snapshotMessage(const char *type) const;

    Station &m_station;
    PageSettings m_settings;
    QHttpServer m_http;
    ConnectionGuard *m_guard = nullptr; ///< owned by m_http once bound
    std::optional<ReportLines> m_report;
    QByteArray m_chartJs;

    std::vector<std::unique_ptr<Watcher>> m_watchers;
    std::vector<bool> m_dirty; ///< by slot: changed since the last flush
    bool m_summaryDirty = false;
    quint64 m_lastFlushed = 0; ///< the board's revision at the last flush
    QTimer m_flushTimer;
    QTimer m_housekeeping;

    bool m_brokerGiven = false;
    QString m_brokerUrl;
    bool m_brokerConnected = false;
    qint64 m_brokerOffset = -1;
    qint64 m_brokerBacklog = 0;
    bool m_backlogStale = false;
};

} // namespace quarnel

Q_DECLARE_METATYPE(quarnel::PageAction)
