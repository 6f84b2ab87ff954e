// The user guide as the programs' folder holds it: installed by the build's install rule, every
// relative link and image of every page reached from user-guide.html must name an installed file
// (and a heading there, when the link has a fragment). The renderer itself is run on small docs
// folders for the links that must not survive.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "process.h"
#include "temp_dir.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Reference {
  std::string attribute;  // "href" or "src"
  std::string value;
};

// Scans the raw HTML with a regex rather than a parser, so only double-quoted href and src values
// are found, in the order they appear; for example, href="guide/setup.html#first-steps" gives
// {"href", "guide/setup.html#first-steps"}.
std::vector<Reference> references(const std::string& html) {
  static const std::regex kReference(R"re(\b(href|src)="([^"]*)")re");
  std::vector<Reference> found;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kReference);
       it != std::sregex_iterator(); ++it) {
    found.push_back({(*it)[1].str(), (*it)[2].str()});
  }
  return found;
}

// Links with these prefixes leave the installed folder on purpose, so the crawl skips them instead
// of looking for a file.
bool is_web_address(const std::string& url) {
  return url.starts_with("http://") || url.starts_with("https://") || url.starts_with("mailto:");
}

// "%20" and the like, as a browser reads a link.
std::string percent_decoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Decodes only when two characters follow the '%', so "my%20file.png" becomes "my file.png",
    // while a '%' among the last two characters is copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool inside(const fs::path& file, const fs::path& folder) {
  const auto rel = file.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

// Waits up to two minutes and puts the program's stdout and then its stderr into *output, so a
// failed assertion can show everything the program printed.
std::optional<test::ExitStatus> run(const std::string& program, std::vector<std::string> args,
                                    std::string* output) {
  test::ProcessOptions options;
  options.args = std::move(args);
  test::Process process(program, options);
  const auto status = process.wait(120s);
  *output = process.stdout_text() + process.stderr_text();
  return status;
}

// Installs only the user_guide component into a fresh prefix and crawls it breadth-first from
// user-guide.html, recording each page and image it reaches for the checks against the Markdown
// source.
TEST(UserGuide, InstalledPagesLinkOnlyToInstalledFiles) {
  test::TempDir prefix;
  std::string output;
  const auto installed =
      run(VARNOCK_CMAKE_COMMAND,
          {"--install", VARNOCK_BUILD_DIR, "--component", "user_guide", "--prefix", prefix.str()},
          &output);
  ASSERT_TRUE(installed && installed->success()) << output;

  const fs::path root = fs::path(prefix.str()) / "bin";
  const fs::path guide = root / "user-guide.html";
  ASSERT_TRUE(fs::is_regular_file(guide)) << "the guide is not installed beside the programs";

  std::set<fs::path> visited;
  std::deque<fs::path> to_visit = {guide};
  std::map<fs::path, std::string> pages;
  std::set<fs::path> images;
  while (!to_visit.empty()) {
    const fs::path page = to_visit.front();
    to_visit.pop_front();
    // Pages link back to each other (setup links to the guide), so without this guard the crawl
    // would never end.
    if (!visited.insert(page).second) continue;
    const std::string html = test::read_file(page);
    pages[page] = html;
    // A pipe table that reached the page as text: the renderer ran without tables.
    EXPECT_EQ(html.find("<p>|"), std::string::npos) << page;
    for (const Reference& ref : references(html)) {
      if (is_web_address(ref.value)) continue;
      const auto hash = ref.value.find('#');
      const std::string path = percent_decoded(ref.value.substr(0, hash));
      const std::string fragment = hash == std::string::npos ? "" : ref.value.substr(hash + 1);
      // A link that is only a fragment, such as "#where-it-is", targets the page itself. Otherwise
      // the path is taken relative to the linking page, so "guide/setup.html" from
      // bin/user-guide.html becomes bin/guide/setup.html.
      const fs::path target = path.empty() ? page : (page.parent_path() / path).lexically_normal();
      SCOPED_TRACE(page.lexically_relative(root).string() + ": " + ref.value);
      EXPECT_FALSE(path.ends_with(".md")) << "a Markdown link was not turned into its page";
      EXPECT_TRUE(inside(target, root)) << "points outside the installed files";
      // ASSERT rather than EXPECT, because the branches below read the target and must not run on
      // a missing file.
      ASSERT_TRUE(fs::is_regular_file(target)) << "points at a file that is not installed";
      if (ref.attribute == "src") {
        images.insert(target);
        // Bytes 1 to 3 of a PNG file spell "PNG", so every image the guide shows must be a PNG.
        EXPECT_EQ(test::read_file(target).substr(1, 3), "PNG");
      } else if (target.extension() == ".html") {
        // The fragment is percent-decoded the same way as the path before it is looked up as an
        // element id in the target page.
        if (!fragment.empty()) {
          EXPECT_NE(test::read_file(target).find("id=\"" + percent_decoded(fragment) + "\""),
                    std::string::npos)
              << "no heading for the fragment";
        }
        // Only HTML pages are crawled further; other linked files are only checked to exist inside
        // the installed folder.
        to_visit.push_back(target);
      }
    }
  }

  // Every image and every page that the Markdown guide names made it into the HTML.
  const std::string markdown = test::read_file(fs::path(VARNOCK_SOURCE_DIR) / "docs/user-guide.md");
  // Group 1 is "!" for an image, group 2 is the target up to a '#', whitespace or ')', and group 3
  // is an optional fragment that is ignored here.
  static const std::regex kMarkdownTarget(R"re((!?)\[[^\]]*\]\(([^)#\s]+)(#[^)]*)?\))re");
  for (auto it = std::sregex_iterator(markdown.begin(), markdown.end(), kMarkdownTarget);
       it != std::sregex_iterator(); ++it) {
    const std::string target = (*it)[2].str();
    if (is_web_address(target)) continue;
    SCOPED_TRACE(target);
    if ((*it)[1].length() > 0) {
      // Images named in the Markdown guide are expected under bin/guide, with the same relative
      // path as in the docs.
      EXPECT_TRUE(images.contains(root / "guide" / target)) << "image not shown";
    } else if (target.ends_with(".md")) {
      // For example, "setup.md" must have been crawled as bin/guide/setup.html. Targets that are
      // neither images nor .md files are not checked here.
      const fs::path page = root / "guide" / (target.substr(0, target.size() - 3) + ".html");
      EXPECT_TRUE(pages.contains(page)) << "page not installed";
    }
  }
  // The guide must be a whole page with a title and an inline style block, not a bare HTML
  // fragment.
  EXPECT_NE(pages[guide].find("<title>"), std::string::npos);
  EXPECT_NE(pages[guide].find("<style>"), std::string::npos);
}

