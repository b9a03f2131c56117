// SPDX-License-Identifier: Apache-2.0
// The Windows side of the platform seam: the safe writer's replace and
// access lists, owner-only directories, UTF-8 and backslash paths, socket
// time limits in milliseconds, the exclusive listener and the wake-up.
#include <gtest/gtest.h>
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/platform/files.h"
#include "base/platform/socket.h"
#include "base/platform/windows/win.h"
#include "base/safe_file.h"
#include "support/file_access.h"
#include "support/process.h"

using testsupport::read_file;
using testsupport::under_wine;
using testsupport::TempDir;

namespace {

// The W calls take UTF-16, while the tests keep their paths as UTF-8.
std::wstring wide(const std::string &s) {
    std::wstring w;
    platform::win::widen(s.c_str(), &w);
    return w;
}

// Declared ahead so the overload taking a path can hand over to the one taking a descriptor, which
// is defined further down. A declaration may return a type that is still incomplete.
struct Dacl;
Dacl dacl_of(PSECURITY_DESCRIPTOR sd, PACL acl);

// sids and flags run in parallel: index i in both comes from the same entry. A default Dacl,
// unprotected and without entries, is also what a failed read returns, and expect_owner_only
// rejects it.
struct Dacl {
    bool is_protected = false;
    std::vector<std::wstring> sids;  // of the allowed entries
    std::vector<BYTE> flags;
};

Dacl dacl_of(const std::string &path) {
    Dacl d;
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                              nullptr, &sd) != ERROR_SUCCESS)
        return d;
    // acl points into the memory that sd owns, so the entries are copied out before LocalFree and
    // acl is never freed by itself.
    d = dacl_of(sd, acl);
    LocalFree(sd);
    return d;
}

// Wine keeps a file's access list as Unix mode bits and reads back an
// approximation of it, so what a file's list says is checked on Windows only.
constexpr const char *kWineNote = "Wine stores file access lists as Unix modes; read back on Windows only";

// Works on any descriptor in memory, whether read back from a file or just built by OwnerOnly. The
// latter involves no file system, so that test needs no skip under Wine.
Dacl dacl_of(PSECURITY_DESCRIPTOR sd, PACL acl) {
    Dacl d;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    d.is_protected = (control & SE_DACL_PROTECTED) != 0;
    // A null acl yields no entries, so the count of three in expect_owner_only fails on it.
    for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
        void *ace = nullptr;
        // Entries of other types are left out of both vectors, since the cast below fits only the
        // layout of an allowed entry.
        if (!GetAce(acl, i, &ace) || static_cast<ACE_HEADER *>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        wchar_t *text = nullptr;
        // The SID is stored inline at the end of the entry, so the address of SidStart is the SID
        // itself. If the conversion fails, text stays null and "?" is recorded, which keeps the
        // count right.
        ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE *>(ace)->SidStart, &text);
        d.sids.push_back(text ? text : L"?");
        d.flags.push_back(static_cast<ACE_HEADER *>(ace)->AceFlags);
        if (text) LocalFree(text);
    }
    return d;
}

// SYSTEM, Administrators and one more: the current user.
void expect_owner_only(const Dacl &d) {
    // Protected means that the folder above passes no entries down. Without it a wider inherited
    // list could be added to these three.
    EXPECT_TRUE(d.is_protected);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(d.sids.size(), 3u);
    // Compared as SID strings because account names differ with the language of the system, while
    // these two SIDs are the same on every machine.
    EXPECT_NE(std::find(d.sids.begin(), d.sids.end(), L"S-1-5-18"), d.sids.end());
    EXPECT_NE(std::find(d.sids.begin(), d.sids.end(), L"S-1-5-32-544"), d.sids.end());
}

// Counts what lies directly in dir, without descending, so a leftover temporary file raises the
// number.
size_t entries(const std::string &dir) {
    size_t n = 0;
    for (auto &e : std::filesystem::directory_iterator(std::filesystem::u8path(dir))) {
        (void)e;
        ++n;
    }
    return n;
}

TEST(WindowsFiles, OwnerOnlyListGrantsTheUserSystemAndAdministrators) {
    for (bool container : {false, true}) {
        SCOPED_TRACE(container ? "directory" : "file");
        platform::win::OwnerOnly owner(container);
        ASSERT_TRUE(owner.ok());
        Dacl d = dacl_of(owner.attributes()->lpSecurityDescriptor, owner.dacl());
        expect_owner_only(d);
        // For a directory both bits are expected (1 | 2 = 3), so that files and folders made
        // inside get the same list; for a file the result must be 0.
        const BYTE inherit = container ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
        for (BYTE f : d.flags) EXPECT_EQ(f & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), inherit);
    }
}

