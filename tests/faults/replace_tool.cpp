// Replaces one file's content, for tests that run the replacement under a fault shim or as another user.
// Usage: vorelin_replace_tool PATH SIZE CHAR  (the new content is SIZE copies of CHAR)
// Prints "replaced" or the error, and exits 0 or 1.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runs/file_replace.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PATH SIZE CHAR\n", argv[0]);
        return 2;
    }
    std::string content(std::strtoull(argv[2], nullptr, 10), argv[3][0]);
    try {
        vorelin::replace_file(argv[1], content);
    } catch (const vorelin::FileError& error) {
        std::printf("%s\n", error.what());
        return 1;
    }
    std::printf("replaced\n");
    return 0;
}
