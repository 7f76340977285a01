#pragma once

#include <QString>

namespace quarnel {

/// The name of the lock shared with the sibling sensor program.
inline constexpr char InstanceLockName[] = "Tulvane";

/// The text shown when the lock is taken.
QString instanceRefusedText();

/// A lock held for the life of the process, so that only one of the programs
/// that share it runs at a time in a user's session.
///
/// It is an exclusive flock(2) on the file "Tulvane" in the user's runtime
/// directory ($XDG_RUNTIME_DIR, or a private folder /tmp/tulvane-<uid> when
/// that is unset). The kernel drops it when the process ends, however it
/// ends, so no stale lock survives a crash.
class InstanceLock
{
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    enum class Result { Acquired, Taken, Failed };

    /// Takes the lock. Taken: another process holds it. Failed: the lock
    /// file could not be made; errorString() says why.
    Result acquire();
    QString errorString() const { return m_error; }
    /// The file the lock lives on.
    static QString lockPath();

private:
    int m_fd = -1;
    QString m_error;
};

} // namespace quarnel
