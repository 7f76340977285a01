/*
 * Parses and formats the address the page listens on, checks a request's Host header against the
 * addresses and names the page answers to, reads the operator's token from a secret file, and
 * compares a given token with it. The functions keep no state of their own: the caller passes the
 * settings and PageNames in. hostNamesPage asks for the host's own addresses only when the page
 * listens on all of them.
 */
#include "web/pagesettings.h"

#include "support/secretfile.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

namespace quarnel {

bool parseListenAddress(const QString &text, QHostAddress &address, quint16 &port, QString &error)
{
    QString host;
    QString portText = text;
    // The bracketed form needs "]:" right after the address. For "[::1]:8080", close is 4, so host
    // is "::1" and the port text is "8080".
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(QLatin1String("]:"));
        if (close < 0) {
            error = QStringLiteral("'%1' is not [ADDRESS]:PORT").arg(text);
            return false;
        }
        host = text.mid(1, close - 1);
        portText = text.mid(close + 2);
    } else if (const qsizetype colon = text.lastIndexOf(u':'); colon >= 0) {
        host = text.left(colon);
        portText = text.mid(colon + 1);
    }
    bool isNumber = false;
    const uint value = portText.toUInt(&isNumber);
    if (!isNumber || value < 1 || value > 65535) {
        error = QStringLiteral("'%1' is not [ADDRESS:]PORT with a port from 1 to 65535").arg(text);
        return false;
    }
    // No host text keeps PageSettings' default address, so a bare port listens only on the local
    // loopback.
    address = PageSettings{}.address;
    if (!host.isEmpty()) {
        QHostAddress parsed;
        // A literal only, and IPv6 only in brackets: "::1:8080" is no address
        // and a port.
        const bool bracketed = text.startsWith(u'[');
        if (!parsed.setAddress(host) || (parsed.protocol() == QAbstractSocket::IPv6Protocol) != bracketed) {
            error = QStringLiteral("'%1' is not an IP address (the page listens on an address of this host, "
                                   "written as digits)")
                        .arg(host);
            return false;
        }
        address = parsed;
    }
    port = quint16(value);
    return true;
}

QString listenAddressText(const QHostAddress &address, quint16 port)
{
    // IPv6 is put back in brackets so that the text parses again with parseListenAddress.
    const QString host
        = address.protocol() == QAbstractSocket::IPv6Protocol ? u'[' + address.toString() + u']' : address.toString();
    return QStringLiteral("%1:%2").arg(host).arg(port);
}

bool hostNamesPage(QByteArrayView hostHeader, const PageNames &names, QUrl *authority)
{
    // StrictMode, together with the checks below, takes only "HOST[:PORT]". A header with a path,
    // user info, query or fragment, or with no host, names nothing.
    const QUrl url(QStringLiteral("http://") + QString::fromLatin1(hostHeader), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.path().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery()
        || url.hasFragment())
        return false;
    // authority is filled before the port check, so the caller gets the URL even when the port is
    // wrong.
    if (authority)
        *authority = url;
    // A header without a port counts as port 80.
    if (url.port(80) != names.port)
        return false;
    const QString host = url.host(QUrl::FullyEncoded);
    const QHostAddress &listening = names.address;
    const bool anyAddress
        = listening == QHostAddress::AnyIPv4 || listening == QHostAddress::AnyIPv6 || listening == QHostAddress::Any;
    // Any brackets around an IPv6 literal are dropped before it is parsed as an address.
    const QHostAddress address(host.startsWith(u'[') ? host.mid(1, host.size() - 2) : host);
    // A literal address must be the one listened on (an IPv4-mapped IPv6 address counts as its
    // IPv4 form). When the page listens on all addresses, it must be one of this host's addresses
    // now.
    if (!address.isNull()) {
        if (!anyAddress)
            return address.isEqual(listening, QHostAddress::ConvertV4MappedToIPv4);
        const QList<QHostAddress> own = names.ownAddresses ? names.ownAddresses() : QList<QHostAddress>();
        return std::any_of(own.cbegin(), own.cend(), [&](const QHostAddress &a) { return a.isEqual(address); });
    }
    // "localhost" names the page only when it listens on loopback or on all addresses.
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return anyAddress || listening.isLoopback();
    // Any other name must match one of this host's names whole, case aside.
    return std::any_of(names.hostNames.cbegin(), names.hostNames.cend(),
                       [&](const QString &name) { return host.compare(name, Qt::CaseInsensitive) == 0; });
}

bool readPageToken(const QString &option, QByteArray &token, QString &error)
{
    // readSecretFile refuses a file over this size with TooLarge. Each refusal names the path and
    // never the contents.
    constexpr qint64 Limit = 4096;
    const SecretFile file = readSecretFile(option, Limit);
    const QString &path = file.path;
    switch (file.problem) {
    case SecretFile::Problem::None:
        break;
    case SecretFile::Problem::CannotOpen:
        error = QStringLiteral("cannot read the page's token %1: %2").arg(path, file.error);
        return false;
    case SecretFile::Problem::NotAFile:
        error = QStringLiteral("the page's token %1 is not a plain file").arg(path);
        return false;
    case SecretFile::Problem::ReadableByOthers:
        error = QStringLiteral("the page's token %1 can be read by others than its owner (chmod go-rw %1)").arg(path);
        return false;
    case SecretFile::Problem::WritableByOthers:
        // Whoever may write it chooses the token that acts on the station.
        error
            = QStringLiteral("the page's token %1 can be changed by others than its owner (chmod go-rw %1)").arg(path);
        return false;
    case SecretFile::Problem::TooLarge:
        error = QStringLiteral("the page's token %1 is too long for a token").arg(path);
        return false;
    }
    // An empty file clears the token and succeeds. Every action is then refused, since sameToken
    // never matches an empty expected token.
    if (file.contents.isEmpty()) {
        token.clear();
        return true;
    }
    // Only the first line counts, with surrounding whitespace trimmed. Later lines are ignored.
    const qsizetype end = file.contents.indexOf('\n');
    const QByteArray line = (end < 0 ? file.contents : file.contents.left(end)).trimmed();
    static const QRegularExpression bearer(QStringLiteral("^[A-Za-z0-9._~+/-]+=*$"));
    if (!bearer.match(QString::fromLatin1(line)).hasMatch()) {
        error = QStringLiteral("the page's token %1 holds other characters than a token's (letters, digits and "
                               "._~+/- on its first line)")
                    .arg(path);
        return false;
    }
    // The length is checked after the characters. So a line of 20 characters with a space fails on
    // its characters, and "abc==" fails on its length.
    if (line.size() < MinTokenLength) {
        error = QStringLiteral("the page's token %1 is shorter than %2 characters (openssl rand -hex 32 makes "
                               "one)")
                    .arg(path)
                    .arg(MinTokenLength);
        return false;
    }
    token = line;
    return true;
}

// Both sides are hashed with SHA-256 first, so the loop always runs over 32 bytes whatever the
// inputs' lengths are.
bool sameToken(QByteArrayView given, QByteArrayView expected)
{
    // Compared as digests, byte for byte to the end: neither where they
    // first differ nor their lengths show in the time it takes.
    const QByteArray a = QCryptographicHash::hash(given, QCryptographicHash::Sha256);
    const QByteArray b = QCryptographicHash::hash(expected, QCryptographicHash::Sha256);
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    // An empty expected token matches nothing, not even an empty given one.
    return difference == 0 && !expected.isEmpty();
}

} // namespace quarnel
