#pragma once

// Which file a path is: what the report's readers keep to tell a report
// renamed away (rotated) from the file made anew at its path.

#include <QString>

struct stat;

namespace quarnel {

/// What a file is on its file system, whatever its name: the same file
/// keeps it when renamed, a file made anew at the same path has another.
struct FileIdentity {
    quint64 device = 0;
    quint64 inode = 0;
    /// False for none: no file there, or none that could be looked at.
    bool valid() const { return inode != 0; }
    bool operator==(const FileIdentity &other) const = default;
    /// The file at path now (a symbolic link's target); invalid when there is none.
    static FileIdentity of(const QString &path);
    /// The file open as descriptor; invalid when it cannot be looked at.
    static FileIdentity ofOpen(int descriptor);
    static FileIdentity of(const struct stat &status);
};

} // namespace quarnel
