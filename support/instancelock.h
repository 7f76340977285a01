#pragma once

#include <QString>

namespace quarnel {

/// The name of the lock shared with the sibling sensor program.
inline constexpr char InstanceLockName[] = "Tulvane";

/// The text shown when the lock is taken.
QString instanceRefusedText();

/// A lock held for the life of the process, so that only one of the programs
/// that share it talks to the device at a time.
///
/// It is a stream socket bound to the abstract UNIX socket address
/// "\0Tulvane" (no file, no folder, no environment variable in it). The name
/// is one per network namespace, which is exactly the scope of what it
/// guards: the local UDP port 3000 and the way to the device. Whoever starts
/// the program, as whatever user and with whatever environment, meets the
/// same name. The kernel frees it when the process ends, however it ends.
/// The socket is bound, never listened on: nobody can connect to it.
class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    enum class Result { Acquired, Taken, Failed };

    /// Takes the lock. Taken: another process (this program, the sibling,
    /// or anyone else in this network namespace) holds the name. Failed: the
    /// system refused for another reason; errorString() gives it.
    Result acquire();
    QString errorString() const { return m_error; }
    /// What the lock is, for messages: "abstract UNIX socket @Tulvane".
    static QString lockDescription();

private:
    int m_fd = -1;
    QString m_error;
};

} // namespace quarnel
