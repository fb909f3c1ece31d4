#include "report.h"

#include <algorithm>
#include <cmath>

namespace bench {

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return std::nan("");
    std::sort(values.begin(), values.end());
    if (fraction == 0.5 && values.size() % 2 == 0)
        return (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
    std::size_t index = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size()))) - 1;
    return values[std::min(index, values.size() - 1)];
}

metric& report::at(const std::string& name, better direction, double goal_ratio)
{
    for (metric& m : metrics_)
        if (m.name == name)
            return m;
    metrics_.push_back(metric{name, direction, goal_ratio, {}, {}});
    return metrics_.back();
}

const metric* report::find(const std::string& name) const
{
    for (const metric& m : metrics_)
        if (m.name == name)
            return &m;
    return nullptr;
}

namespace {

std::string number(double value)
{
    if (std::isnan(value))
        return "n/a";
    char text[32];
    double magnitude = std::fabs(value);
    std::snprintf(text, sizeof text, magnitude >= 100 ? "%.0f" : magnitude >= 10 ? "%.1f" : "%.2f", value);
    return text;
}

// Spread of the rounds, (max - min) / median, in percent.
std::string spread(const std::vector<double>& values)
{
    if (values.size() < 2)
        return "-";
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    const double middle = median(values);
    if (middle == 0)
        return "-";
    char text[16];
    std::snprintf(text, sizeof text, "%.0f%%", 100 * (*high - *low) / std::fabs(middle));
    return text;
}

}  // namespace

void report::print(std::FILE* out) const
{
    std::fprintf(out, "%-60s %10s %10s %7s %9s  %-12s %s\n", "figure (median of rounds)", "veltrak", "stunnel",
                 "v/s", "goal v/s", "verdict", "spread v/s");
    for (const metric& m : metrics_) {
        const double v = median(m.veltrak);
        const double s = median(m.stunnel);
        const double ratio = v / s;
        std::string goal = "-";
        std::string verdict;
        if (m.goal_ratio > 0) {
            goal = (m.direction == better::lower ? "<= " : ">= ") + number(m.goal_ratio);
            if (std::isnan(ratio))
                verdict = "not measured";
            else if (m.direction == better::lower ? ratio <= m.goal_ratio : ratio >= m.goal_ratio)
                verdict = "met";
            else
                verdict = "MISSED";
        }
        std::fprintf(out, "%-60s %10s %10s %7s %9s  %-12s %s/%s\n", m.name.c_str(), number(v).c_str(),
                     number(s).c_str(), number(ratio).c_str(), goal.c_str(), verdict.c_str(),
                     spread(m.veltrak).c_str(), spread(m.stunnel).c_str());
    }
    for (const std::string& note : notes_)
        std::fprintf(out, "%s\n", note.c_str());
}

}  // namespace bench
