#pragma once

// The station's own page: every slot at a glance, live, in a browser. It
// observes the station (it never holds a slot) and keeps the page's model
// in the station's thread, where marking a change costs a flag; a thread of
// its own serves the page, its API and a WebSocket of changes with Qt's
// HTTP server (PageServer), and hands an operator's pause, resume or
// clearing of a fault back here when it carries the token.

#include "web/pageserver.h"
#include "web/pagesettings.h"
#include "web/slotboard.h"

#include <QObject>
#include <QThread>
#include <QTimer>

#include <vector>

namespace quarnel {

class Station;

class StationPage : public QObject, public SlotBoard {
    Q_OBJECT

public:
    static constexpr const char *LivePath = PageServer::LivePath;

    /// station must outlive the page; add the page as its observer before
    /// it starts.
    StationPage(Station &station, PageSettings settings, QObject *parent = nullptr);
    ~StationPage() override;

    /// Starts the server's thread and listens on the settings' address and
    /// port. False with error (the address and the system's reason) when
    /// they cannot be had.
    bool listen(QString &error);
    quint16 port() const;
    /// "http://127.0.0.1:8080/"
    QString url() const;
    int watcherCount() const;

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
    void slotChanged(int slot);
    /// Hands what changed, with the whole, to the server.
    void flush();
    void take(const PageAction &action, int slot, std::function<void(bool, QJsonObject)> done);
    QJsonObject summaryJson() const;
    /// The station's lot and its size, and the last one that ended; null
    /// without lots.
    QJsonValue lotJson() const;
    void stopServer();

    Station &m_station;
    PageSettings m_settings;
    QThread m_thread;
    QObject *m_anchor = nullptr; ///< lives in m_thread: what is done there is done through it
    PageServer *m_server = nullptr; ///< lives in m_thread

    std::vector<QJsonObject> m_slotJson; ///< each slot as last handed over, with its record
    std::vector<bool> m_dirty; ///< by slot: changed since the last flush
    bool m_summaryDirty = false;
    quint64 m_lastFlushed = 0; ///< the board's revision at the last flush
    qint64 m_shiftBucket = 0; ///< the plot's latest ten minutes at the last flush
    QTimer m_flushTimer;
    QTimer m_clock;
};

} // namespace quarnel
