// The password-form library beside the code that loads it wins over one the loader would
// find. This program has a folder of its own; the test puts a copy of the library there and
// runs itself as a child whose loader search finds another build of the library.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "BindingsTestUtil.h"
#include "engine/binding/CapiBindings.h"
#include "engine/runtime/ExtLibs.h"

extern char** environ;

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

// The child: writes the path of the library the engine loaded (or "none") to the file named
// by KORVEL_VORI_CHILD_OUT. Skipped when run by itself.
class VoRIChild : public BindingsTest {};

TEST_F(VoRIChild, ReportsTheLoadedLibrary) {
  const char* out = std::getenv("KORVEL_VORI_CHILD_OUT");
  if (!out) GTEST_SKIP() << "runs as the child of PasswordFormBeside";
  const bool loaded = signcore::LoadVoRI();
  std::ofstream(out) << (loaded ? signcore::StringToUtf8(signcore::VoRIPath()) : std::string("none"));
  signcore::UnloadVoRI();
}

class PasswordFormBeside : public BindingsTest {
 protected:
  // Runs the child test with the loader searching Folder; answers what it reported.
  std::string RunChild(const std::string& Folder) {
    const std::string out = Dir / "child.txt";
    ::unlink(out.c_str());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (entry.rfind("LD_LIBRARY_PATH=", 0) != 0 && entry.rfind("KORVEL_LIB_VORI_DLL=", 0) != 0)
        env.push_back(entry);
    }
    env.push_back("LD_LIBRARY_PATH=" + Folder);
    env.push_back("KORVEL_VORI_CHILD_OUT=" + out);
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=VoRIChild.ReportsTheLoadedLibrary";
    argv = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return "spawn failed";
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
    return ReadFile(out);
  }
};

TEST_F(PasswordFormBeside, TheCopyBesideTheEngineWins) {
  const std::string own = signcore::StringToUtf8(signcore::OwnModuleFolder());
  const std::string beside = own + "libVoRI.so";
  const std::string searched = std::string(KORVEL_VORI_DIR) + "/without-Close";
  // The copy is this test's alone: one left by an earlier run that crashed goes first.
  fs::remove(beside);
  struct TRemove {
    std::string Path;
    ~TRemove() { fs::remove(Path); }
  } removeCopy{beside};
  // Only the loader's search finds a library.
  EXPECT_EQ(RunChild(searched), searched + "/libVoRI.so");
  EXPECT_EQ(RunChild(Dir.Path()), "none");
  // A copy beside the engine's code comes first.
  fs::copy_file(std::string(KORVEL_VORI_DIR) + "/libVoRI.so", beside);
  EXPECT_EQ(RunChild(searched), beside);
}

}  // namespace
}  // namespace korvel::test
