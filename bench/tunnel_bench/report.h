// Figures of both contenders over the rounds, printed as medians with their ratio, goal, and the
// lowest and highest round of each contender.
#pragma once

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

namespace bench {

double median(std::vector<double> values); // NaN when empty
double percentile(std::vector<double> values, double fraction);

enum class better { lower, higher, neither };

struct metric
{
    std::string name;
    better direction = better::neither;
    double goal_ratio = 0; // veltrak/stunnel bound in the direction that is better; 0 for none
    double goal_value = 0; // bound on veltrak's own figure instead (a ratio it forms itself); 0 for none
    std::vector<double> veltrak;
    std::vector<double> stunnel;
};

class report
{
public:
    // The metric of that name, created on first use with its direction and goal.
    metric& at(const std::string& name, better direction = better::neither, double goal_ratio = 0);
    // The same with a goal on veltrak's own figure rather than on its ratio to stunnel's.
    metric& at_absolute(const std::string& name, better direction, double goal_value);
    const metric* find(const std::string& name) const;
    void add_note(const std::string& line) { notes.push_back(line); }
    void print(std::FILE* out) const;

private:
    std::deque<metric> metrics; // stable references for callers holding a metric
    std::vector<std::string> notes;
};

} // namespace bench
