// The idle benchmark's control: a stand-in that keeps one CPU busy for two
// seconds and exits. bench/run measures it exactly as it measures the
// updater's waits; it must come out near 100 %, or the method cannot see
// CPU use at all.

#include <chrono>

int main()
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    volatile unsigned long spins = 0;
    while (std::chrono::steady_clock::now() < end)
        spins = spins + 1;
    return 0;
}
