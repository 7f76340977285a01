#pragma once

#include "link/defaults.h"

#include <algorithm>
#include <chrono>

namespace quarnel {

/// The shortest reply wait a learning run uses: well above the timer's and
/// the clock's millisecond, low enough that a lost answer on a fast link
/// costs little (docs/design.md says why 5).
inline constexpr int ReplyWaitFloorMs = 5;
/// The wait before any sample: long enough for most devices' first answer,
/// short enough that a lost first answer costs a tenth of the fixed wait
/// (docs/design.md says why 100).
inline constexpr int ReplyWaitFirstMs = 100;
/// The clock's granularity: the variation term never counts for less.
inline constexpr double ReplyWaitGranularityMs = 1.0;
/// The lateness a run allows before its answers have shown the host's:
/// a busy host holds an answer back by some milliseconds now and then, and
/// the first answer so held would otherwise be sent for again (docs/design.md
/// says why 4). It fades with every sample, so that a quiet host's waits
/// narrow within the first pages of a run.
inline constexpr double ReplyWaitFirstLatenessMs = 4.0;

/// Learns how long one device takes to answer, and says how long to wait for
/// the next answer: a smoothed answer time SRTT, its variation RTTVAR, and
/// the lateness LATE, the most an answer came above SRTT lately. The wait is
/// max(2 SRTT, SRTT + max(granularity, 4 RTTVAR, 2 LATE)), kept within
/// [floor, ceiling]: the variation follows the jitter of the link, the
/// lateness the odd answer that a busy host holds back for some
/// milliseconds, which would otherwise be sent again although it was on its
/// way. Until the samples have shown how late the host holds answers, the
/// lateness is at least a first lateness that fades sample by sample.
///
/// Samples are answers to a page's first send, and answers that came so
/// soon after a page was sent again that they must answer the send before
/// it: any other answer to a page sent again cannot tell which send it
/// answers. A time-out doubles the wait; the doubled wait stays until a
/// sample comes, so a device that has become slower than the wait is learnt
/// from instead of being resent to page after page. Plain value, no timers:
/// the caller measures and reports.
class ReplyWaitEstimator {
public:
    /// ceilingMs is the longest wait (the user's time-out); firstMs the wait
    /// before the first sample, within [floor, ceiling]; a ceiling below
    /// floorMs lowers the floor to it.
    /// firstLatenessMs is the lateness allowed before any was seen.
    explicit ReplyWaitEstimator(int ceilingMs = defaults::ReplyTimeoutMs, int floorMs = ReplyWaitFloorMs,
                                int firstMs = ReplyWaitFirstMs, double firstLatenessMs = ReplyWaitFirstLatenessMs);

    /// Sets the wait before the first sample (within [floor, ceiling]); no
    /// effect once a sample came. A run whose device has answered other
    /// requests starts from the wait those taught.
    void setFirstWaitMs(int ms);

    /// How long to wait for the answer to the next send, in whole
    /// milliseconds (rounded up).
    int waitMs() const;
    /// The wait the samples alone give, without the back-off: the wait a run
    /// converged on.
    int estimateMs() const;

    /// A good answer came elapsed after its request went out. firstSend says
    /// the page had not been sent again: only then is it a sample.
    void answered(std::chrono::microseconds elapsed, bool firstSend);
    void answered(int elapsedMs, bool firstSend) { answered(std::chrono::milliseconds(elapsedMs), firstSend); }
    /// A good answer came to a page sent again, sinceLast after the latest
    /// send and sinceEarlier after the send before it. Sooner after the
    /// latest than half the shortest answer yet, it cannot be that send's:
    /// it is the earlier send's, late, and its time a sample (the time-out
    /// was spurious). Returns whether it was taken as one.
    bool answeredAfterResend(std::chrono::microseconds sinceLast, std::chrono::microseconds sinceEarlier);
    /// Starts from the lateness another estimator has seen on the same host
    /// (the read run from the write run's); no effect once a sample came.
    void setLatenessFrom(const ReplyWaitEstimator &other);
    /// The wait ended without an answer: the next wait is twice as long,
    /// never longer than the ceiling.
    void timedOut();

    /// Whether a time-out's doubling is in force.
    bool backedOff() const { return m_backedOffMs > 0; }
    /// Whether any answer has been a sample yet.
    bool hasSample() const { return m_samples > 0; }
    int samples() const { return m_samples; }
    int ceilingMs() const { return m_ceilingMs; }
    int floorMs() const { return m_floorMs; }
    /// The smoothed answer time and its variation, in milliseconds (0 before
    /// the first sample).
    double smoothedMs() const { return m_smoothedMs; }
    double variationMs() const { return m_variationMs; }
    /// The lateness the wait allows: the one seen, or the first lateness
    /// while that has not faded below it.
    double latenessMs() const { return std::max(m_latenessMs, m_firstLatenessMs); }

private:
    /// The estimate within [floor, ceiling], in fractional milliseconds.
    double boundedEstimateMs() const;
    double currentMs() const;

    int m_ceilingMs = defaults::ReplyTimeoutMs;
    int m_floorMs = ReplyWaitFloorMs;
    int m_firstMs = ReplyWaitFirstMs;
    double m_smoothedMs = 0;
    double m_variationMs = 0;
    double m_latenessMs = 0;
    double m_firstLatenessMs = 0; ///< what is left of the first lateness
    double m_shortestMs = 0; ///< the shortest sample; 0 before the first
    double m_backedOffMs = 0; ///< the doubled wait; 0 when none is in force
    int m_samples = 0;
};

} // namespace quarnel
