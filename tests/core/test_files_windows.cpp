// Files on Windows: a run keeps what each file had besides its content (attributes, access rights, alternate
// streams), fails cleanly on a read-only file and on one another program holds open, and reaches Arabic names
// and paths longer than MAX_PATH.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <windows.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "keys/fernet.h"
#include "runs/file_rights_windows.h"
#include "runs/file_walk.h"
#include "runs/folder_run.h"
#include "support/files.h"

namespace fs = std::filesystem;
using vorelin::RunMode;
using End = vorelin::RunResult::End;

// Lets the `mode` column carry a RunMode through QVariant, which addColumn and QFETCH use. The
// macro has to stand at global scope and come before the first use of the type as a column.
Q_DECLARE_METATYPE(RunMode)

namespace {

// Both run() and the tests build their Fernet from this one text, so a test can decrypt what a run
// wrote and can prepare tokens that a run will decrypt.
const std::string key_text = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

// Wine's ntdll.dll exports wine_get_version and the Windows one does not. The library is loaded in
// every process, so GetModuleHandleW is enough and there is no handle to release.
bool on_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The test's own file access goes through the extended-length form too, so that it reaches every path the run
// is asked to reach.
std::wstring extended(const fs::path& path) {
    // 32768 characters is room for the longest path Windows handles. When the result fits,
    // GetFullPathNameW returns its length without the terminating null, and the resize below cuts
    // the buffer to exactly that.
    std::wstring full(32768, L'\0');
    DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    full.resize(length);
    // The prefix lifts the MAX_PATH limit but also switches off the usual path clean-up, so the
    // path has to be absolute with backslashes first, which the call above sees to. For example,
    // C:/t/a.txt becomes \\?\C:\t\a.txt. Callers pass drive paths that do not carry the prefix
    // yet.
    return LR"(\\?\)" + full;
}

// Replaces any file of that name. The QVERIFY macros return from this helper only: a failure here
// marks the test as failed, but the calling test function goes on.
void write_file(const fs::path& path, const std::string& content) {
    HANDLE file = CreateFileW(extended(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    QVERIFY2(file != INVALID_HANDLE_VALUE, "cannot create a test file");
    DWORD put = 0;
    BOOL written = WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &put, nullptr);
    // Closed before the check below, because a failing QVERIFY returns at once and would leave the
    // handle open.
    CloseHandle(file);
    QVERIFY(written && put == content.size());
}

// Takes a name that is already in extended form, so that a caller can append a stream name such as
// ":notes" to it. An absent or unopenable file gives nullopt, which keeps it apart from an empty
// one.
std::optional<std::string> read_file(const std::wstring& name) {
    HANDLE file =
        CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string content;
    char chunk[65536];
    // The loop below ends at the end of the file, where ReadFile succeeds with zero bytes, and
    // equally on a read error, where what was read so far is returned.
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) content.append(chunk, got);
    CloseHandle(file);
    return content;
}

std::string read_file(const fs::path& path) {
    return read_file(extended(path)).value_or("<missing>");
}

// The names in a folder, so that a test sees any temporary a run left behind.
std::vector<std::wstring> entries(const fs::path& dir) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    // FindFirstFileW already fills in the first entry, hence the do-while loop: calling
    // FindNextFileW first would skip that entry.
    HANDLE search = FindFirstFileW((extended(dir) + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    // The file system's order is not fixed, so the names are sorted by UTF-16 code unit. Latin
    // names therefore come before Arabic ones, and the expected lists in the tests are written in
    // that order.
    std::sort(names.begin(), names.end());
    return names;
}

// Gives the access rights as SDDL text, so that rights before and after a run can be compared as
// strings and a mismatch can be read.
std::wstring dacl_text(const fs::path& path) {
    PSECURITY_DESCRIPTOR security = nullptr;
    if (GetNamedSecurityInfoW(extended(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &security) != ERROR_SUCCESS)
        return L"<unreadable>";
    LPWSTR text = nullptr;
    ConvertSecurityDescriptorToStringSecurityDescriptorW(security, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                         &text, nullptr);
    std::wstring result = text != nullptr ? text : L"<none>";
    // LocalFree accepts a null pointer, so this also holds when the conversion gave no text.
    LocalFree(text);
    LocalFree(security);
    return result;
}

// Replaces the file's DACL with the one in `sddl`. The PROTECTED flag cuts off inheritance, so the
// folder's rights are not merged into the entries given.
bool set_dacl(const fs::path& path, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR security = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &security, nullptr))
        return false;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    // `dacl` points into the memory of `security`, so the descriptor may be freed only after
    // SetNamedSecurityInfoW has used it.
    GetSecurityDescriptorDacl(security, &present, &dacl, &defaulted);
    // SetNamedSecurityInfoW takes a non-const name, so it needs a string of its own that can be
    // written to.
    std::wstring name = extended(path);
    DWORD error = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, dacl, nullptr);
    LocalFree(security);
    return error == ERROR_SUCCESS;
}

