// Replaces one file's content, for tests that run the replacement under a fault shim or as another user.
// Usage: vorelin_replace_tool PATH SIZE CHAR [secret]  (the new content is SIZE copies of CHAR; with "secret"
// it is kept out of the file's folder until complete, as a decryption's is)
// Prints "replaced" or the error, and exits 0 or 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runs/file_replace.h"

int main(int argc, char** argv) {
    if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "secret")) {
        std::fprintf(stderr, "usage: %s PATH SIZE CHAR [secret]\n", argv[0]);
        return 2;
    }
    std::string content(std::strtoull(argv[2], nullptr, 10), argv[3][0]);
    try {
        // Read whole first, as a run reads a file: where the file system's state cannot show every change,
        // the replacement checks the file against what was read.
        vorelin::RegularFile file(argv[1]);
        std::string old_content;
        file.read_all(old_content);
        file.close();
        vorelin::FileReplacer replacer(vorelin::BatchLimits{1, 0, std::chrono::milliseconds{0}}, true,
                                       argc == 5);
        (void)replacer.stage(file, content, 0);
        std::vector<vorelin::FileReplacer::Outcome> outcomes = replacer.commit();
        if (!outcomes.empty() && outcomes.front().failure) {
            const vorelin::FileFailure& failure = *outcomes.front().failure;
            throw vorelin::FileError(failure);
        }
    } catch (const vorelin::FileError& error) {
        std::printf("%s\n", error.what());
        return 1;
    }
    std::printf("replaced\n");
    return 0;
}
