// The walk of a folder run: order, kinds of entries, links that stay inside or leave the folder.
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "runs/beneath_posix.h"
#include "runs/file_walk.h"

namespace fs = std::filesystem;

namespace {

// Names of a directory in the order the file system lists them, which is no order a test could guess.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    DIR* handle = opendir(dir.c_str());
    if (handle == nullptr) return names;
    while (dirent* entry = readdir(handle)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(handle);
    return names;
}

// Expected walk: in each real directory, first the entries in `taken` in listing order, then each real
// subdirectory in listing order.
void expected_walk(const fs::path& dir, const fs::path& relative, const std::set<std::string>& taken,
                   QStringList& out) {
    std::vector<std::string> names = listing(dir);
    for (const std::string& name : names)
        if (taken.count((relative / name).generic_string()) != 0)
            out << QString::fromStdString((relative / name).generic_string());
    for (const std::string& name : names)
        if (fs::is_directory(fs::symlink_status(dir / name)))
            expected_walk(dir / name, relative / name, taken, out);
}

QStringList relative(const vorelin::FileList& list, const fs::path& folder) {
    QStringList out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const fs::path file = list.path(i);
        QString text = QString::fromStdString(file.lexically_relative(folder).generic_string());
        // Paths must be formed under the folder as given, not under a resolved form of it.
        if (file.string().rfind(folder.string() + "/", 0) != 0) text = "outside: " + text;
        out << text;
    }
    return out;
}

}  // namespace

class TestFileWalk : public QObject {
    Q_OBJECT

private slots:
    // Each fixture entry: "d NAME" directory, "f NAME" file, "p NAME" FIFO, "l NAME TARGET" symbolic link.
    // Names under "F/" lie in the chosen folder, under "O/" outside it. `taken` lists the paths the walk
    // takes, relative to F; their order is computed from the listing.
    void walk_data() {
        QTest::addColumn<QStringList>("fixture");
        QTest::addColumn<QStringList>("taken");
        QTest::newRow("example tree")
            << QStringList{"f F/b", "d F/S", "f F/a", "d F/U", "f F/S/c", "d F/S/T", "f F/S/T/d", "f F/U/e"}
            << QStringList{"b", "a", "S/c", "S/T/d", "U/e"};
        QTest::newRow("hidden and deep files, empty folder")
            << QStringList{"f F/.hidden", "d F/x", "d F/x/y", "d F/x/y/z", "f F/x/y/z/deep", "d F/empty"}
            << QStringList{".hidden", "x/y/z/deep"};
        QTest::newRow("link to a file inside")
            << QStringList{"f F/a", "d F/S", "l F/S/to_a ../a", "l F/abs_to_a @F/a"}
            << QStringList{"a", "S/to_a", "abs_to_a"};
        QTest::newRow("link to a file outside")
            << QStringList{"f F/a", "f O/secret", "l F/out ../O/secret", "l F/abs_out @O/secret"}
            << QStringList{"a"};
        // Resolved under the folder's handle, a link may not step outside it even to come back.
        QTest::newRow("link leaving and coming back")
            << QStringList{"f F/a", "l O/back ../F/a", "l F/round ../O/back"} << QStringList{"a"};
        QTest::newRow("links through links and folders inside")
            << QStringList{"d F/S",          "d F/S/T", "f F/S/T/c", "l F/to_s S", "l F/via to_s/T/../T/c",
                           "l F/S/up ../via"}
            << QStringList{"via", "S/up", "S/T/c"};
        QTest::newRow("link inside to a link outside")
            << QStringList{"f O/secret", "l F/hop ../O/secret", "l F/via hop"} << QStringList{};
        QTest::newRow("links to folders are not walked")
            << QStringList{"d F/S", "f F/S/c", "l F/again S", "d O/D", "f O/D/x", "l F/out ../O/D"}
            << QStringList{"S/c"};
        QTest::newRow("broken links")
            << QStringList{"f F/a", "l F/nothing missing", "l F/loop loop"} << QStringList{"a"};
        QTest::newRow("FIFO") << QStringList{"p F/fifo", "f F/a", "l F/to_fifo fifo"} << QStringList{"a"};
        QTest::newRow("folder given through a link")
            << QStringList{"f F/a", "l F/to_a a", "l link_to_F F"} << QStringList{"a", "to_a"};
    }

    void walk() {
        QFETCH(QStringList, fixture);
        QFETCH(QStringList, taken);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const fs::path root = dir.path().toStdString();
        fs::create_directory(root / "F");
        fs::create_directory(root / "O");
        for (const QString& line : fixture) {
            QStringList parts = line.split(' ');
            fs::path path = root / parts[1].toStdString();
            if (parts[0] == "d") fs::create_directory(path);
            if (parts[0] == "f") std::ofstream(path) << line.toStdString();
            if (parts[0] == "p") QCOMPARE(mkfifo(path.c_str(), 0644), 0);
            if (parts[0] == "l") {
                std::string target = parts[2].toStdString();
                if (target[0] == '@') target = (root / target.substr(1)).string();
                fs::create_symlink(target, path);
            }
        }
        // The chosen folder is F itself, or the link to it when the fixture has one.
        fs::path folder = fs::exists(root / "link_to_F") ? root / "link_to_F" : root / "F";

        std::set<std::string> wanted;
        for (const QString& path : taken) wanted.insert(path.toStdString());
        QStringList expected;
        expected_walk(root / "F", "", wanted, expected);
        QCOMPARE(expected.size(), taken.size());

        // The same walk where the kernel has no openat2 and every name is opened with O_NOFOLLOW instead.
        for (bool openat2 : {true, false}) {
            vorelin::use_openat2(openat2);
            auto back = qScopeGuard([] { vorelin::use_openat2(true); });
            QCOMPARE(relative(vorelin::collect_files(folder), folder), expected);
        }
    }