FILETIME creation_time(const fs::path& path) {
    // Zeroed first, so that a failed query yields a zero time and not an undefined one.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    GetFileAttributesExW(extended(path).c_str(), GetFileExInfoStandard, &data);
    return data.ftCreationTime;
}

// A security descriptor in memory, from its SDDL text.
struct Descriptor {
    explicit Descriptor(const QString& sddl) {
        ConvertStringSecurityDescriptorToSecurityDescriptorW(reinterpret_cast<const wchar_t*>(sddl.utf16()),
                                                             SDDL_REVISION_1, &security, nullptr);
    }
    ~Descriptor() { LocalFree(security); }
    // A copy would hold the same pointer, and the two destructors would free it twice.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // The initializer runs before the constructor's body, so SDDL text that cannot be converted
    // leaves null here. carried_rights() checks for that before it uses the descriptor.
    PSECURITY_DESCRIPTOR security = nullptr;
};

// The DACL `acl` (nullptr: none) as SDDL text, without the descriptor's control flags.
QString acl_text(PACL acl) {
    SECURITY_DESCRIPTOR security;
    InitializeSecurityDescriptor(&security, SECURITY_DESCRIPTOR_REVISION);
    // The descriptor on the stack only refers to `acl` and does not copy it. Since it is built
    // fresh, no protected or auto-inherited flag shows up in the text: an ACL without entries
    // comes out as plain "D:".
    SetSecurityDescriptorDacl(&security, TRUE, acl, FALSE);
    LPWSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(&security, SDDL_REVISION_1,
                                                              DACL_SECURITY_INFORMATION, &text, nullptr))
        return QStringLiteral("<unconvertible>");
    QString result = QString::fromWCharArray(text);
    LocalFree(text);
    return result;
}

struct Silent : vorelin::RunObserver {
    void progress(std::size_t, std::size_t) override {}
};

// Lists the folder anew on each call, so a decryption run sees the files as the encryption run
// left them. The list is a temporary that lives until run_folder returns, and `stop` is never set,
// so the run ends by itself.
vorelin::RunResult run(RunMode mode, const fs::path& folder) {
    static const vorelin::Fernet key(key_text);
    Silent observer;
    std::atomic<bool> stop{false};
    return vorelin::run_folder(mode, key, vorelin::collect_files(folder), observer, stop);
}

