// The include-direction check of scripts/check-layers on a small tree of its own: an include
// against the direction that src/layers.txt writes fails, naming the file and line; the allowed
// direction, tests and programs' entry files pass; a module folder the list forgets fails.
#include <gtest/gtest.h>

#include "process.h"
#include "temp_dir.h"

namespace varnock {
namespace {

using std::chrono::seconds;

struct Outcome {
  int code = -1;
  std::string err;
};

Outcome check(const test::TempDir& tree) {
  test::ProcessOptions options;
  options.args = {tree.str()};
  test::Process p(std::string(VARNOCK_SOURCE_DIR) + "/scripts/check-layers", options);
  const auto status = p.wait(seconds(60));
  return {status && status->exited ? status->code : -1, p.stderr_text()};
}

TEST(LayerCheck, AnIncludeAgainstTheDirectionFails) {
  test::TempDir tree;
  test::write_file(tree.sub("src/layers.txt"), "# lowest first\nbase:\ntop: base  # uses base\n");
  test::write_file(tree.sub("src/base/a.h"), "#pragma once\n#include <string>\n");
  test::write_file(tree.sub("src/top/b.cpp"), "#include \"base/a.h\"\n#include \"top/b.h\"\n");
  // Tests and program entry files sit on top of everything.
  test::write_file(tree.sub("src/base/a_test.cpp"), "#include \"top/b.h\"\n");
  test::write_file(tree.sub("src/base/base_main.cpp"), "#include \"top/b.h\"\n");
  EXPECT_EQ(check(tree).code, 0);

  test::write_file(tree.sub("src/base/win/a.cpp"),
                   "#include \"base/a.h\"\n\n#include \"top/b.h\"\n");
  Outcome wrong = check(tree);
  EXPECT_EQ(wrong.code, 1);
  EXPECT_NE(wrong.err.find("src/base/win/a.cpp:3: base includes top, which src/layers.txt does "
                           "not allow"),
            std::string::npos)
      << wrong.err;

  std::filesystem::remove(tree.sub("src/base/win/a.cpp"));
  test::write_file(tree.sub("src/extra/c.h"), "#pragma once\n");
  wrong = check(tree);
  EXPECT_NE(wrong.code, 0);
  EXPECT_NE(wrong.err.find("src/layers.txt does not list extra"), std::string::npos) << wrong.err;
}

}  // namespace
}  // namespace varnock