TEST(WindowsFiles, SafeWriterReplacesAndProtectsKeys) {
    TempDir dir;
    std::string key = dir.file("privkey.pem"), cert = dir.file("cert.pem");
    std::string error;
    ASSERT_EQ(files::store(key.c_str(), "old-and-longer", 14, 0600, &error), 0) << error;
    // The second content is shorter on purpose: overwriting in place without truncating would
    // leave "new-and-longer".
    ASSERT_EQ(files::store(key.c_str(), "new", 3, 0600, &error), 0) << error;
    EXPECT_EQ(read_file(key), "new");
    ASSERT_EQ(files::store(cert.c_str(), "c", 1, files::kDefaultMode, &error), 0) << error;
    EXPECT_EQ(entries(dir.path()), 2u) << "no temporary file left behind";

    // The skip ends the test here, so checks that hold under Wine too must stay above it.
    if (under_wine()) GTEST_SKIP() << kWineNote;
    expect_owner_only(dacl_of(key));
    EXPECT_FALSE(dacl_of(cert).is_protected) << "a certificate inherits the folder's access list";
}

TEST(WindowsFiles, SafeWriterFailsCleanlyIntoAMissingFolder) {
    TempDir dir;
    std::string path = dir.file("missing/privkey.pem");
    std::string error;
    EXPECT_EQ(files::store(path.c_str(), "k", 1, 0600, &error), -1);
    EXPECT_FALSE(error.empty());
    // Zero entries shows that the writer neither created the missing folder nor left a temporary
    // file.
    EXPECT_EQ(entries(dir.path()), 0u);
}

TEST(WindowsFiles, Utf8AndBackslashPathsNameTheSameFiles) {
    TempDir dir;
    std::string base = dir.path();
    // Leaves base with backslashes only, so the first two cases are written in pure Windows
    // spelling and read back through the path TempDir gives.
    for (char &c : base)
        if (c == '/') c = '\\';
    struct Case {
        std::string written, read;
    } cases[] = {
        {base + "\\caf\xc3\xa9.pem", dir.file("caf\xc3\xa9.pem")},
        // A configuration that doubled its backslashes hands them on as they are.
        {base + "\\\\doubled.pem", dir.file("doubled.pem")},
        {dir.file("mixed") + "\\slashes.pem", dir.file("mixed/slashes.pem")},
    };
    // The third case needs this folder first, since the writer does not create missing ones.
    ASSERT_EQ(platform::make_directory(dir.file("mixed").c_str(), false), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.written);
        std::string error;
        ASSERT_EQ(files::store(c.written.c_str(), "x", 1, files::kDefaultMode, &error), 0) << error;
        FILE *f = platform::open_file(c.read.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(fgetc(f), 'x');
        fclose(f);
        EXPECT_EQ(platform::remove_file(c.read.c_str()), 0);
    }
}

