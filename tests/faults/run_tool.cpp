// Runs one folder run over a folder as the window does (the same guard, lock, walk and loop), without a
// window, for the crash, stop and race tests.
// Usage: vorelin_run_tool encrypt|decrypt KEY FOLDER [STOP_AFTER_MS [BATCH_FILES]]  (STOP_AFTER_MS -1: never)
// Prints "started" once the file list is made and the run begins, "progress=N" each time the first N files of
// the list are handled (done and durable, or failed), then, if it ends by itself,
// "end=E done=D skipped=S failures=F", then one line for each file that was not done, "failed: PATH: REASON"
// (the file that ended a decryption last), and one for each thing passed over on purpose, "passed over: PATH:
// REASON", one for each file an earlier cut left mid-replacement and put back, "recovered: PATH: HOW", and
// one for each temporary left in the folder, "left: PATH: WHY". A refused folder prints "refused: PATH:
// REASON" and exits 1.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "runs/file_walk.h"
#include "runs/folder_run.h"
#include "runs/leftovers.h"
#include "runs/system_guard.h"

namespace {

// The crash tests read these lines as the run goes: what was reported before a power cut must survive it.
struct Printer : vorelin::RunObserver {
    void progress(std::size_t current, std::size_t) override {
        std::printf("progress=%zu\n", current);
        std::fflush(stdout);
    }
};

void print(const char* what, const vorelin::FileFailure& item) {
    std::printf("%s: %s: %s\n", what, item.path.c_str(), item.reason.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s encrypt|decrypt KEY FOLDER [STOP_AFTER_MS [BATCH_FILES]]\n", argv[0]);
        return 2;
    }
    vorelin::RunMode mode =
        std::strcmp(argv[1], "decrypt") == 0 ? vorelin::RunMode::decrypt : vorelin::RunMode::encrypt;
    vorelin::Fernet key(argv[2]);
    const std::filesystem::path folder = argv[3];
    if (std::optional<vorelin::GuardRefusal> refusal = vorelin::guard_folder(folder)) {
        std::printf("refused: %s: %s\n", refusal->folder.c_str(), refusal->reason().c_str());
        return 1;
    }
    std::optional<vorelin::FileList> files;
    try {
        files.emplace(vorelin::collect_files(folder));
    } catch (const vorelin::FolderInUse& busy) {
        std::printf("refused: %s: %s\n", busy.folder().c_str(), busy.what());
        return 1;
    } catch (const vorelin::FileError& failed) {  // a lock that cannot be taken
        std::printf("refused: %s: %s\n", failed.path().c_str(), failed.reason().c_str());
        return 1;
    }
    vorelin::LeftoverReport leftovers;
    (void)vorelin::remove_leftovers(folder, key, &leftovers);
    if (!leftovers.chains.recovered.empty()) {
        // A file put back was not there when the list was made.
        files.reset();
        files.emplace(vorelin::collect_files(folder));
    }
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
    Printer observer;
    vorelin::RunResult result = vorelin::run_folder(mode, key, *files, observer, stop, options);
    vorelin::add_leftovers(result, std::move(leftovers));
    if (stopper.joinable()) stopper.join();
    std::printf("end=%d done=%zu skipped=%zu failures=%zu\n", static_cast<int>(result.end), result.done,
                result.passed_over.size(), result.failures.size());
    for (const vorelin::FileFailure& item : result.failures) print("failed", item);
    for (const vorelin::FileFailure& item : result.passed_over) print("passed over", item);
    if (result.ended_at) print("failed", *result.ended_at);
    for (const vorelin::FileFailure& item : result.recovered) print("recovered", item);
    for (const vorelin::FileFailure& item : result.temporaries_left) print("left", item);
    return 0;
}
