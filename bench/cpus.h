// SPDX-License-Identifier: MIT
// The benchmarks pin their ends to CPUs that were idle when they started:
// the machine is shared, and a busy CPU or a wake-up on another one costs
// more than what is measured.
#pragma once

#include <sched.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

// Idle ticks of each CPU this process may use, from /proc/stat.
inline std::vector<std::pair<int, long long>> idle_ticks()
{
    cpu_set_t set;
    sched_getaffinity(0, sizeof(set), &set);
    std::vector<std::pair<int, long long>> out;
    FILE *f = fopen("/proc/stat", "r");
    if (!f)
        return out;
    char line[512];
    while (fgets(line, sizeof(line), f)) {
        int cpu;
        long long user, nice, system, idle;
        if (sscanf(line, "cpu%d %lld %lld %lld %lld", &cpu, &user, &nice, &system, &idle) == 5 &&
            cpu < CPU_SETSIZE && CPU_ISSET(cpu, &set))
            out.push_back({cpu, idle});
    }
    fclose(f);
    return out;
}

// The `count` CPUs idle longest over a short look, the idlest first.
inline std::vector<int> idlest_cpus(size_t count)
{
    const auto before = idle_ticks();
    usleep(300000);
    const auto after = idle_ticks();
    std::vector<std::pair<long long, int>> idle;
    for (size_t i = 0; i < before.size() && i < after.size(); i++)
        idle.push_back({after[i].second - before[i].second, after[i].first});
    std::stable_sort(idle.begin(), idle.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });
    std::vector<int> out;
    for (size_t i = 0; i < idle.size() && out.size() < count; i++)
        out.push_back(idle[i].second);
    while (out.size() < count)
        out.push_back(out.empty() ? 0 : out.back());
    return out;
}

inline bool pin_to(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}
