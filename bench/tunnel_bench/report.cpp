/*
 * Collects figures by name and prints one line for each, with medians, ratio, goal and spread.
 * Callers get a metric through at or at_absolute and append their rounds to its two vectors; print
 * then works everything out from these. An empty vector gives NaN, which passes through the ratio
 * and comes out as "n/a" or "not measured".
 */
#include "report.h"

#include <algorithm>
#include <cmath>

namespace bench {

double median(std::vector<double> values)
{
    return percentile(std::move(values), 0.5);
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return std::nan("");
    std::sort(values.begin(), values.end());
    // An even number of values has two middle ones, which are averaged: 1, 2, 3, 4 gives 2.5.
    if (fraction == 0.5 && values.size() % 2 == 0)
        return (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
    // Nearest rank, without interpolation: 0.95 of 10 values is rank 10, index 9, the largest.
    std::size_t index = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size()))) - 1;
    return values[std::min(index, values.size() - 1)];
}

metric& report::at(const std::string& name, better direction, double goal_ratio)
{
    // An existing metric is returned as it is; the direction and goal passed with a later call are
    // ignored.
    for (metric& m : metrics)
        if (m.name == name)
            return m;
    metrics.push_back(metric{name, direction, goal_ratio, 0, {}, {}});
    return metrics.back();
}

metric& report::at_absolute(const std::string& name, better direction, double goal_value)
{
    metric& m = at(name, direction);
    // Set on every call, so unlike the ratio goal it also changes a metric that already exists.
    m.goal_value = goal_value;
    return m;
}

const metric* report::find(const std::string& name) const
{
    for (const metric& m : metrics)
        if (m.name == name)
            return &m;
    return nullptr;
}

namespace {

// Keeps about three significant digits: 123.4 prints as 123, 12.34 as 12.3 and 1.234 as 1.23.
std::string number(double value)
{
    if (std::isnan(value))
        return "n/a";
    char text[32];
    double magnitude = std::fabs(value);
    std::snprintf(text, sizeof text, magnitude >= 100 ? "%.0f" : magnitude >= 10 ? "%.1f" : "%.2f", value);
    return text;
}

// Lowest and highest round, "min..max"; "-" with fewer than two rounds.
std::string range(const std::vector<double>& values)
{
    if (values.size() < 2)
        return "-";
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return number(*low) + ".." + number(*high);
}

// A missing figure must be told apart first, since comparisons with NaN are false and would read
// as a missed goal.
std::string verdict(bool measured, bool met)
{
    if (!measured)
        return "not measured";
    return met ? "met" : "MISSED";
}

} // namespace

void report::print(std::FILE* out) const
{
    std::fprintf(out, "%-60s %10s %10s %7s %11s  %-12s %-17s %s\n", "figure (median of rounds)", "veltrak", "stunnel",
                 "v/s", "goal", "verdict", "veltrak min..max", "stunnel min..max");
    for (const metric& m : metrics) {
        const double v = median(m.veltrak);
        const double s = median(m.stunnel);
        const double ratio = v / s;
        const bool lower = m.direction == better::lower;
        std::string goal = "-";
        std::string outcome;
        // A goal on veltrak's own figure takes precedence and needs no stunnel rounds. With
        // neither goal set, the verdict stays blank.
        if (m.goal_value > 0) {
            goal = (lower ? "v <= " : "v >= ") + number(m.goal_value);
            outcome = verdict(!std::isnan(v), lower ? v <= m.goal_value : v >= m.goal_value);
        } else if (m.goal_ratio > 0) {
            goal = (lower ? "v/s <= " : "v/s >= ") + number(m.goal_ratio);
            outcome = verdict(!std::isnan(ratio), lower ? ratio <= m.goal_ratio : ratio >= m.goal_ratio);
        }
        std::fprintf(out, "%-60s %10s %10s %7s %11s  %-12s %-17s %s\n", m.name.c_str(), number(v).c_str(),
                     number(s).c_str(), number(ratio).c_str(), goal.c_str(), outcome.c_str(), range(m.veltrak).c_str(),
                     range(m.stunnel).c_str());
    }
    for (const std::string& note : notes)
        std::fprintf(out, "%s\n", note.c_str());
}

} // namespace bench
