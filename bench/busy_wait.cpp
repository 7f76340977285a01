// The idle benchmark's control: a stand-in that keeps a CPU busy until it
// has used two seconds of CPU time, then exits. bench/run measures it
// exactly as it measures the updater's waits; the CPU time it sees must come
// out near 100 % of those two seconds, or the method cannot see CPU use at
// all. (Counted in CPU time, not wall time, so that a busy machine, which
// gives the stand-in less than a whole CPU, does not change what it must see.)

#include <ctime>

int main()
{
    const std::clock_t end = 2 * CLOCKS_PER_SEC;
    volatile unsigned long spins = 0;
    while (std::clock() < end)
        spins = spins + 1;
    return 0;
}
