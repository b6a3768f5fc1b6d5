#pragma once
// Finds the script elements of an HTML document the way a browser's tokenizer does, so the
// digests we list in the content security policy match what the webview computes.
#include <string>
#include <string_view>
#include <vector>

namespace embed {

// The text of each script element, in document order ("" for a src-only script). Line breaks
// are normalised (CR LF and lone CR become LF) as the browser does before parsing. Comments,
// quoted attribute values and the raw text of style, textarea, title and similar elements are
// skipped, so a "<script" inside them is not taken for an element.
std::vector<std::string> script_texts(std::string_view html);

}  // namespace embed