TEST(WindowsFiles, OwnerOnlyDirectoriesAndNarrowing) {
    TempDir dir;
    std::string storage = dir.file("storage");
    ASSERT_EQ(platform::make_directory(storage.c_str(), true), 0);
    EXPECT_EQ(platform::make_directory(storage.c_str(), true), -1);
    EXPECT_EQ(errno, EEXIST);
    // Only the last part of a path is created; a missing parent is an error.
    EXPECT_EQ(platform::make_directory(dir.file("no/such/parent").c_str(), true), -1);
    EXPECT_EQ(errno, ENOENT);

    // A key file that inherited a wider list is narrowed, then left alone.
    std::string key = dir.file("account.key");
    std::string error;
    // The default mode lets the key inherit the folder's list, which gives narrow_to_owner
    // something to narrow.
    ASSERT_EQ(files::store(key.c_str(), "k", 1, files::kDefaultMode, &error), 0) << error;
    std::string why;
    EXPECT_EQ(platform::narrow_to_owner(key.c_str(), &why), platform::Narrowing::narrowed) << why;
    // A file that does not exist counts as nothing to do, not as a failure.
    EXPECT_EQ(platform::narrow_to_owner(dir.file("absent").c_str(), &why), platform::Narrowing::not_needed);

    if (under_wine()) GTEST_SKIP() << kWineNote;
    Dacl d = dacl_of(storage);
    expect_owner_only(d);
    for (BYTE f : d.flags)
        EXPECT_EQ(f & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    expect_owner_only(dacl_of(key));
    // Stays below the skip because the answer depends on reading the stored list back.
    EXPECT_EQ(platform::narrow_to_owner(key.c_str(), &why), platform::Narrowing::not_needed);
}

// A path through a plain file is "Not a directory", as on POSIX, not the
// "No such file or directory" Windows' own code for it would give.
TEST(WindowsFiles, PathThroughAFileIsNotADirectory) {
    TempDir dir;
    const std::string plain = dir.file("plain");
    std::string error;
    ASSERT_EQ(files::store(plain.c_str(), "x", 1, files::kDefaultMode, &error), 0) << error;
    EXPECT_EQ(platform::make_directory((plain + "/sub").c_str(), true), -1);
    EXPECT_EQ(errno, ENOTDIR);
    std::string name;
    // Here the plain file is two levels above the name, so the check must look further up than the
    // immediate parent.
    EXPECT_EQ(files::create_temp_beside(plain + "/sub/key", 0600, &name), -1);
    EXPECT_EQ(errno, ENOTDIR);
    // Where a part is missing, it is still missing.
    EXPECT_EQ(platform::make_directory(dir.file("absent/sub").c_str(), true), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(files::create_temp_beside(dir.file("absent/key"), 0600, &name), -1);
    EXPECT_EQ(errno, ENOENT);
}

// Owns the descriptor and closes it on scope exit, also when an ASSERT returns early. A negative
// descriptor from a failed open is skipped. Do not copy one: both copies would close the same
// descriptor.
struct Sock {
    int fd;
    explicit Sock(int f) : fd(f) {}
    ~Sock() {
        if (fd >= 0) platform::close_socket(fd);
    }
};

// Port 0 asks the system to pick a free port; getsockname then tells which.
sockaddr_in loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

TEST(WindowsSockets, ListenerPortCannotBeTakenOver) {
    Sock a(platform::open_socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_GE(a.fd, 0);
    sockaddr_in sa = loopback(0);
    ASSERT_EQ(platform::bind_listener(a.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(a.fd, 4), 0);
    socklen_t len = sizeof sa;
    // Replaces port 0 in sa with the real one, so the attempts below aim at the port a holds.
    ASSERT_EQ(getsockname(a.fd, reinterpret_cast<sockaddr *>(&sa), &len), 0);

    // Neither a second listener nor a socket asking for SO_REUSEADDR gets the port.
    Sock b(platform::open_socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(platform::bind_listener(b.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), -1);
    Sock c(platform::open_socket(AF_INET, SOCK_STREAM, 0));
    BOOL one = TRUE;
    // On Windows this option lets a socket bind to a port already in use, unlike on POSIX. The
    // plain bind below then fails only if the first listener claimed the port exclusively.
    setsockopt(c.fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&one), sizeof one);
    EXPECT_NE(bind(c.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
}

TEST(WindowsSockets, ReceiveLimitIsInMilliseconds) {
    Sock l(platform::open_socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in sa = loopback(0);
    ASSERT_EQ(platform::bind_listener(l.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(l.fd, 4), 0);
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(l.fd, reinterpret_cast<sockaddr *>(&sa), &len), 0);
    Sock client(platform::open_socket(AF_INET, SOCK_STREAM, 0));
    // One thread can connect before accepting, because the system completes the connection into
    // the listen backlog.
    ASSERT_EQ(platform::connect_socket(client.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    // Kept open and silent: if it closed, the client would read end of stream (0) instead of
    // running into its limit.
    Sock server(platform::accept_socket(l.fd, nullptr, nullptr));
    ASSERT_GE(server.fd, 0);

    platform::set_socket_timeouts(client.fd, 200);
    char buf[8];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::recv_bytes(client.fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
    // Read as seconds the limit would be 200 s; the test's own limit ends that.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(WindowsSockets, WakePairWakesAPoll) {
    int ends[2];
    ASSERT_EQ(platform::make_wake_pair(ends), 0);
    // From here both ends are closed by their owners.
    Sock r(ends[0]), w(ends[1]);
    pollfd p{};
    p.fd = r.fd;
    p.events = POLLIN;
    // A zero timeout only looks: nothing may be pending before the wake, or the next poll would
    // prove nothing.
    EXPECT_EQ(platform::poll_sockets(&p, 1, 0), 0);
    platform::wake(w.fd);
    EXPECT_EQ(platform::poll_sockets(&p, 1, 5000), 1);
    EXPECT_TRUE(p.revents & POLLIN);
}

TEST(WindowsSockets, RefusedConnectIsReportedNotWaitedOut) {
    int port = testsupport::free_port();
    Sock s(platform::open_socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(platform::set_nonblocking(s.fd, true), 0);
    sockaddr_in sa = loopback(port);
    int rc = platform::connect_socket(s.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    // errno is saved at once, before another call can change it. A connect that succeeds gives 0
    // and fails the final check.
    int err = rc == 0 ? 0 : errno;
    // A non-blocking connect may still be under way; wait_connected returns the outcome as an
    // error code, not through errno.
    if (err == EINPROGRESS) err = platform::wait_connected(s.fd, 10000);
    EXPECT_EQ(err, ECONNREFUSED) << platform::error_text(err);
}

}  // namespace
