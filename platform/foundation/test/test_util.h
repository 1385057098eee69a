// Shared helpers for the foundation tests: a temporary HOME and running peers (python3, plistutil).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/foundation.h"
#include "testsupport/TempDir.h"

namespace fndtest {

// A temporary folder used as HOME and every XDG base folder, restored afterwards.
class TempHome {
 public:
  TempHome() {
    dir_ = dorvixtest::makeTemporaryFolder("fndtest");
    for (const char* v :
         {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_DATA_DIRS"}) {
      const char* old = getenv(v);
      // An unset variable is kept as nullopt, apart from one set to an empty string, so the
      // destructor can unset it again.
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (dir_ + "/state").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
    // Two system folders joined by a colon, with sys1 ahead of sys2 in search order.
    setenv("XDG_DATA_DIRS", (dir_ + "/sys1:" + dir_ + "/sys2").c_str(), 1);
  }
  // The environment belongs to the whole process, so instances must be nested, not overlapped, for
  // the right values to come back.
  ~TempHome() {
    for (auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return dir_; }
  std::string operator/(const std::string& rel) const { return dir_ + "/" + rel; }

 private:
  std::string dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline bool haveProgram(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs a command, answering its standard output and exit status.
inline std::string run(const std::string& cmd, int* status = nullptr) {
  // If the command cannot be started, the answer is empty and *status keeps its old value.
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  // A shell that did not exit normally, for instance one killed by a signal, gives -1.
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// Runs a python3 script (written to a file) with arguments; answers stdout.
inline std::string python(const TempHome& home, const std::string& script, const std::string& args, int* status) {
  std::string path = home / "script.py";
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before python3 starts.
  std::ofstream(path) << script;
  // Error output is merged in, so a traceback shows up in the answer. The shell splits args, so
  // one string can carry several arguments.
  return run("python3 " + path + " " + args + " 2>&1", status);
}

inline void writeBytes(const std::string& path, const fnd::Data& d) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
}

// A file that cannot be opened reads as empty, just like an empty file.
inline fnd::Data readBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return fnd::Data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace fndtest
