#pragma once

// Reading a small file whole, with a bound on its size, without blocking on
// whatever stands at its path.

#include <QByteArray>
#include <QString>

#include <optional>

namespace quarnel {

/// Why a small file was not read.
enum class FileProblem {
    Missing, ///< nothing at the path, or a folder on the way is missing
    Unreadable, ///< open or read failed: error holds the errno
    NotAFile, ///< a folder, FIFO, socket or device: not a regular file
    Oversized, ///< longer than the bound
};

struct BoundedFile {
    std::optional<FileProblem> problem; ///< empty when content holds the whole file
    QByteArray content;
    int error = 0; ///< the errno of an Unreadable file, else 0
};

/// Reads the regular file at path when it holds at most maxSize bytes. It
/// is opened without blocking, so a FIFO or a device at path is refused,
/// not waited on; no more than maxSize + 1 bytes are ever read.
BoundedFile readBoundedFile(const QString &path, qsizetype maxSize);

} // namespace quarnel
