// Runs one folder run over a folder as the window does (the same run session), without a window, for the
// crash, stop and race tests.
// Usage: vorelin_run_tool encrypt|decrypt KEY FOLDER [STOP_AFTER_MS [BATCH_FILES]]  (STOP_AFTER_MS -1: never)
// Prints "started" once the file list is made and the run begins, "progress=N" each time the first N files of
// the list are handled (done and durable, or failed), then, if it ends by itself,
// "end=E done=D skipped=S failures=F", then one line for each file that was not done, "failed: PATH: REASON"
// (the file that ended a decryption last), and one for each thing passed over on purpose, "passed over: PATH:
// REASON", one for each file an earlier cut left mid-replacement and put back, "recovered: PATH: HOW", and
// one for each temporary left in the folder, "left: PATH: WHY". A refused folder (the guard, a lock, a
// folder that is not there) prints "refused: PATH: REASON" and exits 1.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "runs/folder_lock.h"
#include "runs/run_session.h"

namespace {

// The crash tests read these lines as the run goes: what was reported before a power cut must survive it.
struct Printer : vorelin::RunObserver {
    long stop_after_ms = -1;
    std::atomic<bool> stop{false};
    std::thread stopper;

    void started(std::size_t) override {
        if (stop_after_ms >= 0) {
            stopper = std::thread([this] {
                std::this_thread::sleep_for(std::chrono::milliseconds(stop_after_ms));
                stop = true;
            });
        }
        std::printf("started\n");
        std::fflush(stdout);
    }
    void progress(std::size_t current, std::size_t) override {
        std::printf("progress=%zu\n", current);
        std::fflush(stdout);
    }
};

void print(const char* what, const vorelin::FileFailure& item) {
    std::printf("%s: %s: %s\n", what, item.path.c_str(), vorelin::english(item.reason).c_str());
}

int refused(const std::filesystem::path& folder, const char* reason) {
    std::printf("refused: %s: %s\n", folder.c_str(), reason);
    return 1;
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
    vorelin::RunOptions options;
    if (argc > 5) options.batch.max_files = std::strtoul(argv[5], nullptr, 10);
    Printer observer;
    observer.stop_after_ms = argc > 4 ? std::strtol(argv[4], nullptr, 10) : -1;
    std::optional<vorelin::RunResult> ran;
    try {
        ran = vorelin::run_session(folder, mode, key, observer, observer.stop, options);
    } catch (const vorelin::FolderRefused& refusal) {
        return refused(refusal.refusal().folder, refusal.what());
    } catch (const vorelin::FolderInUse& busy) {
        return refused(busy.folder(), busy.what());
    } catch (const vorelin::FolderGone& gone) {
        return refused(gone.folder(), gone.what());
    } catch (
        const vorelin::FileError& failed) {  // a folder that cannot be opened, a lock that cannot be taken
        return refused(failed.path(), vorelin::english(failed.reason()).c_str());
    }
    if (observer.stopper.joinable()) observer.stopper.join();
    const vorelin::RunResult& result = *ran;
    std::printf("end=%d done=%zu skipped=%zu failures=%zu\n", static_cast<int>(result.end), result.done,
                result.passed_over.size(), result.failures.size());
    for (const vorelin::FileFailure& item : result.failures) print("failed", item);
    for (const vorelin::FileFailure& item : result.passed_over) print("passed over", item);
    if (result.ended_at) print("failed", *result.ended_at);
    for (const vorelin::FileFailure& item : result.recovered) print("recovered", item);
    for (const vorelin::FileFailure& item : result.temporaries_left) print("left", item);
    return 0;
}