    // A file system mounted inside the folder is not entered, neither by the walk nor through a link into
    // it: the folder is named as another file system's. Also where the kernel has no openat2 and the device
    // of each folder opened must tell.
    void mount_inside_is_not_entered_data() {
        QTest::addColumn<bool>("openat2");
        QTest::newRow("openat2") << true;
        QTest::newRow("openat") << false;
    }

    void mount_inside_is_not_entered() {
        QFETCH(bool, openat2);
        vorelin::use_openat2(openat2);
        auto back = qScopeGuard([] { vorelin::use_openat2(true); });
        QTemporaryDir dir;
        const fs::path folder = fs::path(dir.path().toStdString()) / "F";
        fs::create_directories(folder / "mnt");
        std::ofstream(folder / "own") << "own";
        if (mount("tmpfs", (folder / "mnt").c_str(), "tmpfs", 0, "size=64k") != 0)
            QSKIP(qPrintable(QString("cannot mount a tmpfs here: ") + std::strerror(errno)));
        auto unmount = qScopeGuard([&] { umount2((folder / "mnt").c_str(), MNT_DETACH); });
        std::ofstream(folder / "mnt" / "mounted") << "on the other file system";
        fs::create_symlink("mnt/mounted", folder / "link");

        vorelin::FileList list = vorelin::collect_files(folder);
        QVERIFY2(relative(list, folder) == QStringList{"own"},
                 qPrintable("entered the mount: " + relative(list, folder).join(", ")));
        QCOMPARE(list.other_file_systems().size(), std::size_t{1});
        QCOMPARE(list.other_file_systems()[0].path, folder / "mnt");
    }

    // A file's shown path, from the list and from the file opened, is the folder as given joined with the
    // names below it as std::filesystem::path joins them, character for character.
    void shown_paths_data() {
        QTest::addColumn<QString>("suffix");
        QTest::newRow("folder as given") << QString();
        QTest::newRow("trailing slash") << QStringLiteral("/");
    }

    void shown_paths() {
        QFETCH(QString, suffix);
        QTemporaryDir dir;
        const fs::path root = dir.path().toStdString();
        fs::create_directories(root / "F" / "S" / "T");
        std::ofstream(root / "F" / "S" / "T" / "a") << "a";
        fs::create_symlink("S/T/a", root / "F" / "to_a");
        const fs::path folder = (root / "F").string() + suffix.toStdString();
        const vorelin::FileList list = vorelin::collect_files(folder);
        QCOMPARE(list.size(), std::size_t{2});
        const std::vector<std::string> expected{(folder / "to_a").native(),
                                                (folder / "S" / "T" / "a").native()};
        for (std::size_t i = 0; i < list.size(); ++i) {
            QCOMPARE(list.path(i).native(), expected[i]);
            QCOMPARE(list.open(i).path().native(), expected[i]);
        }
    }

    void missing_folder_gives_nothing() {
        QTemporaryDir dir;
        vorelin::FileList list = vorelin::collect_files(dir.filePath("gone").toStdString());
        QVERIFY(list.empty());
        QVERIFY(list.unreachable().empty());
    }

    // A file opened from the list is reached from the folder's handle: the folder moved away and replaced
    // after the walk still gives its own file, and a subfolder swapped for a link gives none.
    void files_are_opened_from_the_folder_handle_data() {
        QTest::addColumn<bool>("openat2");
        QTest::addColumn<bool>("link");
        for (bool openat2 : {true, false}) {
            const char* how = openat2 ? "openat2" : "openat";
            QTest::addRow("folder replaced, %s", how) << openat2 << false;
            QTest::addRow("subfolder swapped for a link, %s", how) << openat2 << true;
        }
    }

    void files_are_opened_from_the_folder_handle() {
        QFETCH(bool, openat2);
        QFETCH(bool, link);
        vorelin::use_openat2(openat2);
        auto back = qScopeGuard([] { vorelin::use_openat2(true); });
        QTemporaryDir dir;
        const fs::path root = dir.path().toStdString();
        fs::create_directories(root / "F" / "S");
        std::ofstream(root / "F" / "S" / "a") << "inside";
        vorelin::FileList list = vorelin::collect_files(root / "F");
        QCOMPARE(list.size(), std::size_t{1});
        fs::rename(root / "F", root / "moved");
        fs::create_directories(root / "F" / "S");
        std::ofstream(root / "F" / "S" / "a") << "impostor";
        if (link) {
            fs::rename(root / "moved" / "S", root / "moved" / "S.real");
            fs::create_directory_symlink(root / "F" / "S", root / "moved" / "S");
        }
        QCOMPARE(list.path(0), root / "F" / "S" / "a");
        try {
            vorelin::RegularFile file = list.open(0);
            std::string content;
            file.read_all(content);
            QVERIFY2(!link, "a link was followed");
            QCOMPARE(content, std::string("inside"));
        } catch (const vorelin::FileError& error) {
            QVERIFY2(link, error.what());
            QCOMPARE(error.path(), root / "F" / "S" / "a");
        }
    }
};

QTEST_GUILESS_MAIN(TestFileWalk)
#include "test_file_walk.moc"
