#include "control/replywait.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarnel {

namespace {

// The smoothing of the answer time and of its variation, and how many
// variations the wait allows above the smoothed time: the weights TCP's
// retransmission timer has used for decades, small enough that one odd
// answer moves the estimate little.
constexpr double Alpha = 1.0 / 8;
constexpr double Beta = 1.0 / 4;
constexpr double K = 4;
// The lateness: each sample's excess over the smoothed time is taken at
// once, and the lateness loses this share of itself with every sample, so
// that a host whose answers are held back now and then keeps its wait above
// those delays for some hundreds of pages (half of it is left after 355),
// and a quiet host sheds a single one over a run or two. The wait allows
// twice the lateness: the longest delay among a few hundred answers is not
// the longest a busy host will cause.
constexpr double LatenessDecay = 1.0 / 512;
constexpr double LatenessFactor = 2;
// An excess counts for at most this many smoothed times: a host that stalls
// once for a long while is not waited for on every lost answer after it.
constexpr double LatenessCap = 4;
// The first lateness loses this share of itself with every sample: a
// quarter is left after some 180 pages, not much past the first pages of a
// run, which are the ones it is for; after them, the lateness seen.
constexpr double FirstLatenessDecay = 1.0 / 128;
// Whatever the lateness, the wait is at least this many smoothed times.
constexpr double SmoothedFactor = 2;

// Rounded up to the whole millisecond, but not for less than the
// microsecond the samples are measured in: a smoothed time that converges
// on 10 ms from above is 10, not 11.
int wholeMs(double ms) { return int(std::ceil(ms - 0.001)); }

} // namespace

ReplyWaitEstimator::ReplyWaitEstimator(int ceilingMs, int floorMs, int firstMs, double firstLatenessMs)
    : m_ceilingMs(std::max(1, ceilingMs))
    , m_floorMs(std::clamp(floorMs, 1, m_ceilingMs))
    , m_firstLatenessMs(std::max(0.0, firstLatenessMs))
{
    setFirstWaitMs(firstMs);
}

void ReplyWaitEstimator::setFirstWaitMs(int ms) { m_firstMs = std::clamp(ms, m_floorMs, m_ceilingMs); }

double ReplyWaitEstimator::boundedEstimateMs() const
{
    if (m_samples == 0)
        return m_firstMs;
    const double estimate
        = std::max(SmoothedFactor * m_smoothedMs,
                   m_smoothedMs + std::max({ReplyWaitGranularityMs, K * m_variationMs, LatenessFactor * latenessMs()}));
    return std::clamp(estimate, double(m_floorMs), double(m_ceilingMs));
}

double ReplyWaitEstimator::currentMs() const { return backedOff() ? m_backedOffMs : boundedEstimateMs(); }

int ReplyWaitEstimator::waitMs() const { return wholeMs(currentMs()); }

int ReplyWaitEstimator::estimateMs() const { return wholeMs(boundedEstimateMs()); }

void ReplyWaitEstimator::answered(std::chrono::microseconds elapsed, bool firstSend)
{
    if (!firstSend)
        return;
    const double sample = double(std::max<std::chrono::microseconds::rep>(0, elapsed.count())) / 1000.0;
    if (m_samples == 0) {
        m_smoothedMs = sample;
        m_variationMs = sample / 2;
        m_shortestMs = sample;
    } else {
        // The variation and the lateness first, against the smoothed time
        // before this sample.
        const double excess = std::min(sample - m_smoothedMs, LatenessCap * m_smoothedMs);
        m_latenessMs = std::max(excess, (1 - LatenessDecay) * m_latenessMs);
        m_variationMs = (1 - Beta) * m_variationMs + Beta * std::abs(m_smoothedMs - sample);
        m_smoothedMs = (1 - Alpha) * m_smoothedMs + Alpha * sample;
        m_shortestMs = std::min(m_shortestMs, sample);
    }
    m_firstLatenessMs *= 1 - FirstLatenessDecay;
    if (m_samples < std::numeric_limits<int>::max())
        ++m_samples;
    m_backedOffMs = 0;
}

bool ReplyWaitEstimator::answeredAfterResend(std::chrono::microseconds sinceLast,
                                             std::chrono::microseconds sinceEarlier)
{
    if (m_samples == 0 || double(sinceLast.count()) / 1000.0 >= m_shortestMs / 2)
        return false;
    answered(sinceEarlier, true);
    return true;
}

void ReplyWaitEstimator::setLatenessFrom(const ReplyWaitEstimator &other)
{
    if (m_samples == 0) {
        m_latenessMs = other.m_latenessMs;
        m_firstLatenessMs = other.m_firstLatenessMs;
    }
}

void ReplyWaitEstimator::timedOut() { m_backedOffMs = std::min(2 * currentMs(), double(m_ceilingMs)); }

} // namespace quarnel
