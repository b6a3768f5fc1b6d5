/*
 * Runs embed::script_texts over a table of small HTML documents and compares the returned list
 * with the expected script bodies, in document order. Each script element found gives one entry,
 * so one with only a src gives an empty string, while look-alikes in comments, quoted attributes
 * or raw-text elements give none.
 */
#include <gtest/gtest.h>

#include "html_scripts.hpp"

namespace {

struct Case {
  const char* name;
  std::string html;
  // An empty vector means that no element is found, which is not the same as {""}, one element
  // without text.
  std::vector<std::string> scripts;
};

TEST(HtmlScripts, FindsScriptElementsAsTheBrowserDoes) {
  const std::vector<Case> cases = {
      {"src-only then inline", R"(<script src="a.js"></script><script>x()</script>)", {"", "x()"}},
      {"commented out", "<!-- <script src=\"app.js\"></script> -->\n<script>y</script>", {"y"}},
      {"empty comment forms", "<!--><script>a</script><!---><script>b</script>", {"a", "b"}},
      {"quoted attribute holds markup", R"(<div title="<script>no()</script>"></div>)", {}},
      {"quoted '>' in attribute", R"(<div data-x='a>b' hidden><script>z</script>)", {"z"}},
      {"case and spacing of tags", "<SCRIPT type=module>m</SCRIPT ><script\n>n</script\t>", {"m", "n"}},
      {"near-miss end tag stays text", R"(<script>f("</scriptx>")</script>)", {R"(f("</scriptx>"))"}},
      {"raw-text elements", "<style>/* <script> */</style><textarea><script>t</script></textarea>", {}},
      {"other tag names", "<scripted>q</scripted><noscript><script>s</script></noscript>", {}},
      {"line breaks normalised", "<script>\r\na\rb\r\n</script>", {"\na\nb\n"}},
      {"unterminated script runs to the end", "<p>text</p><script>open(", {"open("}},
      {"stray '<' in text", "a < b <3 </ > <script>c</script>", {"c"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(embed::script_texts(c.html), c.scripts) << c.name;
  }
}

}  // namespace
