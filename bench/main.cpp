// vorelin_bench MODE [args...]: runs one registered benchmark mode; with no mode, lists them.
#include <cstdio>

#include "bench.h"

int main(int argc, char** argv) {
    auto& table = vorelin::bench::modes();
    if (argc < 2 || !table.contains(argv[1])) {
        std::fprintf(stderr, "usage: vorelin_bench MODE [args...]\nmodes:\n");
        for (const auto& [name, mode] : table)
            std::fprintf(stderr, "  %-10s %s\n", name.c_str(), mode.help.c_str());
        return argc < 2 ? 0 : 2;
    }
    return table[argv[1]].run(std::vector<std::string>(argv + 2, argv + argc));
}
