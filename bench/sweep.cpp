// What the sweep of leftovers costs one check, in CPU time, with the directory empty and with
// entries added: unrelated names, or decoys (names of credentials files owned by another user,
// which needs root). Minimum and median of repeated sweeps; nothing the sweep reads is removed.
//
//   bench_sweep [--decoys] ENTRIES [DIRECTORY]     (default directory: a new one in /dev/shm)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "exchange/leftovers.h"

namespace {

double sweepMicroseconds(const std::string &directory) {
    timespec start{}, end{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
    exchange::sweepLeftovers(directory);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
    return (end.tv_sec - start.tv_sec) * 1e6 + (end.tv_nsec - start.tv_nsec) / 1e3;
}

void report(const char *what, const std::string &directory) {
    std::vector<double> runs;
    for (int i = 0; i < 101; ++i)
        runs.push_back(sweepMicroseconds(directory));
    std::sort(runs.begin(), runs.end());
    std::printf("%-28s min %8.1f µs   median %8.1f µs CPU per sweep\n", what, runs.front(),
                runs[runs.size() / 2]);
}

} // namespace

int main(int argc, char **argv) {
    bool decoys = false;
    int arg = 1;
    if (arg < argc && std::string(argv[arg]) == "--decoys") {
        decoys = true;
        ++arg;
    }
    if (arg >= argc) {
        std::fprintf(stderr, "usage: %s [--decoys] ENTRIES [DIRECTORY]\n", argv[0]);
        return 2;
    }
    const long entries = std::atol(argv[arg++]);
    namespace fs = std::filesystem;
    const fs::path directory =
        arg < argc ? fs::path(argv[arg])
                   : fs::path("/dev/shm") / ("bench-sweep-" + std::to_string(getpid()));
    fs::create_directories(directory);
    report("empty", directory);
    for (long i = 0; i < entries; ++i) {
        char name[32];
        std::snprintf(name, sizeof name,
                      decoys ? "nfe%09ld" : (i % 3 ? "entry-%05ld" : "nfe-%08ld"), i);
        const fs::path path = directory / name;
        std::FILE *file = std::fopen(path.c_str(), "w");
        if (file != nullptr)
            std::fclose(file);
        if (decoys && chown(path.c_str(), 65534, 65534) != 0) {
            std::perror("chown (decoys need root)");
            return 1;
        }
    }
    const std::string label =
        std::to_string(entries) + (decoys ? " decoys of another user" : " unrelated entries");
    report(label.c_str(), directory);
    if (arg >= argc)
        fs::remove_all(directory);
    return 0;
}