// The second process of `file_held_open_*`: holds the file open for reading without FILE_SHARE_DELETE, as an
// editor or a virus scanner does, until it is killed. A marker file says that it holds it.
int hold_open(const wchar_t* path, const wchar_t* marker) {
    // Others may still read and write the file, but without FILE_SHARE_DELETE Windows refuses to
    // delete, rename or replace it while this handle is open.
    HANDLE file = CreateFileW(extended(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 2;
    // Created only after the file is held, so that the marker's existence proves the hold.
    // CREATE_NEW fails if a marker is already there, and the process then exits with 3.
    HANDLE ready = CreateFileW(extended(marker).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (ready == INVALID_HANDLE_VALUE) return 3;
    CloseHandle(ready);
    // The file's handle is never closed here: Windows releases it when the test kills the process.
    Sleep(INFINITE);
    return 0;
}

}  // namespace

// Apart from carried_rights, which works on descriptors in memory, each test fills a fresh
// temporary folder, runs over it and then looks at the files and at the folder's entries. A slot
// ending in `_data` supplies the rows for the slot of the same name without that ending.
class TestFilesWindows : public QObject {
    Q_OBJECT

private slots:
    void keeps_what_the_file_had_data() {
        QTest::addColumn<DWORD>("attributes");
        QTest::addColumn<QString>("dacl");  // empty: the rights inherited from the folder
        QTest::addColumn<bool>("stream");
        QTest::newRow("no attributes, inherited rights") << DWORD{0} << QString() << false;
        QTest::newRow("hidden, system, archive")
            << DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE} << QString()
            << false;
        // Only the owner may use the file; the folder would give more.
        QTest::newRow("owner-only rights")
            << DWORD{FILE_ATTRIBUTE_ARCHIVE} << QStringLiteral("D:P(A;;FA;;;OW)") << false;
        // P marks the DACL as protected from inheritance; the two entries give full access to the
        // owner and read access to the administrators.
        QTest::newRow("hidden, explicit rights")
            << DWORD{FILE_ATTRIBUTE_HIDDEN} << QStringLiteral("D:P(A;;FA;;;OW)(A;;FR;;;BA)") << false;
        QTest::newRow("alternate stream") << DWORD{0} << QString() << true;
    }

    // Takes a snapshot of the file's metadata, then encrypts and decrypts it, and compares with
    // the snapshot after each step, so that a loss shows in the run that caused it.
    void keeps_what_the_file_had() {
        QFETCH(DWORD, attributes);
        QFETCH(QString, dacl);
        QFETCH(bool, stream);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const fs::path folder = test::path_of(dir.path());
        const fs::path file = folder / L"ملف.txt";
        const std::string content = "content that the run encrypts and decrypts\n";
        write_file(file, content);
        // Wine keeps an alternate stream as a file of its own beside the file ("name:stream"), so that it
        // outlives any replacement: nothing would be shown here.
        if (stream && on_wine()) QSKIP("Wine has no alternate data streams of its own");
        if (stream) {
            const std::wstring stream_name = extended(file) + L":notes";
            HANDLE handle =
                CreateFileW(stream_name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            if (handle == INVALID_HANDLE_VALUE) QSKIP("this file system has no alternate data streams");
            DWORD put = 0;
            WriteFile(handle, "kept", 4, &put, nullptr);
            CloseHandle(handle);
        }
        if (!dacl.isEmpty()) QVERIFY(set_dacl(file, reinterpret_cast<const wchar_t*>(dacl.utf16())));
        if (attributes != 0) QVERIFY(SetFileAttributesW(extended(file).c_str(), attributes));
        // Read back from the file and not taken from the row, because the system may add
        // attributes of its own, such as archive on a new file. A row with 0 sets nothing and
        // keeps whatever the file was created with.
        const DWORD attributes_before = GetFileAttributesW(extended(file).c_str());
        const std::wstring dacl_before = dacl_text(file);
        const FILETIME created_before = creation_time(file);

        vorelin::RunResult encrypted = run(RunMode::encrypt, folder);
        QCOMPARE(encrypted.done, std::size_t{1});
        QVERIFY(read_file(file) != content);
        QCOMPARE(GetFileAttributesW(extended(file).c_str()), attributes_before);
        QCOMPARE(dacl_text(file), dacl_before);
        vorelin::RunResult decrypted = run(RunMode::decrypt, folder);
        QCOMPARE(decrypted.done, std::size_t{1});
        QCOMPARE(read_file(file), content);

        QCOMPARE(GetFileAttributesW(extended(file).c_str()), attributes_before);
        QCOMPARE(dacl_text(file), dacl_before);
        if (stream) QCOMPARE(read_file(extended(file) + L":notes").value_or("<lost>"), std::string("kept"));
        // Wine keeps creation times in the Linux file system, which cannot set them.
        const FILETIME created_after = creation_time(file);
        // The creation time would change if the new file simply took the old one's place.
        // CompareFileTime returns a LONG, hence the 0L, as QCOMPARE wants both sides of one type.
        if (!on_wine()) QCOMPARE(CompareFileTime(&created_before, &created_after), 0L);
        // Two runs have gone over the folder by now, so a temporary left by either would show up
        // as a second name.
        QCOMPARE(entries(folder), std::vector<std::wstring>{file.filename().wstring()});
    }

    // What the new file is given of the old one's rights, from descriptors as NTFS keeps them: Wine makes
    // every file's rights up from its mode, so a run's files cannot show these there.
    void carried_rights_data() {
        QTest::addColumn<QString>("old_file");
        QTest::addColumn<QString>("new_file");  // as the new file is created beside it
        QTest::addColumn<bool>("set");
        QTest::addColumn<bool>("protect");
        QTest::addColumn<QString>("entries");
        // AI says that the DACL was inherited automatically and ID marks each inherited entry:
        // full access for the system, read and execute (0x1200a9) for everyone.
        const QString inherited = QStringLiteral("D:AI(A;ID;FA;;;SY)(A;ID;0x1200a9;;;WD)");
        QTest::newRow("inherited only, as the new file has them")
            << inherited << inherited << false << false << QString();
        // The old file has no entry of its own, so nothing explicit is carried. The rights are
        // still to be set, as an empty, unprotected list, because the new file's inherited entries
        // differ from the old one's.
        QTest::newRow("inherited only, the folder's rights changed since")
            << QStringLiteral("D:AI(A;ID;FA;;;SY)") << QStringLiteral("D:AI(A;ID;FA;;;SY)(A;ID;FR;;;BU)")
            << true << false << QStringLiteral("D:");
        // Only the two entries without ID are expected, in their old order; the inherited one for
        // the system is left out.
        QTest::newRow("explicit beside inherited")
            << QStringLiteral("D:AI(A;;FA;;;OW)(D;;FW;;;BG)(A;ID;FA;;;SY)") << inherited << true << false
            << QStringLiteral("D:(A;;FA;;;OW)(D;;FW;;;BG)");
        QTest::newRow("protected") << QStringLiteral("D:PAI(A;;FA;;;OW)(A;;FR;;;BA)") << inherited << true
                                   << true << QStringLiteral("D:(A;;FA;;;OW)(A;;FR;;;BA)");
        // A DACL without entries grants nothing to anyone. It must stay protected, or the entries
        // inherited from the folder would open the file again.
        QTest::newRow("protected, no entry: no one")
            << QStringLiteral("D:P") << inherited << true << true << QStringLiteral("D:");
        // Wine: the rights of a file of mode 644 and of a new one alike; setting them would make it 775.
        const QString from_mode =
            QStringLiteral("D:(A;;FA;;;SY)(A;;FA;;;S-1-5-21-0-0-0-1000)(A;;0x1200a9;;;WD)");
        QTest::newRow("made up from the mode, as the new file's")
            << from_mode << from_mode << false << false << QString();
    }

    void carried_rights() {
        QFETCH(QString, old_file);
        QFETCH(QString, new_file);
        QFETCH(bool, set);
        QFETCH(bool, protect);
        // Hides the helper function of the same name within this test.
        QFETCH(QString, entries);
        const Descriptor old_security(old_file);
        const Descriptor new_security(new_file);
        QVERIFY(old_security.security != nullptr && new_security.security != nullptr);
        vorelin::CarriedRights rights = vorelin::carried_rights(old_security.security, new_security.security);
        QCOMPARE(rights.set, set);
        // When nothing is to be set, the remaining columns of the row carry no expectation.
        if (!set) return;
        QCOMPARE(rights.dacl_protected, protect);
        QCOMPARE(acl_text(rights.acl()), entries);
    }

    void read_only_file_fails_with_reason() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const fs::path folder = test::path_of(dir.path());
        const fs::path locked = folder / L"locked.txt";
        const fs::path open = folder / L"open.txt";
        write_file(locked, "old");
        write_file(open, "old");
        // Set only after the content is written, since a read-only file cannot be opened for
        // writing.
        QVERIFY(SetFileAttributesW(extended(locked).c_str(), FILE_ATTRIBUTE_READONLY));

        vorelin::RunResult result = run(RunMode::encrypt, folder);
        // One failing file does not end an encryption run: the other file is still encrypted and
        // the failure is listed with its path and the system's error number.
        QCOMPARE(result.end, End::completed);
        QCOMPARE(result.done, std::size_t{1});
        QCOMPARE(result.failures.size(), std::size_t{1});
        QCOMPARE(result.failures[0].path, locked);
        QCOMPARE(result.failures[0].reason.code, vorelin::Reason::Code::system);
        QVERIFY(result.failures[0].reason.error != 0);
        QCOMPARE(read_file(locked), std::string("old"));
        QVERIFY(read_file(open) != "old");
        // Windows refuses to delete a read-only file, so the attribute goes before the temporary
        // folder is removed.
        SetFileAttributesW(extended(locked).c_str(), FILE_ATTRIBUTE_NORMAL);
        QCOMPARE(entries(folder), (std::vector<std::wstring>{L"locked.txt", L"open.txt"}));
    }

    void file_held_open_fails_and_stays_whole_data() {
        QTest::addColumn<RunMode>("mode");
        QTest::newRow("encryption") << RunMode::encrypt;
        QTest::newRow("decryption") << RunMode::decrypt;
    }

    void file_held_open_fails_and_stays_whole() {
        QFETCH(RunMode, mode);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const fs::path folder = test::path_of(dir.path());
        const fs::path held = folder / L"مفتوح.docx";
        const fs::path free = folder / L"free.txt";
        const vorelin::Fernet key(key_text);
        // A decryption run needs a valid token to start from; otherwise it would fail because of
        // the content and not because the file is held.
        const std::string content = mode == RunMode::encrypt ? "plain text" : key.encrypt("plain text");
        write_file(held, content);
        write_file(free, content);

        // Kept outside the folder under test, where the run would otherwise take the marker for
        // one more file.
        const fs::path marker =
            fs::path(QDir::tempPath().toStdWString()) / (L"held-" + held.filename().wstring());
        QProcess holder;
        // Starts this same program again. With its own name, --hold and the two paths it has four
        // arguments, which is what main() checks for.
        holder.start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--hold"), QString::fromStdWString(held.wstring()),
                      QString::fromStdWString(marker.wstring())});
        QVERIFY(holder.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(marker), 20000);

        vorelin::RunResult result = run(mode, folder);
        // The holder has to be gone before the marker and the temporary folder can be deleted. The
        // marker must go too: both rows use the same name, and the next holder insists on creating
        // it.
        holder.kill();
        holder.waitForFinished();
        DeleteFileW(extended(marker).c_str());

        // The listing order is the file system's: the held file may come first or last.
        const vorelin::FileFailure* failure = nullptr;
        // An encryption run goes on past the held file, while a decryption run ends at it. In
        // decryption the free file may thus have been reached or not, depending on the listing
        // order, so its content is not checked there.
        if (mode == RunMode::encrypt) {
            QCOMPARE(result.end, End::completed);
            QCOMPARE(result.done, std::size_t{1});
            QCOMPARE(result.failures.size(), std::size_t{1});
            failure = &result.failures[0];
            QVERIFY(read_file(free) != content);
        } else {
            QCOMPARE(result.end, End::file_error);
            QVERIFY(result.ended_at.has_value());
            // Points into `result`, which outlives every use below.
            failure = &*result.ended_at;
        }
        QCOMPARE(failure->path, held);
        QCOMPARE(failure->reason.code, vorelin::Reason::Code::system);
        QVERIFY(failure->reason.error != 0);
        QCOMPARE(read_file(held), content);
        QCOMPARE(entries(folder),
                 (std::vector<std::wstring>{free.filename().wstring(), held.filename().wstring()}));
    }

    // Every file access of the test itself goes through extended(), as the plain calls would fail
    // on the deeper paths.
    void arabic_names_and_long_paths_round_trip() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const fs::path folder = test::path_of(dir.path());
        // Five levels of 60 characters: every file below is past MAX_PATH (260).
        fs::path deep = folder / L"مجلد عربي";
        QVERIFY(CreateDirectoryW(extended(deep).c_str(), nullptr));
        // Each name is 57 letters, a hyphen, the digit and one Arabic letter, 60 in all. With a
        // separator each, the five levels add 305 characters, which is past 260 whatever the
        // temporary folder's own path is.
        for (int level = 0; level < 5; ++level) {
            deep /=
                std::wstring(57, static_cast<wchar_t>(L'a' + level)) + L"-" + std::to_wstring(level) + L"ع";
            QVERIFY(CreateDirectoryW(extended(deep).c_str(), nullptr));
        }
        QVERIFY(deep.native().size() > MAX_PATH);
        const vorelin::Fernet key(key_text);
        struct Expected {
            fs::path path;
            std::string content;
        };
        // Besides the names and lengths, the contents cover Arabic text, an empty file and one of
        // 3 MiB, which read_file needs many chunks to read.
        std::vector<Expected> expected = {
            {folder / L"سر.txt", "نص عربي"},
            {folder / L"مجلد عربي" / L"فارغ", ""},
            {deep / L"ملف طويل جدا.bin", std::string(3 << 20, 'x')},
            {deep / L"plain.txt", "plain"},
        };
        for (const Expected& file : expected) write_file(file.path, file.content);

        std::vector<fs::path> files;
        {
            // A listing holds the folder for its run: this one lets go before the runs below.
            const vorelin::FileList list = vorelin::collect_files(folder);
            QVERIFY(list.unreachable().empty());
            for (std::size_t i = 0; i < list.size(); ++i) files.push_back(list.path(i));
        }
        std::vector<fs::path> wanted;
        for (const Expected& file : expected) wanted.push_back(file.path);
        // The listing order is the file system's, so both sides are sorted before they are
        // compared.
        std::sort(files.begin(), files.end());
        std::sort(wanted.begin(), wanted.end());
        QCOMPARE(files, wanted);

        vorelin::RunResult encrypted = run(RunMode::encrypt, folder);
        QCOMPARE(encrypted.done, expected.size());
        QVERIFY(encrypted.failures.empty());
        // Decrypted with the test's own Fernet, which shows that an encrypted file as a whole is
        // one token under the key, the empty file included.
        for (const Expected& file : expected) QCOMPARE(key.decrypt(read_file(file.path)), file.content);

        vorelin::RunResult decrypted = run(RunMode::decrypt, folder);
        QCOMPARE(decrypted.end, End::completed);
        QCOMPARE(decrypted.done, expected.size());
        for (const Expected& file : expected) QCOMPARE(read_file(file.path), file.content);
        // Checks the deepest folder, where a temporary's path is also past MAX_PATH, for anything
        // left behind.
        QCOMPARE(entries(deep), (std::vector<std::wstring>{L"plain.txt", L"ملف طويل جدا.bin"}));
    }
};

int main(int argc, char** argv) {
    int count = 0;
    // The wide command line is used because argv is in the process's code page, which may be
    // unable to hold the Arabic file names.
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    // Decided before any Qt object exists: the holder process only keeps its file open and must
    // not run the tests itself.
    if (wide != nullptr && count == 4 && std::wstring(wide[1]) == L"--hold")
        return hold_open(wide[2], wide[3]);
    LocalFree(wide);
    QCoreApplication app(argc, argv);
    TestFilesWindows test;
    // Tells Qt Test where this source lies, as QTEST_MAIN would do; the custom main() has to do it
    // itself.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_files_windows.moc"
