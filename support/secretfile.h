#pragma once

// A secret handed to the station in a file of its own (the page's token,
// the broker's user and password): one reader, one rule for what such a
// file may be.

#include <QByteArray>
#include <QString>

namespace quarnel {

/// Where an option naming a secret file points. Under systemd's
/// LoadCredential=, $CREDENTIALS_DIRECTORY holds the service's
/// credentials: a bare name (no slash) is then looked up there; anything
/// with a slash ("./name" too) is a path as given.
QString secretFilePath(const QString &option);

/// A secret file as read, or why it was not.
struct SecretFile {
    enum class Problem {
        None,
        CannotOpen, ///< error says why
        NotAFile, ///< a FIFO, a device, a directory
        ReadableByOthers, ///< its group or others may read it
        WritableByOthers, ///< its group or others may write it: they choose the secret
        TooLarge, ///< more than the limit: no such secret
    };
    QString path; ///< what was opened
    Problem problem = Problem::None;
    QString error; ///< the system's reason, with CannotOpen
    /// Its contents; empty for a file of no more than a line end (systemd's
    /// fallback for a credential that is not set), which holds no secret.
    QByteArray contents;

    bool ok() const { return problem == Problem::None; }
};

/// Reads the file secretFilePath(option) names, of at most limit bytes.
/// Opened without waiting (a FIFO's open does not wait for a writer) and
/// checked on the open file, so that what is read is what was checked: a
/// plain file (a symbolic link to one too) that neither its group nor
/// others may read or write. A file of no more than a line end holds no
/// secret and is taken, empty, whatever its mode. Never quotes the file.
SecretFile readSecretFile(const QString &option, qint64 limit);

} // namespace quarnel
