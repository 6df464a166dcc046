// Registry of benchmark modes: each bench_*.cpp adds one with a static BenchMode.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vorelin::bench {

using ModeMain = std::function<int(const std::vector<std::string>& args)>;

struct Mode {
    std::string help;
    ModeMain run;
};

inline std::map<std::string, Mode>& modes() {
    static std::map<std::string, Mode> table;
    return table;
}

struct BenchMode {
    BenchMode(const std::string& name, std::string help, ModeMain run) {
        modes()[name] = Mode{std::move(help), std::move(run)};
    }
};

}  // namespace vorelin::bench