// A small docs folder of its own: what a link names decides what it becomes.
TEST(UserGuide, RendererDropsLinksOutsideTheDocsAndRefusesMissingFiles) {
  const std::string render = std::string(VARNOCK_SOURCE_DIR) + "/packaging/user-guide/render.py";
  const std::string style = std::string(VARNOCK_SOURCE_DIR) + "/packaging/user-guide/style.css";
  test::TempDir dir;
  const std::string docs = dir.sub("project/docs");
  test::write_file(dir.sub("project/README.md"), "# Readme\n");
  test::write_file(docs + "/user-guide.md",
                   "# Guide\n\n## Where it is\n\nSee [the readme](../README.md), "
                   "[setup](setup.md#first-steps) and [here](#where-it-is).\n");
  test::write_file(docs + "/setup.md",
                   "# Setup\n\n## First steps\n\nBack to [the guide](user-guide.md).\n");
  test::write_file(docs + "/unlinked.md", "# Not reached from the guide\n");
  std::string output;
  const std::string out = dir.sub("out");
  auto status =
      run(VARNOCK_PYTHON,
          {render, "--cmark", VARNOCK_CMARK_GFM, "--docs", docs, "--style", style, "--out", out},
          &output);
  ASSERT_TRUE(status && status->success()) << output;
  const std::string guide = test::read_file(out + "/user-guide.html");
  // The link to ../README.md leaves the docs folder, so only its text "the readme" may remain.
  EXPECT_NE(guide.find("See the readme, "), std::string::npos) << guide;
  // Linked pages are rendered under guide/ with .html in place of .md, and the fragment is kept;
  // the heading "First steps" gets the id "first-steps".
  EXPECT_NE(guide.find(R"(<a href="guide/setup.html#first-steps">setup</a>)"), std::string::npos)
      << guide;
  EXPECT_NE(guide.find(R"(<h2 id="where-it-is">)"), std::string::npos) << guide;
  EXPECT_NE(guide.find(R"(<a href="#where-it-is">)"), std::string::npos) << guide;
  EXPECT_NE(test::read_file(out + "/guide/setup.html").find(R"(<a href="../user-guide.html">)"),
            std::string::npos);
  // Pages are rendered only when they are reached from the guide, so this one has no output.
  EXPECT_FALSE(fs::exists(out + "/guide/unlinked.html"));

  // A link or an image naming a file of the docs that is not there fails the build.
  for (const char* broken : {"[gone](gone.md)", "![picture](gone.png)"}) {
    SCOPED_TRACE(broken);
    test::write_file(docs + "/setup.md", std::string("# Setup\n\n") + broken + "\n");
    status =
        run(VARNOCK_PYTHON,
            {render, "--cmark", VARNOCK_CMARK_GFM, "--docs", docs, "--style", style, "--out", out},
            &output);
    // The renderer must end within the wait, and the check fails when it exits with success; its
    // output must name the missing file.
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->success());
    EXPECT_NE(output.find("gone."), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace varnock
