#pragma once

// What the report spool tells about itself, as values: each sink's program
// chooses the words.

#include <QString>

namespace quarnel {

/// What the report spool met while it ran.
struct SpoolStatus {
    enum class Kind {
        /// The report no longer holds the lines it held (cut by a
        /// copytruncate rotation, or made anew): published from its start.
        ReportRestarted,
        /// Every line of a report moved aside was published; the new report
        /// at its path is published from its start.
        ReportRotated,
        /// At a start, the offset file named a file no longer at the
        /// report's path, found renamed in its folder (path): the rest of
        /// it is published first, then the report at its path from its
        /// start.
        BacklogResumed,
        /// At a start, the offset file named a file that is neither at the
        /// report's path nor in its folder (deleted, or moved away): its
        /// records from byte offset on cannot be published; the report at
        /// its path (path) is published from its start.
        BacklogLost,
        /// The offset file or the list of set-aside lines cannot be written:
        /// what was delivered may be published again after a restart.
        OffsetFileFailing,
    };
    Kind kind = Kind::ReportRestarted;
    QString path{}; ///< the report, or the file that failed
    QString detail{}; ///< the system's text for the failure
    qint64 offset = 0; ///< BacklogLost: the first byte not published
    int setAside = 0; ///< BacklogLost: records set aside in it, lost with it
};

/// Why a spool cannot be used; nothing was changed on disk.
struct SpoolProblem {
    enum class Kind {
        None,
        NoReportFile, ///< no report, or standard output
        ReportUnreadable,
        OffsetCorrupt, ///< the offset file holds no offset
        OffsetUnreadable,
        SetAsideCorrupt, ///< the list of set-aside lines holds no offsets
        OffsetUnwritable,
    };
    Kind kind = Kind::None;
    QString path{};
    QString detail{}; ///< the system's text, when it gave one
};

} // namespace quarnel
