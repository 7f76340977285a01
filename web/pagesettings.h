#pragma once

// How the station page is reached and guarded: where it listens, the
// operator's token, and the bounds that keep a browser (or anything that
// pretends to be one) from holding the station.

#include "records/record.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QString>
#include <QStringList>

#include <functional>

class QUrl;

namespace quarnel {

/// Where Debian's libjs-chart.js keeps the plot's library.
inline constexpr char DefaultChartJsPath[] = "/usr/share/javascript/chart.js/chart.min.js";

struct PageLimits {
    int maxConnections = 64; ///< HTTP connections at once, WebSockets apart
    int maxWatchers = 64; ///< live WebSocket clients at once; more are closed
    qint64 maxRequestBytes = 64 * 1024; ///< what a request may send before its answer, headers included
    qint64 maxBodyBytes = 4 * 1024; ///< a request's body the page takes (the actions need none)
    int requestMs = 10000; ///< from a request's first byte to its answer
    int idleMs = 60000; ///< a connection that asks nothing is closed
    /// Bytes a watcher may have waiting; beyond, it misses updates and is
    /// caught up once it has taken them.
    qint64 watcherBacklogBytes = 256 * 1024;
    int watcherLagMs = 30000; ///< a watcher behind for this long is closed
    int updateMs = 250; ///< changes are sent together, this often at most
    int recordsPerRequest = 1000; ///< the most /api/records gives at once
};

struct PageSettings {
    QHostAddress address = QHostAddress(QHostAddress::LocalHost);
    quint16 port = 0; ///< 0: any free port (tests)
    /// Bearer token of the operator's actions; empty: every action refused.
    QByteArray token;
    /// The station's run and its firmware (file, SHA-256, signer), as its
    /// records say them.
    ReportContext context;
    QString reportPath; ///< the report /api/records reads; empty: none
    QString chartJsPath = QString::fromLatin1(DefaultChartJsPath);
    PageLimits limits;
};

/// Reads "[ADDRESS:]PORT" (an IPv6 address in brackets): 127.0.0.1 when no
/// address is given. Addresses are literals: nothing is looked up. False
/// with error otherwise.
bool parseListenAddress(const QString &text, QHostAddress &address, quint16 &port, QString &error);

/// "127.0.0.1:8080", "[::1]:8080".
QString listenAddressText(const QHostAddress &address, quint16 port);

/// What a request may call the page by: the address and port it listens
/// on and this host's own names.
struct PageNames {
    QHostAddress address; ///< listened on; any of this host's when it is 0.0.0.0 or ::
    quint16 port = 0;
    QStringList hostNames; ///< this host's name, and with its domain
    /// This host's addresses now, asked only when the page listens on all.
    std::function<QList<QHostAddress>()> ownAddresses = QNetworkInterface::allAddresses;
};

/// Whether a request's Host header ("HOST[:PORT]") names the page: its
/// port, and the address it listens on (any of this host's when it listens
/// on all), localhost when it listens there, or one of the host's names,
/// each matched whole. A name that only resolves to the station (DNS
/// rebinding) is none of them. authority, when given, gets the header as
/// a URL.
bool hostNamesPage(QByteArrayView hostHeader, const PageNames &names, QUrl *authority = nullptr);

/// The shortest token taken: a guessable one guards nothing.
inline constexpr int MinTokenLength = 16;

/// Reads the token from the first line of the file --http-token names
/// (option, a path or a systemd credential's name), as readSecretFile()
/// reads a secret: a plain file, no more than 4 KiB, that neither its group
/// nor others can read or write. Refuses, naming the file and never quoting
/// it, what that refuses and a token shorter than MinTokenLength or of
/// other characters than a bearer token's ([A-Za-z0-9._~+/-], then '='
/// padding). A file of no more than a line end (systemd's fallback for a
/// credential not set) holds none: true, with token empty, and every action
/// is refused.
bool readPageToken(const QString &option, QByteArray &token, QString &error);

/// Whether the two are the same token, taking as long whatever they hold.
bool sameToken(QByteArrayView given, QByteArrayView expected);

} // namespace quarnel
