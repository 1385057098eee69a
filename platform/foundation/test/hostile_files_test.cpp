// Files an attacker or an unlucky user can put where foundation reads and writes: bundle code named
// outside the bundle, truncated code, FIFOs and huge files, unreadable, corrupt and unwritable
// defaults domains.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "test_util.h"

namespace {

using namespace fnd;
using fndtest::TempHome;

// Root reads and writes any file: for this thread only, drop the overrides so permissions apply.
class WithFilePermissions {
 public:
  // Does nothing unless the process runs as root, since other users are already bound by
  // permissions. It saves the current capability sets, then clears two bits in a copy, in the
  // effective set alone. The permitted set keeps them, which is what lets the destructor raise
  // them again.
  WithFilePermissions() {
    if (::geteuid() != 0) return;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    // Both capability numbers are below 32, so their bits are in the first of the two words.
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  // Restores just when the drop succeeded; otherwise saved_ may never have been filled.
  ~WithFilePermissions() {
    if (active_) ::syscall(SYS_capset, &header_, saved_);
  }

 private:
  // Version 3 of the interface carries 64 capability bits in two structs, hence the arrays of two.
  // The 0 is the pid and means the calling thread.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

// Files larger than `bytes` cannot be written by this process while it lives (a full disk).
class WithFileSizeLimit {
 public:
  // Lowers the soft limit and leaves the hard one alone, so the destructor can raise it again
  // without privileges. The limit covers the whole process, so any other file written during its
  // life is bound by it too.
  explicit WithFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // The default action of SIGXFSZ ends the process. With the signal ignored, a write past the
    // limit fails with an error that the code under test can report.
    old_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // Lifts the limit before the signal handler returns, so there is no moment when a long write
  // could end the process.
  ~WithFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_;
};

// Makes the bundle's folders and its Info.plist but no code file. Calling it again for the same
// bundle replaces the Info.plist. A failed ASSERT here leaves this helper alone; the calling test
// goes on.
void writeInfo(const std::string& bundle, const std::string& executable) {
  FileManager::defaultManager().createDirectoryAtPath(bundle + "/Contents/Linux", true);
  ASSERT_TRUE(writePropertyListFile(Value(dict({{"CFBundleExecutable", executable}})), bundle + "/Contents/Info.plist",
                                    PropertyListFormat::XML));
}

// Runs one bundle folder through several CFBundleExecutable values, opening a new Bundle after
// each rewrite of the plist. Accepted names become a path in Contents/Linux, while a name with a
// slash, `.` or `..` gives an empty path and a stated reason.
TEST(HostileBundles, TheExecutableNameIsAPlainFileNameInsideTheBundle) {
  TempHome home;
  const std::string b = home / "Evil.bundle";
  struct Case {
    const char* name;
    bool taken;
  } cases[] = {{"Evil", true}, {"../../../../evil", false}, {"/usr/lib/evil", false}, {"sub/evil", false},
               {"..", false},  {".", false}};
  for (const Case& c : cases) {
    writeInfo(b, c.name);
    auto bundle = Bundle::bundleWithPath(b);
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->executablePath(), c.taken ? b + "/Contents/Linux/" + c.name + ".so" : std::string()) << c.name;
    std::string why;
    // Empty even for the accepted name, because no Evil.so was ever written.
    EXPECT_EQ(bundle->loadableExecutablePath(&why), "") << c.name;
    if (!c.taken) {
      EXPECT_NE(why.find("not a plain file name"), std::string::npos) << why;
    }
  }
}

TEST(HostileBundles, CodeIsCheckedBeforeItIsLoaded) {
  TempHome home;
  // A real shared object to cut down: the C library's.
  Dl_info info{};
  // dladdr turns the address of a C library function into the path of the loaded file that holds
  // it, which spares the test a fixed library path.
  ASSERT_TRUE(::dladdr(reinterpret_cast<void*>(&::fstat), &info) && info.dli_fname);
  const std::string object = info.dli_fname;
  const auto objectSize = std::filesystem::file_size(object);
  // Makes sure that the cuts to half, 64 and 20 bytes really shorten the file.
  ASSERT_GT(objectSize, 4096u);
  // copy_file without options fails when the target exists, so the loop has to clear the code path
  // before each case.
  auto cutCopy = [&](const std::string& to, std::uintmax_t size) {
    std::filesystem::copy_file(object, to);
    std::filesystem::resize_file(to, size);
  };

  const std::string b = home / "Code.bundle";
  writeInfo(b, "Code");
  const std::string code = b + "/Contents/Linux/Code.so";
  // The lambdas run later, inside the loop, and capture the paths and sizes by reference. A
  // 64-byte cut keeps a complete 64-bit ELF header whose tables are gone, so it counts as
  // truncated; 20 bytes do not even hold the header, so it is not taken for ELF.
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* says;  // empty: loadable
  } cases[] = {
      {"whole", [&] { cutCopy(code, objectSize); }, ""},
      {"half", [&] { cutCopy(code, objectSize / 2); }, "is truncated"},
      {"header only", [&] { cutCopy(code, 64); }, "is truncated"},
      {"short", [&] { cutCopy(code, 20); }, "not an ELF"},
      {"other machine",
       [&] {
         cutCopy(code, objectSize);
         // Opened for both reading and writing so that the copied contents stay; opening for
         // output alone would empty the file.
         std::fstream f(code, std::ios::in | std::ios::out | std::ios::binary);
         // The field is two bytes at offset 18, stored low byte first, so 0x28 followed by 0 reads
         // as 40.
         f.seekp(18);  // e_machine
         f.put(char(0x28)).put(char(0));  // ARM
       },
       "another kind of machine"},
      {"text", [&] { std::ofstream(code) << "#!/bin/sh\necho hello\n"; }, "not an ELF"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(code.c_str(), 0600), 0); }, "not a regular file"},
      {"folder", [&] { std::filesystem::create_directory(code); }, "not a regular file"},
  };
  for (const Case& c : cases) {
    // Handles whatever the case before left: a file, a FIFO or a folder.
    std::filesystem::remove_all(code);
    c.make();
    auto bundle = Bundle::bundleWithPath(b);
    ASSERT_TRUE(bundle);
    std::string why;
    const std::string path = bundle->loadableExecutablePath(&why);
    if (*c.says == '\0') {
      EXPECT_EQ(path, code) << c.what << ": " << why;
    } else {
      EXPECT_EQ(path, "") << c.what;
      EXPECT_NE(why.find(c.says), std::string::npos) << c.what << ": " << why;
      // The reason must name the code file, so that a user can tell which bundle was refused.
      EXPECT_NE(why.find(code), std::string::npos) << why;
    }
  }
}

