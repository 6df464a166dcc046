// Runs one folder run over a folder, for the crash and stop tests.
// Usage: vorelin_run_tool encrypt|decrypt KEY FOLDER [STOP_AFTER_MS [BATCH_FILES]]  (STOP_AFTER_MS -1: never)
// Prints "started" once the file list is made and the run begins, then, if it ends by itself,
// "end=E done=D skipped=S failures=F".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "runs/file_walk.h"
#include "runs/folder_run.h"

namespace {

struct Quiet : vorelin::RunObserver {
    void progress(std::size_t, std::size_t) override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s encrypt|decrypt KEY FOLDER [STOP_AFTER_MS [BATCH_FILES]]\n", argv[0]);
        return 2;
    }
    vorelin::RunMode mode =
        std::strcmp(argv[1], "decrypt") == 0 ? vorelin::RunMode::decrypt : vorelin::RunMode::encrypt;
    vorelin::Fernet key(argv[2]);
    std::vector<std::filesystem::path> files = vorelin::collect_files(argv[3]);
    std::atomic<bool> stop{false};
    std::thread stopper;
    vorelin::RunOptions options;
    if (argc > 5) options.batch.max_files = std::strtoul(argv[5], nullptr, 10);
    long ms = argc > 4 ? std::strtol(argv[4], nullptr, 10) : -1;
    if (ms >= 0) {
        stopper = std::thread([&stop, ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            stop = true;
        });
    }
    std::printf("started\n");
    std::fflush(stdout);
    Quiet observer;
    vorelin::RunResult result = vorelin::run_folder(mode, key, files, observer, stop, options);
    if (stopper.joinable()) stopper.join();
    std::printf("end=%d done=%zu skipped=%zu failures=%zu\n", static_cast<int>(result.end), result.done,
                result.skipped, result.failures.size());
    return 0;
}
