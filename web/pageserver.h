#pragma once

// The HTTP side of the station's page, in a thread of its own: Qt's HTTP
// server and its WebSockets, the connection guard, the report read back.
// The station's thread hands it what the page shows as it changes
// (publish()); it serves that, and hands an operator's action back to be
// taken there. Nothing a browser does reaches the station's event loop but
// an action with the token.

#include "records/reportlines.h"
#include "web/pagesettings.h"

#include <QHostAddress>
#include <QHttpServer>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWebSocket;

namespace quarnel {

class ConnectionGuard;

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

/// What changed on the page since the last one, with the whole of it.
struct PageUpdate {
    QJsonArray changed; ///< the slots that changed, their last record only when it is new
    bool summaryChanged = false;
    QJsonArray all; ///< every slot, with its last record
    QJsonObject summary; ///< without the broker (the server adds it) and with the whole shift
    quint64 revision = 0;
    QString stationRun;
};

class PageServer : public QObject {
    Q_OBJECT

public:
    /// Takes an action in the station's thread and then calls done there
    /// (done posts back to the server): whether it was taken, and the slot.
    using Taker
        = std::function<void(const PageAction &action, int slot, std::function<void(bool taken, QJsonObject)> done)>;

    /// The path of the live WebSocket.
    static constexpr char LivePath[] = "/api/live";

    /// slotNames: the slots in the targets' order, for finding SLOT in an
    /// action's path.
    PageServer(PageSettings settings, QStringList slotNames, Taker taker, QObject *parent = nullptr);
    ~PageServer() override;

    bool listen(QString &error);
    quint16 port() const { return m_port; }
    int watcherCount() const { return m_watcherCount; }

    /// The page's state now: served from here on, and sent to the watchers.
    void publish(const PageUpdate &update);
    void setBroker(const QString &url);
    void brokerChanged(bool connected, qint64 deliveredOffset);

signals:
    void actionAsked(const PageAction &action);
    void clientRefused(const QHostAddress &peer, const QString &why);

private:
    struct Watcher;
    using Response = QHttpServerResponse;

    void addRoutes();
    void action(const QString &slot, const QString &verb, const QHttpServerRequest &request,
                QHttpServerResponder &&responder);
    Response records(const QHttpServerRequest &request);
    Response asset(const QString &resource, const QByteArray &type) const;
    Response chartJs();
    QJsonObject slotsJson() const;
    /// The last summary published, with the broker and the clock now.
    QJsonObject summaryJson(bool latestShiftOnly = false) const;
    /// Whether the request came by the station's address or name and its
    /// port, as the Host header says; that header as a URL in authority.
    bool hostNamesThisStation(const QHttpServerRequest &request, QUrl *authority = nullptr) const;
    bool ownOrigin(const QHttpServerRequest &request) const;
    int findSlot(const QString &slot) const;

    void acceptWatchers();
    void send(Watcher &watcher, const QByteArray &message);
    QByteArray snapshotMessage() const;
    void housekeeping();

    PageSettings m_settings;
    QStringList m_slotNames;
    QStringList m_ownNames; ///< this host's name, and with its domain
    Taker m_taker;
    QHttpServer *m_http = nullptr; ///< made in this thread: its WebSocket server belongs to it
    ConnectionGuard *m_guard = nullptr; ///< owned by m_http once bound
    std::optional<ReportLines> m_report;
    QByteArray m_chartJs;
    std::atomic<quint16> m_port{0};

    PageUpdate m_state;
    std::vector<std::unique_ptr<Watcher>> m_watchers;
    std::atomic<int> m_watcherCount{0};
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