TEST(HostileFiles, OnlyRegularFilesOfABoundedSizeAreRead) {
  TempHome home;
  // A FIFO would block the reader until some writer came along.
  const std::string fifo = home / "Info.plist";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Error error;
  EXPECT_FALSE(readFile(fifo, &error));
  EXPECT_NE(error.localizedDescription().find("not a regular file"), std::string::npos) << error.localizedDescription();
  std::filesystem::create_directories(home / "Broken.bundle/Contents");
  // Renaming moves the FIFO itself. The bundle must still open, with an empty dictionary, instead
  // of hanging on it.
  std::filesystem::rename(fifo, home / "Broken.bundle/Contents/Info.plist");
  auto bundle = Bundle::bundleWithPath(home / "Broken.bundle");
  ASSERT_TRUE(bundle);
  EXPECT_TRUE(bundle->infoDictionary().empty());

  // A sparse file far larger than the bound is refused from its size, before any byte is read.
  const std::string huge = home / "huge.plist";
  {
    int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // One byte over the bound is enough to be refused.
    ASSERT_EQ(::ftruncate(fd, off_t(kMaxReadFileSize) + 1), 0);
    ::close(fd);
  }
  EXPECT_FALSE(readFile(huge, &error));
  EXPECT_EQ(error.code(), NSFileReadTooLargeError);
  EXPECT_FALSE(readPropertyListFile(huge, nullptr, &error));
  EXPECT_EQ(error.code(), NSFileReadTooLargeError);

  std::ofstream(home / "ten") << "0123456789";
  // The bound is inclusive: ten bytes are refused at 9 and read at 10.
  EXPECT_FALSE(readFile(home / "ten", &error, 9));
  EXPECT_EQ(error.code(), NSFileReadTooLargeError);
  auto ten = readFile(home / "ten", &error, 10);
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->size(), 10u);
  EXPECT_FALSE(readFile(home.path(), &error));
  EXPECT_FALSE(readFile(home / "absent", &error));
  EXPECT_EQ(error.code(), NSFileReadNoSuchFileError);
}

