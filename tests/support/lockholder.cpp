// Takes the single-instance lock and holds it until standard input closes.
// Prints "acquired", "taken" or "failed: <reason>"; exits 0, 1 or 2.

#include "support/instancelock.h"

#include <cstdio>

int main()
{
    quarnel::InstanceLock lock;
    switch (lock.acquire()) {
    case quarnel::InstanceLock::Result::Acquired:
        std::puts("acquired");
        std::fflush(stdout);
        while (std::getchar() != EOF) { }
        return 0;
    case quarnel::InstanceLock::Result::Taken:
        std::puts("taken");
        return 1;
    case quarnel::InstanceLock::Result::Failed:
        std::printf("failed: %s\n", qPrintable(lock.errorString()));
        return 2;
    }
    return 2;
}
