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

int wholeMs(double ms) { return int(std::ceil(ms)); }

} // namespace

ReplyWaitEstimator::ReplyWaitEstimator(int ceilingMs, int floorMs, int firstMs)
    : m_ceilingMs(std::max(1, ceilingMs))
    , m_floorMs(std::clamp(floorMs, 1, m_ceilingMs))
{
    setFirstWaitMs(firstMs);
}

void ReplyWaitEstimator::setFirstWaitMs(int ms) { m_firstMs = std::clamp(ms, m_floorMs, m_ceilingMs); }

double ReplyWaitEstimator::boundedEstimateMs() const
{
    if (m_samples == 0)
        return m_firstMs;
    const double estimate = m_smoothedMs + std::max(ReplyWaitGranularityMs, K * m_variationMs);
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
    } else {
        // The variation first, against the smoothed time before this sample.
        m_variationMs = (1 - Beta) * m_variationMs + Beta * std::abs(m_smoothedMs - sample);
        m_smoothedMs = (1 - Alpha) * m_smoothedMs + Alpha * sample;
    }
    if (m_samples < std::numeric_limits<int>::max())
        ++m_samples;
    m_backedOffMs = 0;
}

void ReplyWaitEstimator::timedOut() { m_backedOffMs = std::min(2 * currentMs(), double(m_ceilingMs)); }

} // namespace quarnel
