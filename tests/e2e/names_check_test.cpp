// The naming check reads the sources of one target together, several to one clang-tidy parse
// (scripts/tidy-batches.py). On a small tree of its own: a bad name is found in every source of a
// batch and in a header, also when two sources of the batch cannot share one parse (file-local
// names alike) and the batch is read again in parts; a source that does not compile fails the
// check instead of going unchecked.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "temp_dir.h"

namespace varnock {
namespace {

using std::chrono::seconds;

constexpr const char* kTidy = "/usr/bin/clang-tidy-14";

struct Outcome {
  int code = -1;
  std::string out;
};

class NamesCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kTidy)) GTEST_SKIP() << kTidy << " is not installed";
    std::filesystem::copy_file(std::string(VARNOCK_SOURCE_DIR) + "/.clang-tidy",
                               tree_.sub(".clang-tidy"));
  }

  // A source of the target `target` (its objects' folder), compiled with the same flags as the
  // target's other sources.
  void add_source(const std::string& target, const std::string& name, const std::string& text) {
    const std::string file = tree_.sub("src/" + name);
    test::write_file(file, text);
    if (!commands_.empty()) commands_ += ",\n";
    commands_ += R"({"directory": ")" + tree_.sub("build") + R"(", "file": ")" + file +
                 R"(", "arguments": ["/usr/bin/clang++-14", "-I)" + tree_.sub("src") +
                 R"(", "-std=c++20", "-o", "CMakeFiles/)" + target + ".dir/" + name +
                 R"(.o", "-c", ")" + file + R"("]})";
  }

  Outcome check() {
    test::write_file(tree_.sub("build/compile_commands.json"), "[\n" + commands_ + "\n]\n");
    test::ProcessOptions options;
    options.args = {std::string(VARNOCK_SOURCE_DIR) + "/scripts/tidy-batches.py", kTidy,
                    tree_.sub("build"), "^" + tree_.sub("src") + "/.*\\.cpp$", "2"};
    test::Process p("/usr/bin/python3", options);
    const auto status = p.wait(seconds(120));
    return {status && status->exited ? status->code : -1, p.stdout_text() + p.stderr_text()};
  }

  test::TempDir tree_;
  std::string commands_;
};

constexpr const char* kHeader = "#pragma once\nint shared_count();\n";

TEST_F(NamesCheck, EveryBadNameOfABatchIsFoundAlsoWhenItsSourcesClash) {
  test::write_file(tree_.sub("src/lib.h"), std::string(kHeader) + "extern int BadHeaderName;\n");
  // a.cpp and b.cpp each have a file-local `helper`: together they do not compile.
  add_source("lib", "a.cpp",
             "#include \"lib.h\"\nstatic int helper() { return 1; }\n"
             "int shared_count() { return helper(); }\n");
  add_source("lib", "b.cpp",
             "#include \"lib.h\"\nstatic int helper() {\n  int BadLocal = 2;\n"
             "  return BadLocal;\n}\nint twice() { return 2 * helper(); }\n");
  add_source("lib", "c.cpp", "#include \"lib.h\"\nint BadFunction() { return shared_count(); }\n");
  add_source("lib", "d.cpp", "#include \"lib.h\"\nint thrice() { return 3 * shared_count(); }\n");
  // A program of its own beside the library: its main() is never read with another.
  add_source("tool", "tool_main.cpp", "int main() {\n  int BadToolName = 0;\n  return BadToolName;\n}\n");

  const Outcome bad = check();
  EXPECT_EQ(bad.code, 1) << bad.out;
  for (const std::string expected :
       {"lib.h:3:12: error: invalid case style for variable 'BadHeaderName'",
        "b.cpp:3:7: error: invalid case style for variable 'BadLocal'",
        "c.cpp:2:5: error: invalid case style for function 'BadFunction'",
        "tool_main.cpp:2:7: error: invalid case style for variable 'BadToolName'"}) {
    EXPECT_NE(bad.out.find(expected), std::string::npos) << expected << "\n" << bad.out;
  }

  test::write_file(tree_.sub("src/lib.h"), std::string(kHeader) + "extern int header_name;\n");
  test::write_file(tree_.sub("src/b.cpp"),
                   "#include \"lib.h\"\nstatic int helper() { return 2; }\n"
                   "int twice() { return 2 * helper(); }\n");
  test::write_file(tree_.sub("src/c.cpp"),
                   "#include \"lib.h\"\nint good_function() { return shared_count(); }\n");
  test::write_file(tree_.sub("src/tool_main.cpp"), "int main() { return 0; }\n");
  const Outcome good = check();
  EXPECT_EQ(good.code, 0) << good.out;
  EXPECT_EQ(good.out.find("readability-identifier-naming"), std::string::npos) << good.out;
}

TEST_F(NamesCheck, ASourceThatDoesNotCompileFailsTheCheck) {
  test::write_file(tree_.sub("src/lib.h"), kHeader);
  add_source("lib", "a.cpp", "#include \"lib.h\"\nint shared_count() { return 1; }\n");
  add_source("lib", "b.cpp", "#include \"lib.h\"\nint twice() { return 2 * missing_name(); }\n");
  add_source("lib", "c.cpp", "#include \"lib.h\"\nint thrice() { return 3 * shared_count(); }\n");

  const Outcome broken = check();
  EXPECT_EQ(broken.code, 1) << broken.out;
  EXPECT_NE(broken.out.find("b.cpp:2:26: error: use of undeclared identifier 'missing_name'"),
            std::string::npos)
      << broken.out;
}

}  // namespace
}  // namespace varnock