TEST(HostileDefaults, ACorruptDomainIsKeptAsideBeforeAChange) {
  TempHome home;
  UserDefaults defaults("com.example.corrupt");
  const std::string path = UserDefaults::pathForDomain("com.example.corrupt");
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // Begins with the binary magic but is 13 bytes long, too short for the 32-byte trailer that a
  // binary list ends with.
  const Data junk{'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xff, 0xfe, 1, 2, 3};
  fndtest::writeBytes(path, junk);
  // With this name taken, the junk must go to `.corrupt-2` and the older copy must keep its single
  // byte.
  fndtest::writeBytes(path + ".corrupt", Data{1});  // an earlier one stays too

  Error error;
  EXPECT_TRUE(defaults.setObject(Value("new"), "key", &error)) << error.description();
  EXPECT_EQ(fndtest::readBytes(path + ".corrupt-2"), junk);
  EXPECT_EQ(fndtest::readBytes(path + ".corrupt"), Data{1});
  // The change starts from an empty domain, so the new key is all it holds.
  EXPECT_EQ(defaults.persistentDomainForName("com.example.corrupt"), dict({{"key", "new"}}));
}

TEST(HostileDefaults, AnUnreadableDomainIsNeverOverwritten) {
  TempHome home;
  UserDefaults defaults("com.example.locked");
  ASSERT_TRUE(defaults.setObject(Value(1), "a"));
  ASSERT_TRUE(defaults.setObject(Value(2), "b"));
  const std::string path = UserDefaults::pathForDomain("com.example.locked");
  const Data before = fndtest::readBytes(path);
  ASSERT_EQ(::chmod(path.c_str(), 0200), 0);  // write-only: exists, cannot be read
  {
    // Without this, a run as root would read the file in spite of its mode and the refusals below
    // would not happen.
    WithFilePermissions permissions;
    Error error;
    // Storing one key rewrites the whole file, so the old contents have to be read first. If a
    // failed read counted as an empty domain, a and b would be lost.
    EXPECT_FALSE(defaults.setObject(Value(3), "c", &error));
    EXPECT_EQ(error.code(), NSFileReadNoPermissionError) << error.description();
    EXPECT_FALSE(defaults.removeObjectForKey("a"));
  }
  ::chmod(path.c_str(), 0600);
  // The mode had to be put back first, since the test itself cannot read a write-only file either.
  EXPECT_EQ(fndtest::readBytes(path), before);
  EXPECT_EQ(defaults.persistentDomainForName("com.example.locked"), dict({{"a", 1}, {"b", 2}}));
}

TEST(HostileDefaults, AFullDiskIsReportedAndKeepsTheOldDomain) {
  TempHome home;
  UserDefaults defaults("com.example.full");
  ASSERT_TRUE(defaults.setObject(Value("kept"), "a"));
  const std::string path = UserDefaults::pathForDomain("com.example.full");
  const Data before = fndtest::readBytes(path);
  {
    // The old domain would still fit with 8 bytes to spare, while the 4096-character string
    // cannot. The block ends the limit before the checks that follow.
    WithFileSizeLimit full(before.size() + 8);
    Error error;
    EXPECT_FALSE(defaults.setObject(Value(std::string(4096, 'x')), "big", &error));
    EXPECT_NE(error.code(), 0);
  }
  EXPECT_EQ(fndtest::readBytes(path), before);
  // No temporary file is left behind.
  EXPECT_EQ(FileManager::defaultManager().contentsOfDirectoryAtPath(home / "config")->size(), 1u);
}

}  // namespace
