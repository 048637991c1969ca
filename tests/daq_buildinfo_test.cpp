// The build identity: version numbers from the tag, the version text, and
// the build step that writes the header from git (tagged, untagged, no git).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "BuildInfo.h"
#include "temp_dir_testing.h"

namespace orvan4 {
namespace {

TEST(BuildInfoTest, VersionNumbersComeOnlyFromAFullVersionTag) {
  struct Case {
    const char* tag;
    unsigned major, minor, patch;
  };
  const Case cases[] = {
      {"v1.2.3", 1, 2, 3},   {"v10.0.42-rc1", 10, 0, 42}, {"", 0, 0, 0},
      {"v1.2", 0, 0, 0},     {"1.2.3", 0, 0, 0},          {"release", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    BuildInfo info = makeBuildInfo(c.tag, "main",
                                   "0123456789abcdef0123456789abcdef01234567",
                                   "2024-01-31T14:25:03Z");
    EXPECT_EQ(info.major, c.major);
    EXPECT_EQ(info.minor, c.minor);
    EXPECT_EQ(info.patch, c.patch);
    EXPECT_EQ(info.version, "main-0123456");
    EXPECT_EQ(info.date, "2024-01-31T14:25:03Z");
  }
}

std::string define(const std::string& header, const std::string& name) {
  std::smatch match;
  std::regex line("#define " + name + " \"([^\"]*)\"");
  return std::regex_search(header, match, line) ? match[1].str() : "<none>";
}

class BuildInfoScriptTest : public orvan4test::TempDirTest {
 protected:
  static int shell(const std::string& command) { return system(command.c_str()); }

  // Runs the build step on source directory `source`; returns the header.
  std::string generate(const std::string& source,
                       const std::string& templ = O4_SOURCE_DIR "/src/server/BuildInfo.h.in") {
    std::string command = std::string(O4_CMAKE) + " -DSOURCE_DIR='" + source +
                          "' -DTEMPLATE='" + templ + "'" +
                          " -DOUTPUT='" + dir_ + "/out/BuildInfo.h' -P '" +
                          O4_SOURCE_DIR "/src/server/BuildInfo.cmake'";
    EXPECT_EQ(shell(command), 0) << command;
    return orvan4test::readFile(dir_ + "/out/BuildInfo.h");
  }

};

TEST_F(BuildInfoScriptTest, TaggedRepositoryAndFallbackWithoutGit) {
  if (shell("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no git";
  const std::string repo = dir_ + "/repo";
  ASSERT_EQ(shell("git init -q -b trunk '" + repo + "' && cd '" + repo +
                  "' && git -c user.name=t -c user.email=t@t commit -q "
                  "--allow-empty -m one && git tag v1.2.3"),
            0);
  std::string header = generate(repo);
  EXPECT_EQ(define(header, "O4_BUILD_TAG"), "v1.2.3");
  EXPECT_EQ(define(header, "O4_BUILD_BRANCH"), "trunk");
  EXPECT_TRUE(std::regex_match(define(header, "O4_BUILD_COMMIT"),
                               std::regex("[0-9a-f]{40}")));
  EXPECT_TRUE(std::regex_match(define(header, "O4_BUILD_TIME"),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

  // The same identity leaves the header untouched (no rebuild of its users).
  struct stat before {}, after {};
  ASSERT_EQ(shell("touch -d '2000-01-01' '" + dir_ + "/out/BuildInfo.h'"), 0);
  stat((dir_ + "/out/BuildInfo.h").c_str(), &before);
  EXPECT_EQ(generate(repo), header);
  stat((dir_ + "/out/BuildInfo.h").c_str(), &after);
  EXPECT_EQ(before.st_mtime, after.st_mtime);

  // An edited template reaches the header although the identity is the same.
  const std::string templ = dir_ + "/BuildInfo.h.in";
  ASSERT_EQ(shell("cp '" O4_SOURCE_DIR "/src/server/BuildInfo.h.in' '" + templ +
                  "' && echo '// edited' >> '" + templ + "'"),
            0);
  EXPECT_NE(generate(repo, templ).find("// edited"), std::string::npos);

  // A new commit without a tag: no version tag any more.
  ASSERT_EQ(shell("cd '" + repo + "' && git -c user.name=t -c user.email=t@t "
                  "commit -q --allow-empty -m two"),
            0);
  EXPECT_EQ(define(generate(repo), "O4_BUILD_TAG"), "");

  // Outside any repository: the fallbacks.
  const std::string plain = dir_ + "/plain";
  ASSERT_EQ(shell("mkdir '" + plain + "'"), 0);
  header = generate(plain);
  EXPECT_EQ(define(header, "O4_BUILD_TAG"), "");
  EXPECT_EQ(define(header, "O4_BUILD_BRANCH"), "unknown");
  EXPECT_EQ(define(header, "O4_BUILD_COMMIT"), std::string(40, '0'));
}

}  // namespace
}  // namespace orvan4
