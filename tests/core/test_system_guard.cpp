// The system guard on Linux goes by where a folder really is, not by the name it is reached under, and counts
// as this program's own only what the program is made of: its executable and the libraries it loaded.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <optional>

#include "runs/system_guard.h"
#include "support/bind_mount_linux.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace {

using test::BindMount;
using Why = vorelin::GuardRefusal::Why;

// A file mapped into this process for reading, as a font library maps the fonts it opens.
class Mapped {
public:
    explicit Mapped(const fs::path& file) {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0) {
            size_ = static_cast<std::size_t>(st.st_size);
            data_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        }
        if (fd >= 0) ::close(fd);
    }
    ~Mapped() {
        if (ok()) munmap(data_, size_);
    }
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;
    [[nodiscard]] bool ok() const noexcept { return data_ != MAP_FAILED; }

private:
    void* data_ = MAP_FAILED;
    std::size_t size_ = 0;
};

// A font file as the desktop installs them, else any bytes: what counts is that it is mapped.
std::string font_bytes() {
    for (const char* font : {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                             "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf"}) {
        std::ifstream in(font, std::ios::binary);
        if (in) return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return std::string(4096, 'f');
}

// A shared library loaded into this process from `path`, as the program loads its own; unloaded at the end.
class Loaded {
public:
    explicit Loaded(const fs::path& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~Loaded() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;
    [[nodiscard]] bool ok() const noexcept { return handle_ != nullptr; }

private:
    void* handle_;
};

// A library this process has loaded already, found by the start of its file name: a copy of it can be
// loaded again from anywhere.
fs::path loaded_library(const std::string& start) {
    std::pair<const std::string*, fs::path> wanted{&start, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* search = static_cast<std::pair<const std::string*, fs::path>*>(data);
            const fs::path name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            if (search->second.empty() && name.filename().string().rfind(*search->first, 0) == 0)
                search->second = name;
            return 0;
        },
        &wanted);
    return wanted.second;
}

}  // namespace

class TestSystemGuard : public QObject {
    Q_OBJECT

private slots:
    // Each row: how the folder is made (a bind mount of `from` under the scratch folder, or `from` itself),
    // and the guard's answer.
    void by_where_a_folder_is_data() {
        // "home": a home folder in the scratch folder, with a font mapped; "library": a folder in the scratch
        // folder with a library this program loaded, "library by a link": loaded through a link to that
        // folder
        QTest::addColumn<QString>("from");
        QTest::addColumn<bool>("bind");      // reached through a bind mount of it under the scratch folder
        QTest::addColumn<QString>("below");  // the folder chosen, below that
        QTest::addColumn<int>("why");        // -1: not refused
        const QString program = QCoreApplication::applicationDirPath();
        const int system = static_cast<int>(Why::system_folder);
        const int own = static_cast<int>(Why::program_folder);
        QTest::newRow("a home folder with a font of its own mapped") << "home" << false << "" << -1;
        QTest::newRow("the folder of that font's folders") << "home" << false << ".local" << -1;
        QTest::newRow("the program's own folder") << program << false << "" << own;
        QTest::newRow("the program's own folder, through a bind mount") << program << true << "" << own;
        QTest::newRow("a system folder, through a bind mount") << "/etc" << true << "" << system;
        QTest::newRow("the root, through a bind mount") << "/" << true << "" << system;
        QTest::newRow("a system folder inside the root's bind mount") << "/" << true << "usr/share" << system;
        QTest::newRow("a folder of the home, through a bind mount") << "home" << true << ".local" << -1;
        QTest::newRow("a folder of a library the program loaded") << "library" << false << "" << own;
        QTest::newRow("a folder of a library loaded through a link to it")
            << "library by a link" << false << "" << own;
    }
    void by_where_a_folder_is() {
        QFETCH(QString, from);
        QFETCH(bool, bind);
        QFETCH(QString, below);
        QFETCH(int, why);
        QTemporaryDir scratch;
        const fs::path base = scratch.path().toStdString();
        fs::path source = from.toStdString();
        std::optional<Mapped> font;
        if (from == "home") {
            source = base / "home";
            const fs::path file = source / ".local" / "share" / "fonts" / "DejaVuSans.ttf";
            test::write_file(file, font_bytes());
            font.emplace(file);
            QVERIFY(font->ok());
        }
        std::optional<Loaded> library;
        if (from.startsWith("library")) {
            source = base / "libraries";
            const fs::path original = loaded_library("libz.so");
            QVERIFY2(!original.empty(), "no zlib loaded to copy");
            fs::create_directories(source);
            fs::copy_file(original, source / original.filename());
            fs::path loaded_from = source;
            if (from == "library by a link") {
                loaded_from = base / "link to the libraries";
                fs::create_directory_symlink(source, loaded_from);
            }
            library.emplace(loaded_from / original.filename());
            QVERIFY(library->ok());
        }
        std::optional<BindMount> mounted;
        fs::path chosen = source;
        if (bind) {
            chosen = base / "an alias";  // the mount table escapes the blank
            mounted.emplace(source, chosen);
            if (!mounted->ok()) QSKIP("bind mounts need root here");
        }
        chosen /= below.toStdString();
        const std::optional<vorelin::GuardRefusal> refusal = vorelin::guard_folder(chosen);
        if (why < 0) {
            QVERIFY2(!refusal, refusal ? refusal->folder.c_str() : "");
        } else {
            QVERIFY2(refusal, qPrintable("not refused: " + QString::fromStdString(chosen.string())));
            QCOMPARE(static_cast<int>(refusal->why), why);
        }
    }
};

QTEST_GUILESS_MAIN(TestSystemGuard)
#include "test_system_guard.moc"
